// A running shell for window tests: a private X display with a window
// manager, fresh web-view and log folders, the real embedded page, and a
// command handler that answers every call with what it received (or the
// test's own handler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "shell/shell.h"
#include "x_display.h"

namespace vor::testing {

// Answers `avatar` and `file_preview` with the argument text as bytes,
// raw bodies with {size, name}, `messages` {count} with that many strings
// ("entry 0", ...), and everything else with {cmd, window, args}.
class EchoHandler : public shell::CommandHandler {
 public:
  void handle(shell::CommandCall call, shell::ReplyFn reply) override;
  std::vector<shell::CommandCall> calls() const;
  int count(std::string_view command) const;

 private:
  mutable std::mutex mutex_;
  std::vector<shell::CommandCall> calls_;
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Who answers the page's calls: `commands_`, unless a test brings its own.
  virtual shell::CommandHandler& command_handler() { return *commands_; }

  // Waits until the labelled window's page has loaded and installs the test
  // caller `__call(cmd, args)` → {ok, v} next to the page's own receiver.
  void wait_for_page(const std::string& label);
  // evaluate() that fails the test on error; gives the parsed value.
  json::Document eval(const std::string& label, const std::string& expression);
  // A command sent through the window's binding as the page would.
  json::Document call(const std::string& label, const std::string& cmd, const std::string& args_json = "null");
  void open(const shell::WindowRequest& request);
  std::vector<std::string> events_seen() const;
  // Waits for `check` to hold, looking every 100 ms, up to `limit`.
  template <class Check>
  static bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return check();
  }
  // Ends the shell as a quit does and waits for it (Chromium has written
  // its profile by then).
  void quit_and_wait();

  // Set before ShellFixture::SetUp: who answers commands and the admin
  // origin (404 when unset), and who else hears of window events.
  shell::CommandHandler* commands_ = &handler_;
  shell::WebRequestHandler admin_requests_;
  std::function<void(const shell::WindowEvent&)> also_on_window_event_;

  std::filesystem::path root_;
  std::unique_ptr<XDisplay> display_;
  EchoHandler handler_;
  std::unique_ptr<shell::Shell> shell_;
  std::thread loop_;
  Result<void> run_result_;
  mutable std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::vector<std::string> window_events_;  // "opened main", "closed call", "close-requested call"
};

}  // namespace vor::testing
