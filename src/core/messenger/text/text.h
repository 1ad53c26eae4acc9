// Text rules of the messenger: Unicode lower-casing and white space for the
// local search, the limits on bodies and reactions, and the checks on file
// names and file ids that arrive inside messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace vor::core {

// A message body is kept to this many bytes of UTF-8.
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxFileNameChars = 200;
inline constexpr std::size_t kMaxFileIdChars = 128;

// Each character replaced by its full lower-case mapping (so U+0130 becomes
// two characters), with no rules that look at neighbours (a capital sigma is
// always U+03C3). Invalid UTF-8 becomes U+FFFD.
std::string lower_case_text(std::string_view text);

// The query lower-cased and split at white space, empty pieces left out.
std::vector<std::string> search_terms(std::string_view query);
// Whether every term occurs in one of the fields as lower_case_text gives
// them (a term holds no white space, so it never spans two fields). An ASCII
// field is compared in place, since lower-casing only maps A-Z there; other
// fields are lower-cased, once each.
bool fields_contain_all_terms(std::span<const std::string_view> fields, const std::vector<std::string>& terms);

// Whether the text holds a character that is not white space.
bool has_visible_character(std::string_view text);
// The longest start of the text that has at most `max_bytes` bytes and ends
// on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// A file name that is safe to show and to save under: the last path piece,
// control characters and characters that file systems refuse replaced by
// "_", spaces and dots trimmed from both ends, at most 200 characters,
// "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// An attachment id as the server makes them: 1 to 128 of A-Z a-z 0-9 "_" "-".
// Anything else never goes into a download path.
bool is_valid_file_id(std::string_view id);

}  // namespace vor::core
