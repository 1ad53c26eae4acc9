// The call commands: signalling through the core for the call page, the
// call and incoming-call windows, the ring and the call log.
#include <chrono>
#include <memory>
#include <thread>

#include "app/call_windows.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/logs/logs.h"
#include "app/shared_commands.h"
#include "base/base64.h"
#include "core/calls/calls.h"
#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "shell/shell.h"

namespace vor::app {
namespace {

// Server ids are short; anything longer from the page is refused before a
// request is made.
constexpr std::size_t kMaxIdBytes = 128;

// An id of 128 bytes still goes on to require_id; one of 129 gets "bad_request". The length is in
// bytes, not characters.
Result<void> require_call_id(std::string_view id) {
  if (id.size() > kMaxIdBytes) return fail("bad_request");
  return require_id(id);
}

using ConnectionPtr = std::shared_ptr<core::Connection>;
using ConnectionCall = std::function<Result<Answer>(core::Connection&)>;

// A command that checks its ids, takes the connection and runs one core call
// with it in the blocking pool.
template <class Make>
AsyncHandler connection_command(std::initializer_list<std::string_view> ids, Make make) {
  // Copied into strings because the handler outlives this call, and with it the array behind the
  // initializer list.
  std::vector<std::string> id_names(ids.begin(), ids.end());
  return [id_names, make](CommandContext& c) -> Result<BlockingWork> {
    // The ids are checked before the connection is looked up, so a bad id is reported as such even
    // when there is no connection. An empty list, as for call_ice, skips the check. The names must
    // be declared as Text in the command's rule, or text() stops the program.
    for (const auto& name : id_names)
      if (auto ok = require_call_id(c.args.text(name)); !ok) return fail(std::move(ok.error()));
    auto connection = core_connection(c.app.core);
    if (!connection) return fail(std::move(connection.error()));
    // make runs here, while the context is valid, and must copy what the work needs out of it; the
    // returned call gets nothing but the connection later.
    ConnectionCall call = make(c);
    // The captured shared pointer keeps the connection alive until the work has run, even if the
    // core lets go of it meanwhile.
    return [connection = *connection, call]() -> Result<Answer> { return call(*connection); };
  };
}

// For requests whose success carries no data: the page gets null, or the error unchanged.
Result<Answer> null_or_error(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return Answer::null();
}

std::vector<std::string> forward_texts(const core::Connection& connection) {
  std::vector<std::string> texts;
  for (const auto& address : connection.call_relay_forwards()) texts.push_back(address.to_string());
  return texts;
}

// Without a profile directory the line is dropped silently, so logging can't make a call command
// fail.
void log_call(std::string_view text) {
  if (auto profile = profile_dir()) append_call_log(*profile, text);
}

// Runs as blocking work because accept_call may sleep for seconds while an earlier call window
// goes away. The texts are copied, but the application is captured by reference and has to outlive
// the work.
Result<BlockingWork> call_accept(CommandContext& c) {
  if (auto ok = require_call_id(c.args.text("conversation")); !ok) return fail(std::move(ok.error()));
  return [&app = c.app, conversation = c.args.text("conversation"), title = c.args.text("title"),
          kind = c.args.text("kind")]() -> Result<Answer> {
    auto accepted = accept_call(app, conversation, title, kind);
    if (!accepted) return fail(std::move(accepted.error()));
    return Answer::null();
  };
}

// Needs no connection up front: this only opens the window. The arguments are copied out of the
// context, since the work runs after the handler has returned.
Result<BlockingWork> call_open(CommandContext& c) {
  if (auto ok = require_call_id(c.args.text("conversation")); !ok) return fail(std::move(ok.error()));
  return [&app = c.app, conversation = c.args.text("conversation"), title = c.args.text("title"),
          kind = c.args.text("kind"), video = c.args.boolean("video")]() -> Result<Answer> {
    return null_or_error(open_call_window(app, conversation, title, kind, video));
  };
}

// Reserved for the call window's own page; a call from another window gets "forbidden". The answer
// is the state that was asked for, which tells the page the outcome when it sent no `on`.
Result<Answer> call_fullscreen(CommandContext& c) {
  if (c.window != "call") return fail("forbidden");
  if (!c.app.shell) return fail("no window system");
  std::optional<bool> on = c.args.optional_boolean("on");
  // Without `on` the command toggles: a window in "fullscreen" gives false, another state gives
  // true. When the bounds can't be read it goes to full screen.
  if (!on) {
    auto bounds = c.app.shell->window_bounds("call");
    on = bounds ? bounds->state != "fullscreen" : true;
  }
  shell::WindowBounds target;
  target.state = *on ? "fullscreen" : "normal";
  // Entering full screen sends the state alone. Leaving starts from the bounds the shell reports
  // and replaces their state; if they can't be read, the request carries just "normal".
  if (!*on) {
    // Leaving full screen: the size it had, as the window keeps it.
    if (auto bounds = c.app.shell->window_bounds("call")) target = *bounds, target.state = "normal";
  }
  if (auto set = c.app.shell->set_window_bounds("call", target); !set) return fail(std::move(set.error()));
  return Answer::of(*on);
}

}  // namespace

void register_call_commands(Dispatcher& d) {
  // The relay forwards are read from the same connection that then asks for the ICE servers, so
  // both describe one connection.
  d.handle_async("call_ice", connection_command({}, [](CommandContext&) -> ConnectionCall {
                   return [](core::Connection& link) -> Result<Answer> {
                     const auto forwards = forward_texts(link);
                     auto ice = core::call_ice_servers(link, forwards);
                     if (!ice) return fail(std::move(ice.error()));
                     return Answer::of(*ice);
                   };
                 }));
  // Built by hand rather than with connection_command because it needs the messenger session, not
  // a connection. The session is captured so that it lasts through the work, and the key bytes
  // travel as Base64 because JSON has no byte type.
  d.handle_async("call_key", [](CommandContext& c) -> Result<BlockingWork> {
    if (auto ok = require_call_id(c.args.text("conversation")); !ok) return fail(std::move(ok.error()));
    auto messenger = core_session(c.app.core);
    if (!messenger) return fail(std::move(messenger.error()));
    return [messenger = *messenger, conversation = c.args.text("conversation")]() -> Result<Answer> {
      auto key = messenger->call_media_key(conversation);
      if (!key) return fail(std::move(key.error()));
      return Answer::of(CallKey{key->first, encode_base64(key->second)});
    };
  });
  d.handle_async("call_status", connection_command({"conversation"}, [](CommandContext& c) -> ConnectionCall {
                   return [conversation = c.args.text("conversation")](core::Connection& link) -> Result<Answer> {
                     auto state = core::fetch_call_state(link, conversation);
                     if (!state) return fail(std::move(state.error()));
                     // Passed on as the JSON text of the fetched state, without going through a
                     // record as the neighbouring commands do.
                     return Answer::json(state->dump());
                   };
                 }));
  d.handle_async("call_join", connection_command({"conversation"}, [](CommandContext& c) -> ConnectionCall {
                   return [&app = c.app, window = c.window, conversation = c.args.text("conversation"),
                           sdp = c.args.text("sdp")](core::Connection& link) -> Result<Answer> {
                     auto offer = core::post_call_join(link, conversation, sdp);
                     if (!offer) return fail(std::move(offer.error()));
                     // Remembered only after the join succeeded and only for the call window, so
                     // that on_window_event can leave on the page's behalf if the window goes
                     // first. A join from another window is not tracked.
                     if (window == "call") hold_call_participant(conversation, offer->participant);
                     return Answer::of(*offer);
                   };
                 }));
  d.handle_async("call_signal",
                 connection_command({"conversation", "participant"}, [](CommandContext& c) -> ConnectionCall {
                   return [conversation = c.args.text("conversation"),
                           participant = c.args.text("participant")](core::Connection& link) -> Result<Answer> {
                     auto signal = core::fetch_call_signal(link, conversation, participant);
                     if (!signal) return fail(std::move(signal.error()));
                     return Answer::of(*signal);
                   };
                 }));
  d.handle_async("call_answer",
                 connection_command({"conversation", "participant"}, [](CommandContext& c) -> ConnectionCall {
                   return [conversation = c.args.text("conversation"), participant = c.args.text("participant"),
                           sdp = c.args.text("sdp")](core::Connection& link) {
                     return null_or_error(core::post_call_answer(link, conversation, participant, sdp));
                   };
                 }));
  d.handle_async("call_leave",
                 connection_command({"conversation", "participant"}, [](CommandContext& c) -> ConnectionCall {
                   return [window = c.window, conversation = c.args.text("conversation"),
                           participant = c.args.text("participant")](core::Connection& link) {
                     // Released before the request goes out, so a window closing meanwhile doesn't
                     // send a second leave for the same participant. The release stands even if
                     // the request fails.
                     if (window == "call") release_call_participant(participant);
                     return null_or_error(core::post_call_leave(link, conversation, participant));
                   };
                 }));
  d.handle_async("call_decline", connection_command({"conversation"}, [](CommandContext& c) -> ConnectionCall {
                   // Done while the command is being prepared, so the ringing stops without
                   // waiting for the server. A refused id or a missing connection returns before
                   // this point.
                   close_incoming_window(c.app);
                   return [conversation = c.args.text("conversation")](core::Connection& link) {
                     return null_or_error(core::post_call_decline(link, conversation));
                   };
                 }));
  d.handle_async("call_accept", call_accept);
  d.handle_async("call_open", call_open);
  d.handle("call_log", [](CommandContext& c) -> Result<Answer> {
    log_call(c.args.text("line"));
    return Answer::null();
  });
  // Stops the ring on this device only; unlike call_decline, it sends the server nothing.
  d.handle("call_ring_stop", [](CommandContext& c) -> Result<Answer> {
    close_incoming_window(c.app);
    return Answer::null();
  });
  // Nothing fills the ringing-call slot: null, no ringing call.
  d.handle("call_ringing", [](CommandContext& c) -> Result<Answer> {
    return Answer::of(c.app.core.ringing_call.get());
  });
  // Returns at once: the page is told to hang up, and the window is closed later by a delayed
  // task.
  d.handle("call_hangup", [](CommandContext& c) -> Result<Answer> {
    hang_up_call_window(c.app);
    return Answer::null();
  });
  // Answers null whether or not there was a window to show, so the page can't tell the cases
  // apart.
  d.handle("call_show", [](CommandContext& c) -> Result<Answer> {
    if (c.app.shell && c.app.shell->has_window("call")) (void)c.app.shell->bring_to_front("call");
    return Answer::null();
  });
  // The calling window itself, by its id: never a newer call window.
  d.handle("call_close", [](CommandContext& c) -> Result<Answer> {
    if (c.window == "call" && c.app.shell && !c.window_target.empty()) (void)c.app.shell->close_target(c.window_target);
    return Answer::null();
  });
  d.handle("call_fullscreen", call_fullscreen);
}

}  // namespace vor::app
