/*
 * Walks through UTF-8 text with next_utf8_char, which moves the position past a valid character
 * but leaves it alone at an invalid byte. The loops that go on after such a byte must step over it
 * themselves, or they would never end. The views returned point into the caller's text.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace vor {

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t at = start;
    auto c = next_utf8_char(text, at);
    if (!c || !is_unicode_white_space(*c)) break;
    start = at;
  }
  std::size_t end = start;
  // end moves behind each character that is not white space, so inner blanks stay: for " a b "
  // start is 1 and end becomes 2, then 4, which gives "a b".
  for (std::size_t at = start; at < text.size();) {
    auto c = next_utf8_char(text, at);
    if (!c) ++at;
    if (!c || !is_unicode_white_space(*c)) end = at;
  }
  return text.substr(start, end - start);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    if (!next_utf8_char(text, at)) ++at;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    if (!next_utf8_char(text, at)) ++at;
  }
  return text.substr(0, at);
}

}  // namespace vor
