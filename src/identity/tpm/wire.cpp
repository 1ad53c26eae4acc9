/*
 * Writes and reads big-endian TPM data. The writer appends to one buffer and returns itself so
 * calls can be chained. The reader's integer and TPM2B reads all go through take(), which alone
 * moves the position and records failure.
 */
#include "identity/tpm/wire.h"

#include <cstdio>

namespace vor::tpm {

TpmWriter& TpmWriter::u8(std::uint8_t value) {
  out_.push_back(value);
  return *this;
}
TpmWriter& TpmWriter::u16(std::uint16_t value) {
  out_.push_back(static_cast<std::uint8_t>(value >> 8));
  out_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}
TpmWriter& TpmWriter::u32(std::uint32_t value) {
  u16(static_cast<std::uint16_t>(value >> 16));
  return u16(static_cast<std::uint16_t>(value));
}
TpmWriter& TpmWriter::raw(ByteView bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}
TpmWriter& TpmWriter::tpm2b(ByteView bytes) {
  u16(static_cast<std::uint16_t>(bytes.size()));
  return raw(bytes);
}

ByteView TpmReader::take(std::size_t count) {
  // Comparing with the bytes left avoids the overflow that adding count to pos_ could cause; pos_
  // never passes the end.
  if (!ok_ || count > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  ByteView part = data_.subspan(pos_, count);
  pos_ += count;
  return part;
}
std::uint8_t TpmReader::u8() {
  ByteView b = take(1);
  return b.empty() ? 0 : b[0];
}
std::uint16_t TpmReader::u16() {
  ByteView b = take(2);
  return b.empty() ? 0 : load_be16(b.data());
}
std::uint32_t TpmReader::u32() {
  ByteView b = take(4);
  return b.empty() ? 0 : load_be32(b.data());
}
std::uint64_t TpmReader::u64() {
  // A separate statement fixes the order, since the operands of | may be evaluated either way
  // round.
  std::uint64_t high = u32();
  return high << 32 | u32();
}
ByteView TpmReader::tpm2b() { return take(u16()); }

std::string hex_code(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

}  // namespace vor::tpm
