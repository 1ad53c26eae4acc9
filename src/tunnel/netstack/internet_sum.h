// The ones'-complement sum of the Internet checksum (RFC 1071).
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace vor::netstack {

// The sum of `bytes` as 16-bit words read in the machine's byte order,
// folded to 16 bits and not inverted: what lwIP's checksum routine returns,
// so that lwIP can add sums of pieces of a packet and swap them itself.
std::uint16_t internet_sum(ByteView bytes);

}  // namespace vor::netstack
