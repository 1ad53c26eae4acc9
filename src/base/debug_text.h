// The diagnostic notation for logs: texts quoted with backslash escapes,
// optional values as None or Some(...).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vor {

// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);
// The longest part of a value that an error text quotes.
inline constexpr std::size_t kQuotedValueLimit = 64;
// The value, or its first kQuotedValueLimit bytes (cut before a character
// that would not fit) followed by "…": an error text about bad input stays
// short however large the input.
std::string shortened_value(std::string_view text);
// The text with every value quoted by debug_quote replaced by "…": for
// reports on stored files, whose values may be secrets or message bodies.
std::string without_quoted_values(std::string_view text);
// The same escapes without the quotes (a quotation mark stays as it is).
std::string escape_controls(std::string_view text);
// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);
// Name { a: 1, b: "x" }: a record with its fields, each value already in its
// diagnostic form; a record without fields is its name alone.
std::string debug_record(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields);
// Name(inner): a wrapper around one value's diagnostic form.
std::string debug_wrapper(std::string_view name, std::string_view inner);

}  // namespace vor
