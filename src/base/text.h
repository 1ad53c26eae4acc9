// Small text helpers shared by error and log messages, and the Unicode
// White_Space and character counts that keys, links, names and message
// bodies are checked with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vor {

// The texts with `separator` between them; "" for none.
std::string joined(const std::vector<std::string>& texts, std::string_view separator);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing White_Space characters. An invalid
// UTF-8 byte is not white space and stays.
std::string_view trim_unicode_white_space(std::string_view text);

// The number of characters (Unicode scalar values; an invalid byte counts as one).
std::size_t count_chars(std::string_view text);
// The text cut to its first `count` characters, counted as count_chars does.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace vor
