// Random bytes from the operating system for key material and nonces.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::webauthn {

// Fails with "random" when the system source does.
Result<Bytes> random_bytes(std::size_t count);

}  // namespace vor::webauthn
