// What every record read from text must hold: whatever is accepted writes out
// and reads back to the same record, and a text the record accepts is also a
// well-formed JSON document (the record reader is never the laxer of the two).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace vor::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// Returns the parsed document of an accepted text (to compare counts with),
// or none when the record refused the text.
template <class Read, class Write>
std::optional<json::Document> check_text_record(const std::uint8_t* data, std::size_t size, Read read, Write write) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = read(text);
  if (!record) return std::nullopt;
  const auto written = write(*record);
  auto again = read(written);
  check(again.has_value());
  check(*again == *record);
  check(write(*again) == written);
  auto document = json::parse_document(text);
  check(document.has_value());
  return std::move(*document);
}

// A record's field in its object form or, by position, in its array form.
inline const json::Document* member(const json::Document& record, const char* key, std::size_t position) {
  if (record.is_object()) {
    auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
  }
  if (record.is_array() && position < record.size()) return &record[position];
  return nullptr;
}

}  // namespace vor::fuzz
