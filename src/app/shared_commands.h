// Checks the command areas share, made before any request, and the windows
// that go with the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vor::app {

// A message body or caption: this many characters after trimming.
inline constexpr std::size_t kMaxMessageChars = 20000;

// The text trimmed of White_Space at both ends; "invalid_message" when it
// is longer than the limit, or empty unless `empty_allowed`.
Result<std::string> checked_message_text(std::string_view text, bool empty_allowed);

// "bad_request" for an empty conversation, message or participant id, which
// would otherwise name a different path on the server.
Result<void> require_id(std::string_view id);
Result<void> require_ids(std::string_view conversation, std::string_view message);

// Members of the server's session description: a JSON integer from 0 up
// (a negative or fractional number, or one past 64 bits, counts as absent),
// a boolean or a string, else the default; also when `group` is no object.
std::uint64_t unsigned_member_or(const json::Document& document, std::string_view group, std::string_view key,
                                 std::uint64_t fallback);
bool boolean_member_or(const json::Document& document, std::string_view group, std::string_view key, bool fallback);
std::optional<std::string> text_member(const json::Document& document, std::string_view group, std::string_view key);

struct App;
// When the user ends the session (signing out, forgetting the device), before
// the session leaves its slot: the administration window is closed and the
// call window hung up.
void close_session_windows(App& app);

}  // namespace vor::app
