// The software authenticator's protected state file. The state itself is the
// shared record SoftState.
#pragma once

#include <filesystem>

#include "platform/data_protection/data_protection.h"
#include "records/records.h"

namespace vor::authenticator {

// The state in the file. Only a file that does not exist gives the empty
// state: a file that can't be read or decrypted is an error, so that the
// next save can never overwrite credentials that are merely unreadable now.
// A file of plain JSON (from before it was protected) is still read.
Result<SoftState> load_soft_state(const std::filesystem::path& path, platform::MasterKeyStore& keys);

// Protects the compact JSON and writes it whole through a "tmp" sibling.
Result<void> save_soft_state(const std::filesystem::path& path, const SoftState& state, platform::MasterKeyStore& keys);

}  // namespace vor::authenticator
