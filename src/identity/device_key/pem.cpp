#include <cstdint>
#include <string>

#include "identity/device_key/device_key.h"

namespace vor::identity {
namespace {

bool valid_utf8(ByteView data) {
  static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < data.size();) {
    std::uint8_t b = data[i];
    std::size_t extra = 0;
    std::uint32_t cp = b;
    if (b >= 0x80) {
      if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1F;
      else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0F;
      else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07;
      else return false;
    }
    if (data.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (data[i + k] & 0x3F);
    }
    if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Unicode white space as far as it can stand in PEM text.
std::size_t white_space_length(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = text.substr(i);
  for (std::string_view space : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                 "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (rest.starts_with(space)) return space.size();
  if (rest.size() >= 3 && rest.starts_with("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with canonical padding.
Result<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : base64_value(text[i + static_cast<std::size_t>(k)]);
      if (v < 0) return fail("invalid base64 symbol");
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    if ((pad == 1 && (group & 0xFF)) || (pad == 2 && (group & 0xFFFF))) return fail("invalid base64 padding");
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace

Result<Bytes> parse_pem(ByteView data, std::string_view label) {
  if (!valid_utf8(data)) return fail("PEM is not text");
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::string begin = "-----BEGIN " + std::string(label) + "-----";
  std::string end = "-----END " + std::string(label) + "-----";
  std::size_t start = text.find(begin);
  if (start == std::string_view::npos) return fail("no " + std::string(label) + " in PEM");
  start += begin.size();
  std::size_t stop = text.find(end, start);
  if (stop == std::string_view::npos) return fail("unterminated " + std::string(label) + " in PEM");
  std::string body;
  for (std::size_t i = start; i < stop;) {
    std::size_t space = white_space_length(text, i);
    if (space) {
      i += space;
    } else {
      body.push_back(text[i++]);
    }
  }
  return decode_base64(body);
}

}  // namespace vor::identity
