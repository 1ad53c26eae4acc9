// The real program: its two modes, the single-instance hand-over, the desktop
// registration and a clean end on SIGTERM, under a private X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "command_driver.h"
#include "x_display.h"

extern char** environ;

namespace vor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program with the test's folders; its output goes to a file.
pid_t start_program(const std::vector<std::string>& arguments, const fs::path& output) {
  std::vector<std::string> argv = {VOR_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Startup, TheWatchdogModeTouchesNothingElse) {
  test::TemporaryUserFolders folders;
  const fs::path output = folders.root() / "out";
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--update-guard"}, {"--update-guard", "1", "x"}}) {
    EXPECT_EQ(wait_exit(start_program(arguments, output), 10s), 2);
  }
  EXPECT_TRUE(fs::is_empty(folders.data()));
  EXPECT_TRUE(fs::is_empty(folders.config()));
  EXPECT_TRUE(fs::is_empty(folders.runtime()));
}

TEST(Startup, ALaterStartHandsOverAndTheFirstEndsCleanly) {
  test::TemporaryUserFolders folders;
  testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const fs::path socket = folders.runtime() / "com.vorlith.app" / "instance.sock";
  const pid_t first = start_program({}, output);
  ASSERT_TRUE(wait_for_file(socket, 30s)) << read_text(output);
  ASSERT_TRUE(wait_for_file(folders.data() / "com.vorlith.app" / "notification-icon.png", 30s)) << read_text(output);

  // The setup work: the desktop entry for vorlith:// links, the icon.
  const std::string entry = read_text(folders.data() / "applications" / "com.vorlith.app.desktop");
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(VOR_PROGRAM).string() + "\" %u\n"), std::string::npos);

  // A later start, with a link and with "--update-guard" later in the list,
  // hands over and ends at once; the watchdog mode still runs beside it.
  EXPECT_EQ(wait_exit(start_program({"vorlith://enroll/vre1.abc"}, output), 10s), 0);
  EXPECT_EQ(wait_exit(start_program({"x", "--update-guard"}, output), 10s), 0);
  EXPECT_EQ(wait_exit(start_program({"--update-guard"}, output), 10s), 2);

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 10s), 0) << read_text(output);
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace vor::app
