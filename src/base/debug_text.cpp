/*
 * Turns values into the one-line notation that logs and error texts carry. Quoting and plain
 * control escaping share one byte-wise escaper, which differs only in whether it escapes a
 * quotation mark. Blanking quoted values relies on that escaping to find where a value ends, so
 * the two must change together.
 */
#include "base/debug_text.h"

#include <cstdio>

namespace vor {
namespace {

void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c == '"' && escape_quote) {
          out += "\\\"";
        } else if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          // Bytes from 0x80 up pass through, which keeps UTF-8 intact. This needs the unsigned
          // loop variable: as a negative char they would count as below 0x20.
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  return out + "\"";
}

std::string shortened_value(std::string_view text) {
  if (text.size() <= kQuotedValueLimit) return std::string(text);
  // The first byte left out; it exists because the text is longer than the limit. With a
  // three-byte character at bytes 63 to 65, end steps back from 64 to 63.
  std::size_t end = kQuotedValueLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a continuation byte
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string without_quoted_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '"') {
      out.push_back(text[at]);
      continue;
    }
    // To the closing quote: debug_quote escapes every quote and backslash inside.
    for (++at; at < text.size() && text[at] != '"'; ++at)
      if (text[at] == '\\') ++at;
    // The index now stands on the closing quote, which the outer loop steps over. An unclosed
    // quote swallows the rest of the text.
    out += "\u2026";
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

std::string debug_record(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  const char* separator = " { ";
  for (const auto& [field, value] : fields) {
    out.append(separator).append(field).append(": ").append(value);
    separator = ", ";
  }
  return out + " }";
}

std::string debug_wrapper(std::string_view name, std::string_view inner) {
  return std::string(name) + "(" + std::string(inner) + ")";
}

}  // namespace vor
