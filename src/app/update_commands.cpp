// The updater's commands and its scheduler: the application's side of the
// updater (its connection, profile folder, events, the gate shared with
// file transfers and the exit) given to src/update through one host.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/commands.h"
#include "app/core.h"
#include "app/dispatcher.h"
#include "base/clock.h"
#include "core/connection/connection.h"
#include "shell/shell.h"
#include "update/update.h"

namespace vor::app {
namespace {

// How long the shell has to end Chromium before the process ends anyway.
constexpr auto kExitGrace = std::chrono::seconds(10);

// Touches the App only under a pass of the exit gate: the scheduler's thread
// outlives it, and a check or installation still under way when the program
// leaves then finds no connection and sends nothing.
class AppUpdaterHost : public update::UpdaterHost {
 public:
  explicit AppUpdaterHost(App app) : app_(app) {}

  Result<std::shared_ptr<session::SessionLink>> connection() override {
    auto pass = app_.exit_gate->enter();
    if (!pass) return fail("not_connected");
    auto connection = core_connection(app_.core);
    if (!connection) return std::unexpected(connection.error());
    return std::shared_ptr<session::SessionLink>(*connection);
  }
  Result<std::filesystem::path> profile_folder() override { return profile_dir(); }
  void send_update_event(const UpdateStatus& status) override {
    if (auto pass = app_.exit_gate->enter()) emit_value(app_.events, Event::update, status);
  }
  Result<void> begin_install() override {
    auto pass = app_.exit_gate->enter();
    if (!pass) return fail("update_busy");
    return app::begin_install(app_.core);
  }
  void end_install() override {
    if (auto pass = app_.exit_gate->enter()) app::end_install(app_.core);
  }
  std::uint64_t transfers_running() override {
    auto pass = app_.exit_gate->enter();
    return pass ? app_.core.transfers_running.load() : 0;
  }
  void request_exit() override {
    auto pass = app_.exit_gate->enter();
    if (!pass) return;  // already leaving
    // The shell ends Chromium, which frees the profile's browser folder for the new version.
    if (app_.shell) app_.shell->quit();
    std::thread([] {
      std::this_thread::sleep_for(kExitGrace);
      ::_exit(0);
    }).detach();
    if (!app_.shell) ::_exit(0);
  }
  pid_t own_pid() override { return ::getpid(); }
  Result<std::filesystem::path> app_folder() override { return update::app_folder(); }

 private:
  App app_;
};

}  // namespace

void start_update_scheduler(App& app) {
  if (!app.core.updater->supported() || app.core.update_scheduler_started.exchange(true)) return;
  std::thread([app, updater = app.core.updater] {
    AppUpdaterHost host(app);
    update::SchedulerClock clock;
    clock.wall_millis = unix_millis_now;
    clock.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    update::UpdateScheduler(*updater, host, std::move(clock)).run([&app] { return app.exit_gate->is_open(); });
  }).detach();
}

void register_update_commands(Dispatcher& d) {
  d.handle_async("update_check", [](CommandContext& call) -> Result<BlockingWork> {
    return [app = call.app]() -> Result<Answer> {
      AppUpdaterHost host(app);
      auto status = app.core.updater->check(host);
      if (!status) return std::unexpected(status.error());
      return Answer::of(*status);
    };
  });
  d.handle_async("update_install", [](CommandContext& call) -> Result<BlockingWork> {
    return [app = call.app]() -> Result<Answer> {
      AppUpdaterHost host(app);
      if (auto installed = app.core.updater->install(host); !installed) return std::unexpected(installed.error());
      return Answer::null();
    };
  });
}

}  // namespace vor::app
