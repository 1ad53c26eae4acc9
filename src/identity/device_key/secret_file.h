// Protected secret files for the software key.
#pragma once

#include <filesystem>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::identity {

Result<void> write_secret_file(const std::filesystem::path& path, ByteView plaintext);
Result<SecretBytes> read_secret_file(const std::filesystem::path& path);

}  // namespace vor::identity
