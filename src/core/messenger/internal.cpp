/*
 * Reads single members out of a JSON value, giving 0 or null instead of an error when the shape is
 * wrong, and writes one-line reports to standard error.
 */
#include "core/messenger/internal.h"

#include <climits>
#include <cstdio>
#include <string>

#include "base/log_file.h"

namespace vor::core {

std::int64_t answer_integer(const json::Document& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return 0;
  // Read as signed, 9223372036854775808 would come out negative, so it gives 0.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

const std::string* answer_text(const json::Document& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  // Points into value, so it holds only while that document does.
  return it->get_ptr<const std::string*>();
}

void report(std::string_view conversation, std::string_view text) {
  std::string line = "conversation " + std::string(conversation) + ": " + std::string(text);
  std::fprintf(stderr, "%s\n", escape_log_text(line).c_str());
}

}  // namespace vor::core
