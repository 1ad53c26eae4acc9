/*
 * Holds small checks that turn bad input into a fixed error code, and readers that take one typed
 * value out of a two-level JSON object. The readers share one lookup and differ only in the type
 * they accept, so wrong or missing data ends in the caller's default instead of an exception. The
 * last function closes the windows tied to a session.
 */
#include "app/shared_commands.h"

#include "app/admin_window.h"
#include "app/call_windows.h"
#include "app/dispatcher.h"
#include "base/text.h"

namespace vor::app {

Result<std::string> checked_message_text(std::string_view text, bool empty_allowed) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // Both tests use the trimmed text, so white space around a message of exactly 20000 characters
  // does not push it over the limit.
  if ((trimmed.empty() && !empty_allowed) || count_chars(trimmed) > kMaxMessageChars) return fail("invalid_message");
  return std::string(trimmed);
}

Result<void> require_id(std::string_view id) {
  if (id.empty()) return fail("bad_request");
  return {};
}

Result<void> require_ids(std::string_view conversation, std::string_view message) {
  if (auto ok = require_id(conversation); !ok) return ok;
  return require_id(message);
}

namespace {

// Returns a pointer into the document, valid only while the document lives unchanged, or null when
// the outer value or the group is no object or a key is missing.
const json::Document* member(const json::Document& document, std::string_view group, std::string_view key) {
  if (!document.is_object()) return nullptr;
  auto outer = document.find(group);
  if (outer == document.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(key);
  return inner == outer->end() ? nullptr : &*inner;
}

}  // namespace

std::uint64_t unsigned_member_or(const json::Document& document, std::string_view group, std::string_view key,
                                 std::uint64_t fallback) {
  const json::Document* value = member(document, group, key);
  // The type is checked before the value is read: 30 is returned, while -5, 2.5 and "30" give the
  // fallback.
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : fallback;
}

bool boolean_member_or(const json::Document& document, std::string_view group, std::string_view key, bool fallback) {
  const json::Document* value = member(document, group, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::optional<std::string> text_member(const json::Document& document, std::string_view group, std::string_view key) {
  const json::Document* value = member(document, group, key);
  // An empty string in the document is returned as such, so a caller can tell it from an absent
  // one.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void close_session_windows(App& app) {
  close_admin_window(app);
  hang_up_call_window(app);
}

}  // namespace vor::app
