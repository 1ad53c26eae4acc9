#include "base/debug_text.h"

#include <cstdio>

namespace vor {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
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
