/*
 * Lower-cases, searches, cuts and cleans text that comes as UTF-8. Most functions decode through
 * for_each_char, so they treat an invalid byte alike. A search runs the query through search_terms
 * and hands the terms to fields_contain_all_terms; both sides go through the same lower-casing,
 * which is what lets them be compared byte by byte.
 */
#include "core/messenger/text/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/utf8.h"

namespace vor::core {
namespace {

// Runs must be sorted by `first` and must not overlap, or the binary search in simple_lower misses
// them. In a run from U+0100 with step 2 and delta 1, U+0102 becomes U+0103, while U+0103 is an
// odd distance from the start and stays.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint8_t step;  // 1: every character of the run; 2: every other one
  std::int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "core/messenger/text/lower_case_table.inc"
};

constexpr char32_t kCapitalIWithDot = 0x0130;  // lower case: "i" + U+0307
constexpr char32_t kReplacement = 0xFFFD;

char32_t simple_lower(char32_t c) {
  // Finds the first run that starts after c; the one before it is the only run that can hold c. If
  // there is none before it, c lies below the whole table.
  auto run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                              [](char32_t value, const LowerRun& r) { return value < r.first; });
  if (run == std::begin(kLowerRuns)) return c;
  --run;
  if (c > run->last || (c - run->first) % run->step != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

// Calls `each` with every character; an invalid byte is U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (auto c = next_utf8_char(text, at)) {
      each(*c);
    } else {
      // Skips a single byte, so decoding resumes right after it and the loop always moves on.
      ++at;
      each(kReplacement);
    }
  }
}

}  // namespace

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, simple_lower(c));
    }
  });
  return out;
}

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  for_each_char(lower_case_text(query), [&](char32_t c) {
    if (is_unicode_white_space(c)) {
      if (!current.empty()) terms.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next term.
      current.clear();
    } else {
      append_utf8(current, c);
    }
  });
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the lower-cased ASCII text holds the (lower-cased) term.
bool ascii_text_contains(std::string_view text, std::string_view term) {
  // Only the text is lowered here, so the term must already be. A term with a non-ASCII byte can't
  // match, as the text has none.
  return std::search(text.begin(), text.end(), term.begin(), term.end(),
                     [](char a, char b) { return ascii_lower(a) == b; }) != text.end();
}

}  // namespace

bool fields_contain_all_terms(std::span<const std::string_view> fields, const std::vector<std::string>& terms) {
  std::vector<std::optional<std::string>> lowered;  // made at the first non-ASCII field
  auto field_contains = [&](std::size_t i, std::string_view term) {
    if (is_ascii(fields[i])) return ascii_text_contains(fields[i], term);
    if (lowered.empty()) lowered.resize(fields.size());
    if (!lowered[i]) lowered[i] = lower_case_text(fields[i]);
    return lowered[i]->find(term) != std::string::npos;
  };
  // With no terms this is true, so an empty query matches everything.
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (field_contains(i, term)) return true;
    }
    return false;
  });
}

bool has_visible_character(std::string_view text) {
  bool visible = false;
  for_each_char(text, [&](char32_t c) { visible = visible || !is_unicode_white_space(c); });
  return visible;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than max_bytes, so text[end] exists. For "a€" (four bytes) and a limit of
  // 3, bytes 3 and 2 are continuation bytes, so end stops at 1 and "a" is left.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // the limit splits.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The order matters: the path is cut first, then characters are replaced, the ends trimmed and the
// length limited. As the limit comes last, a name cut right after a space keeps that space.
std::string safe_file_name(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string replaced;
  replaced.reserve(name.size());
  for_each_char(name, [&](char32_t c) {
    bool refused = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' || c == '<' ||
                   c == '>' || c == '?' || c == '|';
    append_utf8(replaced, refused ? U'_' : c);
  });
  std::string_view trimmed = replaced;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '.')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '.')) trimmed.remove_suffix(1);
  std::string out;
  std::size_t chars = 0;
  for_each_char(trimmed, [&](char32_t c) {
    // Counts characters, not bytes, so the result can be longer than kMaxFileNameChars bytes.
    if (chars++ < kMaxFileNameChars) append_utf8(out, c);
  });
  return out.empty() ? "file" : out;
}

bool is_valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFileIdChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace vor::core
