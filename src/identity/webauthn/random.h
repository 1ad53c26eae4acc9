// Random bytes for key material and nonces.
#pragma once

#include <cstddef>

#include "base/random.h"

namespace vor::webauthn {

// The system source's bytes; its failure is the plain message "random".
inline Result<Bytes> random_bytes(std::size_t count) {
  auto bytes = vor::random_bytes(count);
  if (!bytes) return fail("random");
  return bytes;
}

}  // namespace vor::webauthn
