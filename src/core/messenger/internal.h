// Small helpers shared by the messenger's files. Not for use outside it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace vor::core {

// A signed 64-bit member of a JSON object; 0 when it is missing, not an
// integer or out of range.
std::int64_t answer_integer(const json::Document& value, std::string_view key);

// A text member, or none.
const std::string* answer_text(const json::Document& value, std::string_view key);

// "conversation {id}: {text}" on the standard error stream, made safe for
// one line.
void report(std::string_view conversation, std::string_view text);

}  // namespace vor::core
