#include "app/event_pump.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/admin_window.h"
#include "app/call_windows.h"
#include "app/commands.h"
#include "app/logs/logs.h"
#include "app/prefs.h"
#include "app/pump_rules/pump_rules.h"
#include "core/connection/connection.h"
#include "core/history/history.h"
#include "core/messenger/messenger.h"
#include "core/session/account.h"
#include "shell/shell.h"

namespace vor::app {
namespace {

using Clock = std::chrono::steady_clock;
using MessengerPtr = std::shared_ptr<core::Messenger>;

void log_notify(std::string_view text) {
  if (auto profile = profile_dir()) append_notify_log(*profile, text);
}

Prefs current_prefs() {
  auto path = prefs_path();
  return path ? load_prefs(*path) : default_prefs();
}

// A script's value in a window, read as a boolean or a text.
Result<bool> page_says_true(shell::Shell& shell, std::string_view expression, std::string_view expected) {
  auto value = shell.evaluate("main", expression);
  if (!value) return fail(value.error());
  return *value == expected;
}

MainWindowQueries main_window_queries(App& app) {
  shell::Shell* shell = app.shell;
  return {
      [shell] { return shell && shell->has_window("main"); },
      [shell] { return page_says_true(*shell, "document.hasFocus()", "true"); },
      [shell]() -> Result<bool> {
        auto bounds = shell->window_bounds("main");
        if (!bounds) return fail(bounds.error());
        return bounds->state == "minimized";
      },
      [shell] { return page_says_true(*shell, "document.visibilityState", "\"visible\""); },
  };
}

// What one pump keeps about the messenger it works for; a new messenger in
// the slot (sign-out, then sign-in) starts it afresh, so nothing of one
// user's rounds carries over to the next.
struct RoundState {
  MessengerPtr messenger;
  bool first_round = true;
  std::optional<Clock::time_point> last_policy_refresh;
  std::unique_ptr<core::HistoryJob> history;
};

// A JSON array of records that have an append_json form.
template <class T>
std::string json_list(const std::vector<T>& items) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ',';
    append_json(out, item);
  }
  return out + "]";
}

std::string json_of(const CallEvent& call) {
  std::string out;
  append_json(out, call);
  return out;
}

// Whether the session slot still holds the round's messenger.
bool still_current(App& app, const MessengerPtr& messenger) { return app.core.session.get() == messenger; }

void report_history_step(App& app, const MessengerPtr& messenger, const Result<HistoryStatus>& step) {
  if (!step) return log_notify("history backup: " + step.error().to_string());
  if (!still_current(app, messenger)) return;
  if (step->restored > 0) emit(app.events, Event::messenger_changed, "null");
  app.core.history_status.set(*step);
  emit_value(app.events, Event::history_status, *step);
}

// The job's steps run on a thread of their own, which reports through the
// exit gate.
std::unique_ptr<core::HistoryJob> history_job(App& app, const MessengerPtr& messenger) {
  std::weak_ptr<core::Messenger> weak = messenger;
  return std::make_unique<core::HistoryJob>(
      messenger, messenger->link(), [&app, gate = app.exit_gate, weak](const Result<HistoryStatus>& step) {
        auto pass = gate->enter();
        if (!pass) return;
        if (auto owner = weak.lock()) report_history_step(app, owner, step);
      });
}

// False once the program is leaving.
bool refresh_policies(App& app, RoundState& state, ExitGate::Pass& pass) {
  const bool due = !state.last_policy_refresh || Clock::now() - *state.last_policy_refresh >= kPolicyRefreshInterval;
  if (!due) return true;
  auto connection = core_connection(app.core);
  if (!connection) return true;
  std::optional<Result<json::Document>> session;
  std::optional<Result<std::uint64_t>> removed;
  if (!pass.step_out([&] {
        session = session::fetch_session(**connection);
        if (*session) removed = state.messenger->apply_retention(retention_days(**session));
      }))
    return false;
  if (!*session) return true;
  state.last_policy_refresh = Clock::now();
  apply_capture_protection(app, **session);
  if (*removed && **removed > 0) emit(app.events, Event::messenger_changed, "null");
  return true;
}

// A session-ending error: the round's session (and for some codes its
// connection) leave their slots. A round whose session has already left
// (signed out, or another user signed in) ends nothing.
void end_session(App& app, const MessengerPtr& messenger, const std::string& text) {
  const bool ended = app.core.session.with([&](MessengerPtr& slot) {
    if (slot != messenger) return false;
    slot.reset();
    return true;
  });
  if (!ended) return;
  hang_up_call_window(app);
  if (ends_connection(text)) {
    app.core.connection.with([&](std::shared_ptr<core::Connection>& slot) {
      if (slot && slot.get() == messenger->link().get()) slot.reset();
    });
  }
  // The administration pages belong to the session that just ended.
  close_admin_window(app);
  emit_value(app.events, Event::signed_out, text);
}

void notify_messages(App& app, const std::vector<MessageNotice>& notices) {
  if (!should_notify_messages(main_window_queries(app))) return;
  const Prefs prefs = current_prefs();
  if (!prefs.notifications || app.core.do_not_disturb.load()) return;
  for (const auto& notification : message_notifications(notices, prefs)) (void)notify_and_log(notification);
}

void handle_call_event(App& app, const CallEvent& call) {
  if (call.type == CallEvent::Type::ended) return close_incoming_window(app);
  const bool quiet = app.core.do_not_disturb.load();
  if (call.kind == "direct" && !quiet) process_ring().start();
  const Language language = language_of(current_prefs());
  if (!quiet) (void)notifications::show(incoming_call_notification(call, language));
  open_incoming_window(app, call, language);
}

// One round on the state's messenger; false once the program is leaving.
// The messenger's own work (its store, its requests) runs without the exit
// gate's pass, since it may wait a long poll. A session-ending error empties
// the slot, which the loop finds next.
bool run_round(App& app, RoundState& state, ExitGate::Pass& pass) {
  const MessengerPtr& messenger = state.messenger;
  std::optional<Result<std::uint64_t>> purged;
  if (!pass.step_out([&] { purged = messenger->purge_expired_messages(); })) return false;
  if (*purged && **purged > 0) emit(app.events, Event::messenger_changed, "null");
  if (!refresh_policies(app, state, pass)) return false;

  std::optional<Result<bool>> changed;
  if (!pass.step_out([&] { changed = messenger->sync_conversations(!state.first_round); })) return false;
  if (!*changed) {
    const std::string text = command_error_text(changed->error());
    if (ends_session(text)) {
      end_session(app, messenger, text);
      return true;
    }
    emit_value(app.events, Event::connection, text);
    return pass.step_out([] { std::this_thread::sleep_for(kSyncRetryPause); });
  }
  // Signed out (or in again) while the round ran: what it brought was the
  // last user's.
  if (!still_current(app, messenger)) return true;

  std::vector<MessageNotice> notices = messenger->take_notifications();
  if (!state.first_round && !notices.empty()) {
    notify_messages(app, notices);
    emit(app.events, Event::incoming, json_list(notices));
  }
  for (const CallEvent& call : messenger->take_call_events()) {
    handle_call_event(app, call);
    emit(app.events, Event::call_event, json_of(call));
  }
  if (**changed || state.first_round) emit(app.events, Event::messenger_changed, "null");
  emit_value(app.events, Event::connection, std::string("online"));
  if (!state.history) state.history = history_job(app, messenger);
  state.history->after_good_sync_round();
  state.first_round = false;
  return true;
}

// Clears the running flag when the slot is empty, under the slot's lock, so
// start_event_pump never sees a pump that is about to end.
bool stop_when_signed_out(App& app) {
  return app.core.session.with([&](MessengerPtr& slot) {
    if (slot) return false;
    app.core.event_pump_running.store(false);
    return true;
  });
}

// Holds the exit gate's pass but while the round's messenger works; a pump
// that finds the gate closed ends without touching the App again.
void pump(App& app, const std::shared_ptr<ExitGate>& gate) {
  auto pass = gate->enter();
  if (!pass) return;
  RoundState state;
  for (;;) {
    MessengerPtr messenger = app.core.session.get();
    if (!messenger) {
      // Waits for a history step under way: nothing of this pump may run
      // once the flag is clear.
      if (!pass->step_out([&] { state = RoundState{}; })) return;
      if (stop_when_signed_out(app)) return;
      continue;
    }
    if (messenger != state.messenger) {
      if (!pass->step_out([&] { state = RoundState{}; })) return;
      state.messenger = std::move(messenger);
    }
    if (!run_round(app, state, *pass)) return;
  }
}

}  // namespace

void start_event_pump(App& app) {
  app.core.session.with([&](MessengerPtr&) {
    if (app.core.event_pump_running.exchange(true)) return;
    std::thread([&app, gate = app.exit_gate] { pump(app, gate); }).detach();
  });
}

Result<void> notify_and_log(const notifications::Notification& notification) {
  auto shown = notifications::show(notification);
  log_notify(shown ? std::string("shown") : "not shown: " + command_error_text(shown.error()));
  return shown;
}

void apply_capture_protection(App& app, const json::Document& session) {
  if (!app.shell || !app.shell->has_window("main")) return;
  bool protect = true;
  if (session.is_object()) {
    const auto policies = session.find("policies");
    if (policies != session.end() && policies->is_object()) {
      const auto value = policies->find("screen_capture_protection");
      protect = !(value != policies->end() && value->is_boolean() && !value->get<bool>());
    }
  }
  (void)app.shell->set_content_protection("main", protect);
}

void register_notify_commands(Dispatcher& dispatcher) {
  dispatcher.handle("notify", [](CommandContext& call) -> Result<Answer> {
    auto shown = notify_and_log({call.args.text("title"), call.args.text("body"), call.args.boolean("sound")});
    if (!shown) return fail(std::move(shown.error()));
    return Answer::null();
  });
}

}  // namespace vor::app
