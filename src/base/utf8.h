// UTF-8 checks shared by the JSON reader, the JSON writer and the logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vor {

// Decodes the character at text[at] and advances `at` past it, or gives none
// (leaving `at` alone) for an invalid, overlong or truncated sequence, a
// surrogate or a value above U+10FFFF.
std::optional<char32_t> next_utf8_char(std::string_view text, std::size_t& at);

bool is_valid_utf8(std::string_view text);

// Appends the character's UTF-8 bytes.
void append_utf8(std::string& out, char32_t c);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace vor
