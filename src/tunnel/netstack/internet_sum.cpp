#include "tunnel/netstack/internet_sum.h"

#include <cstring>

namespace vor::netstack {

std::uint16_t internet_sum(ByteView bytes) {
  // Eight bytes a step, each added as two 32-bit halves into 64 bits, which
  // cannot overflow for any packet; folding that sum gives the same result
  // as adding 16-bit words.
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t sum = 0;
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    sum += (v & 0xffffffffu) + (v >> 32);
  }
  if (left >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    sum += v;
    p += 4;
    left -= 4;
  }
  if (left >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    sum += v;
    p += 2;
    left -= 2;
  }
  if (left == 1) {
    // The last byte is the first of a word whose second is zero.
    std::uint16_t v = 0;
    std::memcpy(&v, p, 1);
    sum += v;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace vor::netstack
