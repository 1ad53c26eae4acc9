/*
 * Holds two compile-time tables, one of callable commands and one of events, and the lookups over
 * them. Small constexpr builders turn each command row into a CommandRule, and static assertions
 * check the order of both tables during the build, because the lookups rely on it: commands are
 * found by binary search over names, events by using the enumerator as an index. The tables are
 * constant and built before the program runs, so the lookups need no lock and no set-up call, and
 * the spans, pointers and references they return stay valid for the life of the process.
 */
#include "app/command_table.h"

#include <algorithm>
#include <initializer_list>

namespace vor::app {
namespace {

using A = ArgType;
using K = CommandKind;

// Copies the arguments into the rule's fixed array and counts them, as a constexpr table can't
// keep a list that needs the heap. Body and answer keep their JSON defaults, which the two
// builders below change one at a time.
constexpr CommandRule command(std::string_view name, CommandKind kind, std::initializer_list<ArgumentRule> args = {}) {
  CommandRule rule{name, kind};
  // The call_open row fills slots 0 to 3 and ends with arg_count 4, which is kMaxArgs. A fifth
  // argument would write past the array, which a constant expression may not do, so the build
  // stops until kMaxArgs is raised.
  for (const ArgumentRule& arg : args) rule.arg_storage[rule.arg_count++] = arg;
  return rule;
}

// Takes the raw request body of the byte route instead of arguments.
constexpr CommandRule raw_command(std::string_view name, CommandKind kind) {
  // No argument list is passed on, so arg_count stays 0; the answer still travels as JSON.
  CommandRule rule = command(name, kind);
  rule.body = BodyForm::Raw;
  return rule;
}

// Answers bytes, so it is called through the byte route only.
constexpr CommandRule byte_answer_command(std::string_view name, CommandKind kind, std::initializer_list<ArgumentRule> args) {
  // Only the answer's form changes: the arguments are still declared and typed like those of other
  // commands, as avatar does with user and at.
  CommandRule rule = command(name, kind, args);
  rule.answer = AnswerForm::Bytes;
  return rule;
}

// A new row goes in at its byte-order place, and kCommandCount rises with it. An underscore sorts
// before lowercase letters, so call_ring_stop precedes call_ringing, and a name precedes its own
// extensions, as sign_in does sign_in_quick.
constexpr std::array<CommandRule, kCommandCount> kCommands = {
    command("add_key_here", K::Sync),
    command("add_security_key", K::Async, {{"name", A::Text}, {"platform", A::Boolean}}),
    command("app_info", K::Inline),
    command("auth_state", K::Async),
    byte_answer_command("avatar", K::Async, {{"user", A::Text}, {"at", A::Text}}),
    command("call_accept", K::Async, {{"conversation", A::Text}, {"title", A::Text}, {"kind", A::Text}}),
    command("call_answer", K::Async, {{"conversation", A::Text}, {"participant", A::Text}, {"sdp", A::Text}}),
    command("call_close", K::Sync),
    command("call_decline", K::Async, {{"conversation", A::Text}}),
    command("call_fullscreen", K::Sync, {{"on", A::OptionalBoolean}}),
    command("call_hangup", K::Sync),
    command("call_ice", K::Async),
    command("call_join", K::Async, {{"conversation", A::Text}, {"sdp", A::Text}}),
    command("call_key", K::Async, {{"conversation", A::Text}}),
    command("call_leave", K::Async, {{"conversation", A::Text}, {"participant", A::Text}}),
    command("call_log", K::Sync, {{"line", A::Text}}),
    command("call_open", K::Async, {{"conversation", A::Text}, {"title", A::Text}, {"kind", A::Text}, {"video", A::Boolean}}),
    command("call_ring_stop", K::Sync),
    command("call_ringing", K::Sync),
    command("call_show", K::Sync),
    command("call_signal", K::Async, {{"conversation", A::Text}, {"participant", A::Text}}),
    command("call_status", K::Async, {{"conversation", A::Text}}),
    command("change_password", K::Async, {{"new", A::Text}}),
    command("connect", K::Async),
    command("conversations", K::Sync),
    command("create_conversation", K::Async, {{"kind", A::Text}, {"name", A::Text}, {"topic", A::Text}, {"members", A::TextList}}),
    command("delete_message", K::Async, {{"conversation", A::Text}, {"message", A::Text}}),
    command("directory", K::Async, {{"query", A::Text}}),
    command("edit_message", K::Async, {{"conversation", A::Text}, {"message", A::Text}, {"body", A::Text}}),
    command("enroll", K::Async, {{"link", A::Text}, {"deviceName", A::OptionalText}}),
    command("file_policy", K::Async),
    byte_answer_command("file_preview", K::Async, {{"conversation", A::Text}, {"message", A::Text}}),
    command("first_setup", K::Async, {{"password", A::OptionalText}, {"keyName", A::Text}, {"platform", A::OptionalBoolean}}),
    command("forget_device", K::Async),
    command("get_prefs", K::Inline),
    command("history_status", K::Sync),
    command("inspect_enrollment_link", K::Inline, {{"link", A::Text}}),
    command("key_cancel", K::Sync),
    command("key_pin", K::Sync, {{"pin", A::OptionalText}}),
    command("leave_conversation", K::Async, {{"conversation", A::Text}}),
    command("mark_read", K::Async, {{"conversation", A::Text}}),
    command("me", K::Sync),
    command("messages", K::Sync, {{"conversation", A::Text}}),
    command("my_keys", K::Async),
    command("notify", K::Sync, {{"title", A::Text}, {"body", A::Text}, {"sound", A::Boolean}}),
    command("open_admin", K::Async, {{"code", A::OptionalText}}),
    command("opened_link", K::Inline),
    command("org_policies", K::Async),
    command("pick_avatar", K::Async),
    command("pick_files", K::Async),
    command("presence", K::Async),
    command("profile", K::Async),
    command("react", K::Async, {{"conversation", A::Text}, {"message", A::Text}, {"emoji", A::Text}, {"on", A::Boolean}}),
    command("remove_avatar", K::Async),
    command("remove_security_key", K::Async, {{"id", A::Text}}),
    command("save_file", K::Async, {{"conversation", A::Text}, {"message", A::Text}}),
    command("search_messages", K::Sync, {{"query", A::Text}}),
    command("send_file", K::Async, {{"conversation", A::Text}, {"id", A::Text}, {"caption", A::Text}, {"expiresIn", A::OptionalNumber}}),
    command("send_message", K::Async, {{"conversation", A::Text}, {"body", A::Text}, {"expiresIn", A::OptionalNumber}}),
    raw_command("set_avatar_image", K::Async),
    command("set_prefs", K::Inline, {{"prefs", A::Prefs}}),
    command("set_presence", K::Async, {{"status", A::Text}}),
    command("setup_check", K::Async, {{"address", A::Text}, {"code", A::Text}}),
    command("setup_owner", K::Async, {{"owner", A::Owner}}),
    command("sign_in", K::Async, {{"password", A::Text}}),
    command("sign_in_quick", K::Async),
    command("sign_in_totp", K::Async, {{"code", A::Text}}),
    command("sign_out", K::Async),
    raw_command("stage_clipboard", K::Sync),
    command("totp_setup_begin", K::Async, {{"password", A::OptionalText}}),
    command("totp_setup_finish", K::Async, {{"code", A::Text}}),
    command("unstage", K::Sync, {{"id", A::Text}}),
    command("update_check", K::Async),
    command("update_install", K::Async),
    command("update_status", K::Sync),
    command("use_security_key", K::Async),
    command("verify_account", K::Async, {{"password", A::Text}, {"code", A::OptionalText}}),
};

// find_command's binary search could miss rows in an unsorted table, so a misplaced one fails the
// build. This also catches a kCommandCount that is too high: the rows left over would have empty
// names, which sort before verify_account. Equal neighbours do pass, and a lookup would then
// return the first of them.
static_assert(std::ranges::is_sorted(kCommands, {}, &CommandRule::name));

using E = Event;
using T = EventTarget;

// In the order of the Event enumeration.
constexpr std::array<EventRule, kEventCount> kEvents = {{
    {E::messenger_changed, "messenger-changed", T::AppWindows},
    {E::signed_out, "signed-out", T::AppWindows},
    {E::connection, "connection", T::AppWindows},
    {E::incoming, "incoming", T::AppWindows},
    {E::call_event, "call-event", T::AppWindows},
    {E::history_status, "history-status", T::AppWindows},
    {E::prefs_changed, "prefs-changed", T::AppWindows},
    {E::transfer, "transfer", T::AppWindows},
    {E::update, "update", T::AppWindows},
    {E::enroll_link, "enroll-link", T::AppWindows},
    {E::enroll_progress, "enroll-progress", T::AppWindows},
    {E::key_pin, "key-pin", T::AppWindows},
    {E::key_status, "key-status", T::AppWindows},
    {E::call_accept, "call-accept", T::AppWindows},
    {E::call_hangup, "call-hangup", T::CallWindow},
    {E::call_state, "call-state", T::AppWindows},
    // Drags concern the window the files are over.
    {E::files_drag, "files-drag", T::MainWindow},
    {E::files_dropped, "files-dropped", T::MainWindow},
    {E::admin_activity, "admin-activity", T::AppWindows},
}};

// Compares each row's position with its enumerator's value: files_drag, for instance, has the
// value 16 and must be row 16, counted from 0. A row left out at the end would be filled with
// zeros, read as messenger_changed and fail here too.
constexpr bool events_in_enum_order() {
  for (std::size_t i = 0; i < kEvents.size(); ++i) {
    if (static_cast<std::size_t>(kEvents[i].event) != i) return false;
  }
  return true;
}
// The check walks the rows, not the enumeration, so an enumerator added at the end needs a higher
// kEventCount as well as a row; otherwise event_rule would index past the array.
static_assert(events_in_enum_order());

}  // namespace

std::span<const CommandRule> command_table() { return kCommands; }

const CommandRule* find_command(std::string_view name) {
  // Finds the first row whose name is not below the one asked for, which need not be a match:
  // "call" lands on call_accept, and a name after verify_account lands on the end. So the end is
  // ruled out before the row is read, and then the names must be equal.
  const auto found = std::ranges::lower_bound(kCommands, name, {}, &CommandRule::name);
  return found != kCommands.end() && found->name == name ? &*found : nullptr;
}

std::span<const EventRule> event_table() { return kEvents; }

// Indexes without a search or a range check, so the value must be one of the declared enumerators.
const EventRule& event_rule(Event event) { return kEvents[static_cast<std::size_t>(event)]; }

// AppWindows has no single label and gives an empty view, so a caller has to handle that target
// before using the result as a window's label. The switch has no default, which lets the compiler
// warn when a new target lacks a case.
std::string_view target_label(EventTarget target) {
  switch (target) {
    case EventTarget::MainWindow: return "main";
    case EventTarget::CallWindow: return "call";
    case EventTarget::AppWindows: break;
  }
  return {};
}

}  // namespace vor::app
