#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "identity/device_key/device_key.h"

namespace vor::identity {

Result<Bytes> parse_pem(ByteView data, std::string_view label) {
  const std::string_view text = as_text(data);
  if (!is_valid_utf8(text)) return fail("PEM is not text");
  std::string begin = "-----BEGIN " + std::string(label) + "-----";
  std::string end = "-----END " + std::string(label) + "-----";
  std::size_t start = text.find(begin);
  if (start == std::string_view::npos) return fail("no " + std::string(label) + " in PEM");
  start += begin.size();
  std::size_t stop = text.find(end, start);
  if (stop == std::string_view::npos) return fail("unterminated " + std::string(label) + " in PEM");
  std::string_view inside = text.substr(start, stop - start);
  // A private key's text: reserved up front so that no copy is left behind
  // by growing, and wiped once decoded.
  std::string body;
  body.reserve(inside.size());
  for (std::size_t at = 0; at < inside.size();) {
    std::optional<char32_t> c = next_utf8_char(inside, at);
    if (!c) break;  // cannot happen: the whole text is valid UTF-8
    if (!is_unicode_white_space(*c)) append_utf8(body, *c);
  }
  Result<Bytes> der = decode_base64(body);
  secure_wipe(body);
  return der;
}

}  // namespace vor::identity
