#include "app/call_windows.h"

#include <chrono>
#include <thread>

#include "app/logs/logs.h"
#include "shell/shell.h"

namespace vor::app {
namespace {

constexpr auto kHangUpGrace = std::chrono::seconds(4);

void log_to_call_log(std::string_view text) {
  if (auto profile = profile_dir()) append_call_log(*profile, text);
}

void log_to_notify_log(std::string_view text) {
  if (auto profile = profile_dir()) append_notify_log(*profile, text);
}

Result<void> no_windows() { return fail("no window system"); }

Result<void> open_incoming(App& app, const CallEvent& call, Language language) {
  if (!app.shell) return no_windows();
  shell::Shell& shell = *app.shell;
  if (shell.has_window("incoming")) (void)shell.close_window("incoming");
  const std::string url = incoming_window_url(call);
  shell::WindowSpec spec;
  spec.label = "incoming";
  spec.route = url.substr(url.find('#'));
  spec.title = incoming_window_title(language);
  spec.width = kIncomingWidth;
  spec.height = kIncomingHeight;
  return shell.open_window(spec);
}

}  // namespace

Ring& process_ring() {
  static const std::shared_ptr<Ring> ring = Ring::create(make_sound_player(), make_thread_timer(), log_to_call_log);
  return *ring;
}

void close_incoming_window(App& app) {
  process_ring().stop();
  if (app.shell && app.shell->has_window("incoming")) (void)app.shell->close_window("incoming");
}

void open_incoming_window(App& app, const CallEvent& call, Language language) {
  auto opened = open_incoming(app, call, language);
  if (opened) return;
  const std::string error = command_error_text(opened.error());
  log_to_notify_log("incoming call window not shown: " + error);
  log_to_call_log("incoming: window not shown: " + error);
}

void hang_up_call_window(App& app) {
  if (!app.shell || !app.shell->has_window("call")) return;
  emit(app.events, Event::call_hangup, "null");
  std::thread([shell = app.shell] {
    std::this_thread::sleep_for(kHangUpGrace);
    (void)shell->close_window("call");
  }).detach();
}

}  // namespace vor::app
