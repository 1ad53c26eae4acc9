// The diagnostic notation for logs: texts quoted with backslash escapes,
// optional values as None or Some(...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vor {

// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);
// The same escapes without the quotes (a quotation mark stays as it is).
std::string escape_controls(std::string_view text);
// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace vor
