// Random bytes from the kernel's generator (getrandom), with no weaker
// fallback: when it fails, the caller gets an error.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace vor {

// Fills the whole buffer; interrupted and short reads are continued.
Result<void> fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

}  // namespace vor
