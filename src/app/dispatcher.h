// The command dispatcher: every command call of every app window comes here
// after the shell's grant check, is found in the command table, has its
// arguments read and checked, and runs by its kind:
//
//   inline, sync  on the caller's thread (the main loop), answered before
//                 dispatch() returns; they must not block
//   async         the handler runs on a small pool (argument limits, taking
//                 what it needs from Core), then the blocking work it returns
//                 runs on a bounded pool and answers from there
//
// Every failure reaches the page as one text: an argument error, or
// command_error_text of the handler's Error.
//
// Adding a command's handler
// --------------------------
// Each area has one file, say src/app/messaging_commands.cpp, with one
// function declared in app/commands.h and called from register_all_commands
// in app/commands.cpp:
//
//   void register_messaging_commands(Dispatcher& d) {
//     d.handle("messages", [](CommandContext& c) -> Result<Answer> {       // sync
//       auto messenger = core_session(c.app.core);
//       if (!messenger) return fail(messenger.error());
//       return Answer::json(...(*messenger)->messages(c.args.text("conversation"))...);
//     });
//     d.handle_async("send_message", [](CommandContext& c) -> Result<BlockingWork> {
//       auto messenger = core_session(c.app.core);                        // quick part
//       if (!messenger) return fail(messenger.error());
//       return [messenger = *messenger, body = c.args.text("body")]() -> Result<Answer> {
//         ...;                                                             // blocking part
//         return Answer::of(message);
//       };
//     });
//   }
//
// Arguments are read by the names and types of the command's line in
// command_table.cpp (c.args.text("body"), c.args.optional_number("expiresIn"));
// ask only for those. A command without a handler answers "command not built
// yet: NAME". The in-process driver in tests/support/command_driver.h calls
// commands as the page sends them and records the events.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/arguments.h"
#include "app/command_table.h"
#include "app/core.h"
#include "app/event_sink.h"
#include "app/exit_gate.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/json_record.h"

namespace vor::shell {
class Shell;
}  // namespace vor::shell

namespace vor::app {

// The application handle every command gets.
struct App {
  Core& core;
  KeyDialog& key_dialog;
  EventSink& events;
  // The windows; none in tests that run without Chromium.
  shell::Shell* shell = nullptr;
  // Shared by every copy: background threads pass it to touch the above.
  std::shared_ptr<ExitGate> exit_gate = std::make_shared<ExitGate>();
};

// A command's success value: JSON text, or bytes for the byte route.
class Answer {
 public:
  static Answer null() { return json("null"); }
  static Answer json(std::string text) { return Answer(std::move(text)); }
  // Any value with a JSON form: a record, text, number, list, optional.
  template <class T>
  static Answer of(const T& value) {
    return json(json::to_text(value));
  }
  static Answer bytes(Bytes content, std::string content_type = "application/octet-stream") {
    Answer answer;
    answer.is_bytes_ = true;
    answer.bytes_ = std::move(content);
    answer.content_type_ = std::move(content_type);
    return answer;
  }

  bool is_bytes() const { return is_bytes_; }
  const std::string& json_text() const { return json_; }
  const Bytes& byte_content() const { return bytes_; }
  const std::string& content_type() const { return content_type_; }

 private:
  Answer() = default;
  explicit Answer(std::string text) : json_(std::move(text)) {}
  bool is_bytes_ = false;
  std::string json_;
  Bytes bytes_;
  std::string content_type_;
};

// One call as the shell hands it over.
struct CommandCall {
  // Which of the two roads the call came by.
  enum class Route { Binding, ByteRoute };
  // A raw request body of the byte route (application/octet-stream).
  struct RawBody {
    Bytes bytes;
    std::string name_header;  // "x-name", as sent
  };

  std::string name;
  std::string window;  // the calling window's label: "main", "call" or "incoming"
  Route route = Route::Binding;
  // The argument body: the JSON text of the `args` value as the page sent it
  // (empty for none), or a raw body.
  std::variant<std::string, RawBody> body;
  std::string window_target;  // the calling window's own id
};

// The one answer of a call: JSON text or bytes, or the error text.
struct CommandReply {
  bool ok = false;
  Answer answer = Answer::null();
  std::string error;

  static CommandReply success(Answer answer) { return {true, std::move(answer), {}}; }
  static CommandReply failure(std::string text) { return {false, Answer::null(), std::move(text)}; }
};

// Called exactly once per dispatched call; for async commands from a pool
// thread.
using Responder = std::function<void(CommandReply)>;

// What a handler sees of its call.
struct CommandContext {
  App& app;
  std::string window;
  Arguments args;
  std::string window_target;  // the calling window's own id (empty in tests without one)
};

using Handler = std::function<Result<Answer>(CommandContext&)>;
using BlockingWork = std::function<Result<Answer>()>;
using AsyncHandler = std::function<Result<BlockingWork>(CommandContext&)>;

struct DispatcherOptions {
  std::size_t async_threads = 2;
  std::size_t blocking_threads = 16;
};

class Dispatcher {
 public:
  explicit Dispatcher(App app, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // For any command: inline and sync ones run it on the main loop, async ones
  // on the small pool (an async command with no blocking work).
  void handle(std::string_view command, Handler handler);
  // For async commands: the handler's quick part, whose returned work runs on
  // the bounded pool.
  void handle_async(std::string_view command, AsyncHandler handler);

  // False when the name is no command (byte for byte); the shell then answers
  // "command not found: NAME". Otherwise `respond` gets the one answer.
  bool dispatch(CommandCall call, Responder respond);
  // Lets the calls under way end and answer. Call it once no more calls can
  // come, before what their answers and events go through is gone.
  void finish();

  App& app() { return app_; }

 private:
  struct Registered;
  struct Pools;

  App app_;
  std::unique_ptr<Registered[]> handlers_;  // one per table row
  std::unique_ptr<Pools> pools_;
};

}  // namespace vor::app
