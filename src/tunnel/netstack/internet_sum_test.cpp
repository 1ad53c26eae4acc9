#include "tunnel/netstack/internet_sum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "base/byte_order.h"

namespace vor::netstack {
namespace {

// RFC 1071's definition: big-endian 16-bit words, the odd last byte padded
// with a zero, carries added back.
std::uint16_t big_endian_sum(ByteView bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    sum = (sum & 0xffffu) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// The sum as it lies in memory when stored in the machine's order, which is
// how lwIP writes it into a header.
std::array<std::uint8_t, 2> as_stored(std::uint16_t machine_order_sum) {
  std::array<std::uint8_t, 2> out{};
  std::memcpy(out.data(), &machine_order_sum, 2);
  return out;
}

std::array<std::uint8_t, 2> as_big_endian(std::uint16_t sum) {
  std::array<std::uint8_t, 2> out{};
  store_be16(out.data(), sum);
  return out;
}

TEST(InternetSum, MatchesTheRfcExample) {
  const Bytes example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(as_stored(internet_sum(example)), as_big_endian(0xddf2));
}

TEST(InternetSum, MatchesTheDefinitionForEveryLengthAndStart) {
  std::mt19937 random(20261217);
  Bytes data(65536 + 8);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  Bytes ones(65536 + 8, 0xff);  // every addition carries
  for (const Bytes* source : {&data, &ones}) {
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 40u, 1379u, 1380u, 65535u}) {
      for (std::size_t start = 0; start < 8; ++start) {
        const ByteView piece(source->data() + start, length);
        EXPECT_EQ(as_stored(internet_sum(piece)), as_big_endian(big_endian_sum(piece)))
            << "length " << length << " from " << start;
      }
    }
  }
}

}  // namespace
}  // namespace vor::netstack
