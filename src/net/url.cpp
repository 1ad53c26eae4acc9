/*
 * Builds request paths and query strings by encoding each piece on its own and only then joining
 * them, so the separators come from the joining code and not from the data. Encoding works byte by
 * byte, which turns a UTF-8 character into one escape per byte.
 */
#include "net/url.h"

namespace vor::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // The byte is split into two hex digits: 0x2F gives 2 and 15, so "%2F".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  // Dots pass the loop below unescaped, so these two need their own case; "..." is an ordinary
  // name and stays.
  if (segment == "." || segment == "..") {
    for (unsigned char c : segment) append_escaped(out, c);
    return out;
  }
  for (unsigned char c : segment) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string api_path(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view segment : segments) {
    out.push_back('/');
    out += encode_path_segment(segment);
  }
  return out.empty() ? "/" : out;
}

std::string form_encode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> parameters) {
  std::string out;
  for (const auto& [key, value] : parameters) {
    // Only the first pair finds the text empty, even if its key and value are.
    out.push_back(out.empty() ? '?' : '&');
    out += form_encode(key);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

}  // namespace vor::net
