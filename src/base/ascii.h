// Printable ASCII, as header values passing between the web view and the
// server must be.
#pragma once

#include <string_view>

namespace vor {

// Every byte from 0x20 (the space) to 0x7e.
inline bool is_visible_ascii(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace vor
