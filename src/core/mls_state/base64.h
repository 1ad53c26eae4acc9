// Standard Base64 (padding required, non-zero trailing bits refused) for the
// key-store pairs of mls.secret and the MLS test programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vor::test_support {

// Packs up to three bytes into 24 bits and writes them as four 6-bit digits, with "=" for digits
// that have no input byte. The single byte 0x4D gives 19 and 16, so "TQ==".
inline std::string base64_encode(ByteView in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = std::uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= std::uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += table[n >> 18 & 63];
    out += table[n >> 12 & 63];
    out += i + 1 < in.size() ? table[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? table[n & 63] : '=';
  }
  return out;
}

inline std::optional<Bytes> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    // Padding counts only in the last group; an "=" anywhere else fails in value().
    int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
    // Refuses a group such as "TQ=A", where "=" is followed by a digit.
    if (pad == 1 && in[i + 2] == '=') return std::nullopt;
    std::uint32_t n = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int v = value(in[i + k]);
      if (v < 0) return std::nullopt;
      n |= std::uint32_t(v) << (18 - 6 * k);
    }
    // Bits below the last whole byte must be zero, so each byte string has one encoding: "TQ=="
    // decodes, while "TR==" leaves 0x1000 and is refused.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return std::nullopt;
    out.push_back(std::uint8_t(n >> 16));
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

}  // namespace vor::test_support
