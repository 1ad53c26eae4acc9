// Chromium's life under the shell: the quit signal, a browser that dies,
// a binary that is no browser. Nothing of the browser may outlive the shell.
#include <csignal>
#include <fstream>

#include "shell_fixture.h"

namespace vor::testing {
namespace {

// As main() does, before any thread exists.
const bool quit_signals_blocked = (shell::block_quit_signals(), true);

// Processes whose command line mentions `text`.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

pid_t browser_of(const std::filesystem::path& webview) {
  for (pid_t pid : processes_with("--user-data-dir=" + webview.string())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("--remote-debugging-pipe") != std::string::npos && cmdline.find("--type=") == std::string::npos)
      return pid;
  }
  return -1;
}

class ShellProcess : public ShellFixture {
 protected:
  // The loop's end, as run() reported it.
  std::string finish() {
    loop_.join();
    std::string result = run_result_ ? "ok" : run_result_.error().to_string();
    shell_.reset();
    return result;
  }
  void expect_nothing_left() {
    for (int i = 0; i < 50 && !processes_with(root_.string()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(processes_with(root_.string()).empty());
  }
};

TEST_F(ShellProcess, QuitSignalClosesTheBrowserAndLeavesNothing) {
  ASSERT_TRUE(quit_signals_blocked);
  ASSERT_GT(browser_of(root_ / "webview"), 0);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(finish(), "ok");
  expect_nothing_left();
}

TEST_F(ShellProcess, ABrowserThatDiesIsReportedWithItsStatus) {
  pid_t browser = browser_of(root_ / "webview");
  ASSERT_GT(browser, 0);
  ::kill(browser, SIGKILL);
  EXPECT_EQ(finish(), "Chromium exited (status 137)");
  expect_nothing_left();
}

TEST(ShellStart, ABinaryThatIsNoBrowserEndsWithItsStatus) {
  XDisplay display;
  char pattern[] = "/tmp/vor-shell-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  EchoHandler handler;
  shell::LaunchOptions options;
  options.chromium = "/bin/false";
  options.webview_dir = std::filesystem::path(pattern) / "webview";
  options.log_dir = std::filesystem::path(pattern) / "logs";
  auto started = shell::Shell::start(options, {&handler, {}, {}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "Chromium exited (status 1)");
  std::filesystem::remove_all(pattern);
}

// A window launcher hands its window to the browser and ends; on a busy
// machine that end comes seconds after the window. One that lingers holds
// up neither the page nor the shell's end and goes with the browser; one
// that fails leaves no main window, which ends the program with its status.
TEST(ShellStart, AWindowLauncherHoldsUpNothingAndAFailedOneEndsTheStart) {
  XDisplay display({.window_manager = true});
  auto chromium = shell::find_chromium();
  ASSERT_TRUE(chromium) << chromium.error().to_string();
  struct Case {
    const char* what;
    std::string after_browser;  // what the launcher runs once it is not the browser
    bool page;
    std::string result;
  };
  const Case cases[] = {
      {"lingering", chromium->string() + " \"$@\" || exit $?\nsleep 120\n", true, "ok"},
      {"failing", "exit 3\n", false, "opening the main window failed: Chromium status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char pattern[] = "/tmp/vor-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern, wrapper = root / "browser";
    std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *\" --remote-debugging-pipe \"*) exec " << chromium->string()
                           << " \"$@\";; esac\n" << c.after_browser;
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    EchoHandler handler;
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    shell::LaunchOptions options;
    options.chromium = wrapper;
    options.webview_dir = root / "webview";
    options.log_dir = root / "logs";
    auto started = shell::Shell::start(options, {&handler, [&](const shell::WindowEvent& e) {
                                                  std::lock_guard lock(mutex);
                                                  opened |= e.kind == shell::WindowEvent::Kind::Opened;
                                                  changed.notify_all();
                                                }, {}});
    ASSERT_TRUE(started) << started.error().to_string();
    Result<void> ran;
    std::thread loop([&] { ran = (*started)->run(); });
    if (c.page) {
      {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return opened; }));
      }
      auto binding = (*started)->evaluate("main", "typeof vorlithPost");
      EXPECT_EQ(binding ? *binding : binding.error().to_string(), "\"function\"");
      // The launcher of that window is still there.
      EXPECT_FALSE(processes_with(wrapper.string()).empty());
      (*started)->quit();
    }
    loop.join();
    EXPECT_EQ(ran ? "ok" : ran.error().to_string(), c.result);
    started->reset();
    for (int i = 0; i < 50 && !processes_with(root.string()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(processes_with(root.string()).empty());
    EXPECT_FALSE(opened && !c.page);
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace vor::testing
