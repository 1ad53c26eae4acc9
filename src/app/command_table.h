// The commands the web view may call and the events it may hear: names,
// kinds, arguments and where each event goes. One table each; the dispatcher,
// the shell's grant check and the tests all read these.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace vor::app {

// inline, sync: on the main loop, answered before the dispatcher returns.
// async: quick checks on a small pool, blocking work on a bounded pool.
enum class CommandKind { Inline, Sync, Async };

// The JSON forms an argument accepts. Required ones fail when missing or null;
// the Optional ones read a missing key or null as absent.
enum class ArgType {
  Text,             // a string
  Boolean,          // true or false
  OptionalText,     // a string, or absent
  OptionalBoolean,  // true or false, or absent
  OptionalNumber,   // an integer from 0 to 4294967295, or absent
  TextList,         // an array of strings
  Prefs,            // the Prefs record
  Owner,            // the Owner record
};

struct ArgumentRule {
  std::string_view name;
  ArgType type = ArgType::Text;
};

// How a command's body and answer travel: JSON through the binding, or the
// byte route for raw request bodies and byte answers.
enum class BodyForm { Json, Raw };
enum class AnswerForm { Json, Bytes };

inline constexpr std::size_t kMaxArgs = 4;

struct CommandRule {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  std::array<ArgumentRule, kMaxArgs> arg_storage{};
  std::size_t arg_count = 0;
  BodyForm body = BodyForm::Json;
  AnswerForm answer = AnswerForm::Json;

  std::span<const ArgumentRule> args() const { return {arg_storage.data(), arg_count}; }
};

inline constexpr std::size_t kCommandCount = 77;

// Sorted by name (byte order).
std::span<const CommandRule> command_table();
// Exact, case-sensitive match; nullptr for anything else.
const CommandRule* find_command(std::string_view name);

// ---- events ----

enum class Event {
  messenger_changed,
  signed_out,
  connection,
  incoming,
  call_event,
  history_status,
  prefs_changed,
  transfer,
  update,
  enroll_link,
  enroll_progress,
  key_pin,
  key_status,
  call_accept,
  call_hangup,
  call_state,
  files_drag,
  files_dropped,
  admin_activity,
};

// Every app window (main, call, incoming; never the administration window),
// or one window by its label.
enum class EventTarget { AppWindows, MainWindow, CallWindow };

struct EventRule {
  Event event;
  std::string_view name;
  EventTarget target;
};

inline constexpr std::size_t kEventCount = 19;

std::span<const EventRule> event_table();
const EventRule& event_rule(Event event);
// The window label an event addressed to one window goes to ("main", "call").
std::string_view target_label(EventTarget target);

}  // namespace vor::app
