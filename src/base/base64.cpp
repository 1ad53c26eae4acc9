/*
 * Encodes and decodes base64 and hexadecimal. Both base64 alphabets share one encoder and one
 * decoder; the public functions only choose the alphabet and whether padding is written or
 * demanded. Decoding checks symbols, length and padding before it builds any output, then checks
 * the leftover bits, so a failure gives an error and never partial bytes.
 */
#include "base/base64.h"

#include <array>

namespace vor {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Every started group of three bytes takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is slightly more than needed.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero, so the low bits of the last symbol are zero, as decode demands.
    // The single byte 0x66 gives n = 0x660000, symbols 25 and 32, hence "Zg" and two "=".
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::array<int, 256> reverse_of(std::string_view alphabet) {
  std::array<int, 256> table;
  // Bytes outside the alphabet stay at -1, which decode takes as invalid.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

Error invalid_symbol(std::string_view prefix, unsigned char byte, std::size_t offset) {
  return Error(std::string(prefix) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

Result<Bytes> decode(std::string_view text, std::string_view alphabet, bool padded) {
  static const auto standard = reverse_of(kStandard);
  static const auto url_safe = reverse_of(kUrlSafe);
  const auto& table = alphabet == kStandard ? standard : url_safe;

  std::size_t length = text.size();
  std::size_t padding = 0;
  if (padded) {
    while (length > 0 && text[length - 1] == '=') --length, ++padding;
  }
  // Symbols are checked before length and padding, so a text with several faults reports its first
  // bad symbol. An "=" that is not at the very end is one of them.
  for (std::size_t i = 0; i < length; ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) {
      return std::unexpected(invalid_symbol("Invalid symbol ", static_cast<unsigned char>(text[i]), i));
    }
  }
  // One symbol over a multiple of four carries 6 bits, too few for a byte.
  if (length % 4 == 1) return std::unexpected(Error("Invalid input length."));
  // The outer % 4 turns 4 into 0 for full groups: length 8 needs no "=", length 6 two, length 7
  // one.
  if (padded && padding != (4 - length % 4) % 4) return std::unexpected(Error("Invalid padding"));

  Bytes out;
  out.reserve(length / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Drops the bits already written, so that after the loop only the leftover ones remain. "QR"
      // is 16 and 17: 16 * 64 + 17 = 1041, whose top 8 bits give 65 and whose low 4 bits leave 1,
      // which is refused below.
      accumulator &= (1u << bits) - 1;
    }
  }
  // Leftover bits carry no data and must be zero, so each text has one form.
  if (accumulator != 0) {
    return std::unexpected(invalid_symbol("Invalid last symbol ", static_cast<unsigned char>(text[length - 1]), length - 1));
  }
  return out;
}

}  // namespace

std::string encode_base64(ByteView bytes) { return encode(bytes, kStandard, true); }
Result<Bytes> decode_base64(std::string_view text) { return decode(text, kStandard, true); }
std::string encode_base64url(ByteView bytes) { return encode(bytes, kUrlSafe, false); }
Result<Bytes> decode_base64url_strict(std::string_view text) { return decode(text, kUrlSafe, false); }

Result<Bytes> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // An "=" before other symbols is still there and fails here.
  auto bytes = decode_base64url_strict(text);
  if (!bytes) return std::unexpected(Error("invalid base64url"));
  return bytes;
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Also guarantees that text[i + 1] exists in the loop.
  if (text.size() % 2 != 0) return std::unexpected(Error("invalid hex"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::unexpected(Error("invalid hex"));
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

}  // namespace vor
