// The program's start: the updater's watchdog mode, or the application.
//
// The application starts in this order: the release key is checked, the
// single-instance decision is made (a later start hands over its arguments
// and ends), the shared state, the event sink and the dispatcher with every
// command's handler are made, the launch settings are built on a thread with
// an 8 MiB stack, Chromium starts with the main window, the setup work runs
// on the first turn of the main loop, and the main loop runs until Chromium
// ends. Each fatal step prints "error while running Vorlith: ..." (or its own
// text) on stderr and ends with status 101.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vor::shell {
class Shell;
}

namespace vor::app {

inline constexpr int kFatalExitStatus = 101;

// What a test build adds to the start (the program itself sets none):
// flags for Chromium, and the shell once it runs, before its main loop; what
// shell_started gives back is dropped before the shell goes.
struct StartupHook {
  std::vector<std::string> chromium_flags;
  std::function<std::shared_ptr<void>(shell::Shell&)> shell_started;
};

// The process's exit status for its arguments (program path first).
int binary_main(std::span<const std::string> argv, const StartupHook& hook = {});

// The arguments after "--update-guard".
std::vector<std::string> guard_arguments(std::span<const std::string> argv);

}  // namespace vor::app
