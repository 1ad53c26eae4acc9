/*
 * Holds the length prefixes and the big-endian reads of the codec. Reads take their bytes through
 * raw(), which checks the bounds and moves the position. After a fault they yield zero or empty
 * views, so callers must look at ok() before trusting a value.
 */
#include "mls/codec.h"

namespace vor::mls {

// The top two bits of the first byte tell the width: 63 is written as 3f, 64 as 40 40 and 16384 as
// 80 00 40 00.
void Writer::length(std::size_t n) {
  if (n < 0x40) {
    u8(std::uint8_t(n));
  } else if (n < 0x4000) {
    u16(std::uint16_t(0x4000 | n));
  } else {
    // Callers never build a vector of 1 GiB; the prefix can't say more.
    u32(std::uint32_t(0x80000000u | (n & 0x3fffffffu)));
  }
}

std::uint8_t Reader::u8() {
  ByteView b = raw(1);
  return ok() ? b[0] : 0;
}
std::uint16_t Reader::u16() {
  ByteView b = raw(2);
  return ok() ? std::uint16_t(b[0] << 8 | b[1]) : 0;
}
std::uint32_t Reader::u32() {
  ByteView b = raw(4);
  return ok() ? std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3] : 0;
}
std::uint64_t Reader::u64() {
  // Read in its own statement, because the operands of | have no fixed order of evaluation.
  std::uint64_t high = u32();
  return high << 32 | u32();
}

std::size_t Reader::length() {
  if (!ok()) return 0;
  if (empty()) {
    fail("truncated encoding");
    return 0;
  }
  // A peek: the integer read below consumes this byte again, and the mask then strips the width
  // bits.
  std::uint8_t first = in_[pos_];
  switch (first >> 6) {
    case 0:
      return u8();
    case 1: {
      std::size_t n = u16() & 0x3fff;
      // 40 3f would give 63, which fits in one byte, so it is refused; each length has one
      // encoding.
      if (ok() && n < 0x40) fail("length prefix not minimal");
      return n;
    }
    case 2: {
      std::size_t n = u32() & 0x3fffffff;
      if (ok() && n < 0x4000) fail("length prefix not minimal");
      return n;
    }
    default:
      fail("invalid length prefix");
      return 0;
  }
}

ByteView Reader::raw(std::size_t n) {
  if (!ok()) return {};
  // Written as a subtraction because pos_ + n could overflow; pos_ never passes the size.
  if (in_.size() - pos_ < n) {
    fail("truncated encoding");
    return {};
  }
  ByteView b = in_.subspan(pos_, n);
  pos_ += n;
  return b;
}

Bytes Reader::opaque() {
  ByteView b = raw(length());
  return Bytes(b.begin(), b.end());
}

ByteView Reader::rest() { return raw(remaining()); }

}  // namespace vor::mls
