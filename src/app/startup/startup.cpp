#include "app/startup/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/admin_window.h"
#include "app/call_windows.h"
#include "app/commands.h"
#include "app/core.h"
#include "app/deep_link.h"
#include "app/dispatcher.h"
#include "app/key_prompt.h"
#include "app/prefs.h"
#include "app/shell_channel.h"
#include "platform/desktop_entry/desktop_entry.h"
#include "platform/single_instance/single_instance.h"
#include "platform/user_folders/user_folders.h"
#include "shell/shell.h"
#include "update/update.h"

namespace vor::app {
namespace {

constexpr std::string_view kUpdateGuard = "--update-guard";
constexpr std::size_t kContextStackBytes = 8u << 20;

[[noreturn]] void stop(std::string_view text, const std::optional<Error>& cause = std::nullopt) {
  const std::string line = std::string(text) + (cause ? ": " + cause->to_string() : "") + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

// Later starts arrive on the single-instance thread, possibly before the
// main loop exists; they wait here until it does.
class SecondLaunches {
 public:
  void arrive(platform::SecondLaunch launch) {
    std::lock_guard lock(mutex_);
    if (shell_) {
      post(std::move(launch));
    } else {
      waiting_.push_back(std::move(launch));
    }
  }
  void attach(App& app, shell::Shell& shell) {
    std::lock_guard lock(mutex_);
    app_ = &app;
    shell_ = &shell;
    for (auto& launch : waiting_) post(std::move(launch));
    waiting_.clear();
  }

 private:
  // On the main loop: the link, if the start carried one, then the main window raised.
  void post(platform::SecondLaunch launch) {
    shell_->post([app = app_, shell = shell_, argv = std::move(launch.argv)] {
      if (auto link = deep_link_argument(argv)) handle_enroll_link(*app, std::span(&*link, 1));
      if (shell->has_window("main")) (void)shell->bring_to_front("main");
    });
  }

  std::mutex mutex_;
  App* app_ = nullptr;
  shell::Shell* shell_ = nullptr;
  std::vector<platform::SecondLaunch> waiting_;
};

// The launch settings: where Chromium keeps its profile and log, and the
// main window. Built on a thread of its own, as the page's context is.
Result<shell::LaunchOptions> context_thread_body() {
  auto webview = platform::webview_dir();
  if (!webview) return fail(webview.error());
  auto data = platform::app_data_dir();
  if (!data) return fail(data.error());
  shell::LaunchOptions options;
  options.webview_dir = *webview;
  options.log_dir = *data;
  // Built after the single-instance decision, which this run won.
  options.holds_instance_lock = true;
  options.main_title = std::string(kProductName);
  return options;
}

Result<shell::LaunchOptions> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<shell::LaunchOptions>> result;
    bool panicked = false;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* job = static_cast<Job*>(argument);
        try {
          job->result = context_thread_body();
        } catch (...) {
          job->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::fputs("the application context panicked during creation\n", stderr);
    std::_Exit(kFatalExitStatus);
  }
  return std::move(*job.result);
}

// The first turn of the main loop.
void setup_hook(App& app, std::span<const std::string> argv) {
  std::error_code ignored;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (auto registered = platform::register_url_scheme(executable); !registered) {
    std::fputs(("vorlith:// not registered: " + registered.error().to_string() + "\n").c_str(), stderr);
  }
  if (auto prefs = prefs_path()) {
    if (auto applied = platform::apply_start_at_login(load_prefs(*prefs).start_at_login, executable); !applied)
      std::fputs(("autostart entry: " + applied.error().to_string() + "\n").c_str(), stderr);
  }
  if (auto link = deep_link_argument(argv)) handle_enroll_link(app, std::span(&*link, 1));
  std::thread(update::cleanup_update_leftovers).detach();
}

std::string current_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

int run_app(std::span<const std::string> argv, const StartupHook& hook) {
  // Before any thread starts, so that only the shell's signal thread takes them.
  shell::block_quit_signals();
  // A write past the file size limit then fails like one to a full disk, and
  // is reported where it happened, instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // Only this process may confirm an update: nothing it starts inherits the request.
  update::claim_update_marker_request();
  if (auto key = update::load_release_key(); !key) stop("embedded release key", key.error());

  SecondLaunches second_launches;
  auto runtime = platform::app_runtime_dir();
  if (!runtime) stop("error while running Vorlith", runtime.error());
  auto instance = platform::claim_single_instance(
      *runtime, {std::vector<std::string>(argv.begin(), argv.end()), current_folder()},
      [&second_launches](platform::SecondLaunch launch) { second_launches.arrive(std::move(launch)); });
  if (!instance) {
    std::fputs(("error while running Vorlith: " + instance.error().to_string() + "\n").c_str(), stderr);
    return 1;
  }
  if (!instance->server) return 0;  // the running program has the arguments now

  Core core;
  KeyDialog key_dialog;
  ShellEventSink events;
  Dispatcher dispatcher(App{core, key_dialog, events});
  register_all_commands(dispatcher);
  DispatchingHandler commands(dispatcher);

  auto options = build_context_on_large_stack();
  if (!options) stop("error while running Vorlith", options.error());
  options->extra_flags.insert(options->extra_flags.end(), hook.chromium_flags.begin(), hook.chromium_flags.end());

  shell::ShellHooks hooks;
  hooks.commands = &commands;
  hooks.window_event = [&dispatcher](const shell::WindowEvent& event) { on_window_event(dispatcher.app(), event); };
  auto admin_requests = std::make_unique<AdminRequests>(dispatcher.app());
  hooks.admin_requests = [admin = admin_requests.get()](shell::WebRequest request, shell::WebRespondFn respond) {
    admin->handle(std::move(request), std::move(respond));
  };
  auto shell = shell::Shell::start(std::move(*options), std::move(hooks));
  if (!shell) stop("error while running Vorlith", shell.error());
  dispatcher.app().shell = shell->get();
  events.attach(shell->get());
  second_launches.attach(dispatcher.app(), **shell);
  (*shell)->post([&dispatcher, argv] { setup_hook(dispatcher.app(), argv); });
  const std::shared_ptr<void> attached = hook.shell_started ? hook.shell_started(**shell) : nullptr;

  if (auto ran = (*shell)->run(); !ran) stop("error while running Vorlith", ran.error());
  // What still runs ends before the objects above go: a ceremony has no one
  // left to type its PIN; background threads, which may be in a long poll,
  // are shut out at the exit gate; requests of the administration window
  // and commands under way answer through the shell, so they end first.
  cancel_key_ceremony(key_dialog);
  dispatcher.app().exit_gate->close();
  admin_requests.reset();
  dispatcher.finish();
  return 0;
}

}  // namespace

std::vector<std::string> guard_arguments(std::span<const std::string> argv) {
  if (argv.size() <= 2) return {};
  return std::vector<std::string>(argv.begin() + 2, argv.end());
}

int binary_main(std::span<const std::string> argv, const StartupHook& hook) {
  if (argv.size() > 1 && argv[1] == kUpdateGuard) return update::update_watchdog(guard_arguments(argv));
  return run_app(argv, hook);
}

}  // namespace vor::app
