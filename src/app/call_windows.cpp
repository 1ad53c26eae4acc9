/*
 * Opens, replaces and closes the call window and the incoming-call window, and keeps the process's
 * ring. Accepting a call clears the incoming window, gets a call window of another conversation
 * out of the way, then opens the new one. Two slots tie this to the window events: one holds the
 * open call window's id, the other the participant its page joined as. When that window goes,
 * on_window_event clears the state and sends the leave that the page did not.
 */
#include "app/call_windows.h"

#include <chrono>
#include <thread>

#include "app/logs/logs.h"
#include "core/calls/calls.h"
#include "core/connection/connection.h"

namespace vor::app {
namespace {

// Time the page gets to end its call after the hang-up event before its window is closed.
constexpr auto kHangUpGrace = std::chrono::seconds(4);
// 50 checks 100 ms apart make about 5 s, longer than the 4 s grace, so accept_call normally sees
// the delayed close happen within its first wait.
constexpr int kEarlierWindowChecks = 50;
constexpr auto kEarlierWindowCheckPause = std::chrono::milliseconds(100);

struct HeldParticipant {
  std::string conversation;
  std::string participant;
};
// Filled by call_join and emptied by call_leave; whatever is still here when the call window goes
// is a call nobody has left yet.
Slot<std::optional<HeldParticipant>> held_participant;
// The call window now open, by its own id: a label outlives its window.
Slot<std::string> call_window_target;

void log_to_call_log(std::string_view text) {
  if (auto profile = profile_dir()) append_call_log(*profile, text);
}

void log_to_notify_log(std::string_view text) {
  if (auto profile = profile_dir()) append_notify_log(*profile, text);
}

Result<void> no_windows() { return fail("no window system"); }

// A closed window's label is free once Chromium reports it gone.
void close_and_wait(shell::Shell& shell, std::string_view label) {
  // Returns at once if the label is free, and after about 5 s even if it isn't; the caller isn't
  // told which.
  if (auto target = shell.window_target(label)) (void)shell.close_target(*target);
  for (int i = 0; i < kEarlierWindowChecks && shell.has_window(label); ++i)
    std::this_thread::sleep_for(kEarlierWindowCheckPause);
}

Result<void> open_incoming(App& app, const CallEvent& call, Language language) {
  if (!app.shell) return no_windows();
  shell::Shell& shell = *app.shell;
  // A second incoming call reuses the label, so the earlier window has to be gone before the new
  // one is requested.
  close_and_wait(shell, "incoming");
  const std::string url = incoming_window_url(call);
  shell::WindowRequest window;
  window.label = "incoming";
  // Keeps the part from '#' on: "page#/a" gives "#/a". The URL must contain one, because substr
  // throws when find returns npos.
  window.route = url.substr(url.find('#'));
  window.title = incoming_window_title(language);
  window.width = kIncomingWidth;
  window.height = kIncomingHeight;
  window.from_bottom_right = std::pair{kIncomingRightMargin, kIncomingBottomMargin};
  window.above = true;
  window.skip_taskbar = true;
  window.undecorated = true;
  window.fixed_size = true;
  return shell.open_window(window);
}

}  // namespace

// Created on first use and shared by the whole process, so stopping it from any command reaches
// the sound that is playing. Initialisation of the local static is thread-safe.
Ring& process_ring() {
  static const std::shared_ptr<Ring> ring = Ring::create(make_sound_player(), make_thread_timer(), log_to_call_log);
  return *ring;
}

void close_incoming_window(App& app) {
  process_ring().stop();
  if (app.shell && app.shell->has_window("incoming")) (void)app.shell->close_window("incoming");
}

// A failure ends in both logs and is not returned, so the caller can't react to it; the ring is
// left as it was.
void open_incoming_window(App& app, const CallEvent& call, Language language) {
  auto opened = open_incoming(app, call, language);
  if (opened) return;
  const std::string error = command_error_text(opened.error());
  log_to_notify_log("incoming call window not shown: " + error);
  log_to_call_log("incoming: window not shown: " + error);
}

// Does nothing without a call window. Otherwise the event goes first, so the page can leave the
// call itself while its window still exists.
void hang_up_call_window(App& app) {
  if (!app.shell) return;
  auto target = app.shell->window_target("call");
  if (!target) return;
  emit(app.events, Event::call_hangup, "null");
  // By its id: a newer call window opened meanwhile stays. On the shell's
  // own loop, which drops the task when it ends before the 4 s are up.
  app.shell->post_after(kHangUpGrace, [shell = app.shell, target = *target] { (void)shell->close_target(target); });
}

Result<void> open_call_window(App& app, const std::string& conversation, const std::string& title,
                              const std::string& kind, bool video) {
  close_incoming_window(app);
  if (app.shell && app.shell->has_window("call")) {
    (void)app.shell->bring_to_front("call");
    // The same conversation counts as success, so opening twice just raises the window. Another
    // conversation, or none recorded, gives "call_busy".
    if (app.core.call_window_conversation.get() == conversation) return {};
    return fail("call_busy");
  }
  auto opened = app.shell ? Result<void>{} : no_windows();
  if (opened) {
    const std::string url = call_window_url(conversation, title, kind, video);
    shell::WindowRequest window;
    window.label = "call";
    window.route = url.substr(url.find('#'));
    window.title = title.empty() ? std::string(kProductName) : title + " · " + std::string(kProductName);
    window.width = kCallWidth;
    window.height = kCallHeight;
    window.minimum_size = std::pair{kCallMinimumWidth, kCallMinimumHeight};
    // Goes with the CloseRequested case in on_window_event, which hangs up first and lets the
    // delayed task close the window.
    window.close_request = true;
    opened = app.shell->open_window(window);
  }
  if (!opened) {
    log_to_notify_log("call window not shown: " + command_error_text(opened.error()));
    // The page gets one fixed code; the shell's own error is kept in the log.
    return fail("call_window_failed");
  }
  // Recorded only once the window is open, so a failed attempt doesn't claim the conversation.
  app.core.call_window_conversation.set(conversation);
  // Linux can't keep a window out of screen captures: the shell logs it once.
  (void)app.shell->set_content_protection("call", true);
  return {};
}

Result<void> accept_call(App& app, const std::string& conversation, const std::string& title,
                         const std::string& kind) {
  close_incoming_window(app);
  log_to_call_log("accept: " + log_prefix(conversation));
  // A window already on this conversation is kept, and open_call_window just brings it forward.
  if (app.shell && app.shell->has_window("call") && app.core.call_window_conversation.get() != conversation) {
    log_to_call_log("accept: an earlier call window is still open, closing it");
    hang_up_call_window(app);
    for (int i = 0; i < kEarlierWindowChecks && app.shell->has_window("call"); ++i)
      std::this_thread::sleep_for(kEarlierWindowCheckPause);
    // Second attempt, closing directly, for a window that outlasted the first wait; together they
    // may block for about 10 s. If it is still there after that, open_call_window answers
    // "call_busy".
    close_and_wait(*app.shell, "call");
    app.core.call_window_conversation.set(std::nullopt);
  }
  emit_value(app.events, Event::call_accept, conversation);
  auto opened = open_call_window(app, conversation, title, kind, false);
  if (!opened) log_to_call_log("accept: call window not opened: " + opened.error().code());
  return opened;
}

void hold_call_participant(const std::string& conversation, const std::string& participant) {
  held_participant.set(HeldParticipant{conversation, participant});
}

// Compares before clearing, so a late leave for an earlier participant doesn't drop the one joined
// since.
void release_call_participant(const std::string& participant) {
  held_participant.with([&](std::optional<HeldParticipant>& held) {
    if (held && held->participant == participant) held.reset();
  });
}

void on_window_event(App& app, const shell::WindowEvent& event) {
  if (event.label != "call") return;
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::Opened) return call_window_target.set(event.target);
  // The user closed it while its page held a call: hang up first.
  if (event.kind == Kind::CloseRequested) return hang_up_call_window(app);
  // A late report of an earlier window says nothing about the one open now.
  const bool current = call_window_target.with([&](std::string& open) {
    // With "B" open, a late report for "A" is ignored. If either id is empty they can't be
    // compared, and the report counts as current.
    if (!open.empty() && !event.target.empty() && open != event.target) return false;
    open.clear();
    return true;
  });
  if (!current) return;
  app.core.call_window_conversation.set(std::nullopt);
  emit(app.events, Event::call_state, "null");
  // The page could not say goodbye (closed without a user gesture, or it
  // crashed): leave the call for it, so the others stop waiting.
  std::optional<HeldParticipant> held = held_participant.take();
  auto connection = core_connection(app.core);
  if (!held || !connection) return;
  // The request may block, so it runs off the event's thread. The thread owns its connection and
  // ids and does not touch the application, which may end before it does.
  std::thread([connection = *connection, held = std::move(*held)] {
    if (auto left = core::post_call_leave(*connection, held.conversation, held.participant); !left)
      log_to_call_log("leave after the call window went: " + command_error_text(left.error()));
  }).detach();
}

}  // namespace vor::app
