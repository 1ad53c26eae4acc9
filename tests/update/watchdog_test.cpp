// The watchdog as a real process: the old program (a child of the test),
// the watchdog run from vorlith.old, and the new version in each of the ways
// it can come up or fail.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/file_io.h"
#include "platform/process/process.h"
#include "update/test_folder.h"
#include "update/update.h"
#include "update/watchdog.h"

namespace vor::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An application folder after a swap: the new stand-in as vorlith, the old
// one as vorlith.old, and new and previous licence texts.
struct SwappedFolder {
  // The members depend on this order, because app and state are built from temporary.path(). The
  // destructor body runs before any member goes, so the programs are killed while the folder
  // object still exists.
  TestFolder temporary;
  fs::path app = temporary.path() / "app";
  fs::path state = temporary.path() / "profile" / "update-state.json";

  explicit SwappedFolder(const char* new_program = STAND_IN_NEW) {
    fs::create_directories(app);
    // The state file gets its own folder beside app. The log is read from that same folder, so
    // neither is mixed up with the program files being swapped.
    fs::create_directories(state.parent_path());
    fs::copy_file(new_program, app / "vorlith");
    fs::copy_file(STAND_IN_OLD, app / "vorlith.old");
    EXPECT_TRUE(write_file(app / "LICENSES.txt", std::string_view("new licences")));
    EXPECT_TRUE(write_file(app / "LICENSES.txt.old", std::string_view("old licences")));
    behave("0.2.40", "silent");  // the previous version, once restarted
  }
  // Leaves an instruction in the application folder: behave("0.2.41", "confirm") writes "confirm"
  // to behaviour-0.2.41. Call it before guard(), which starts the programs and returns only once
  // the watchdog has ended.
  void behave(const char* version, const char* behaviour) {
    EXPECT_TRUE(write_file(app / (std::string("behaviour-") + version), std::string_view(behaviour)));
  }
  // The watchdog's exit code.
  int guard(const std::string& old_pid) {
    // The watchdog runs from vorlith.old, so log lines carry the previous version, 0.2.40, while
    // 0.2.41 is passed as the version under guard.
    auto watchdog = platform::ChildProcess::start(
        app / "vorlith.old", {"--update-guard", old_pid, "0.2.41", state.string()},
        {platform::SpawnOptions::Group::NewGroup, {}, {}});
    EXPECT_TRUE(watchdog);
    int status = 0;
    EXPECT_EQ(::waitpid(watchdog->pid(), &status, 0), watchdog->pid());
    // A watchdog killed by a signal has no exit code. The -1 can't be mistaken for a real one,
    // which lies between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const { return text_of(state.parent_path() / "update.log"); }
  // Waits until starts.log has `lines` lines.
  std::string starts(std::size_t lines) const {
    // At most 100 polls of 20 ms, about two seconds. On a timeout the text so far is returned, so
    // the caller's comparison fails and shows what was written.
    for (int i = 0; i < 100; ++i) {
      const std::string text = text_of(app / "starts.log");
      // Counting newlines rather than text means a line still being written is not taken as
      // complete.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(20ms);
    }
    return text_of(app / "starts.log");
  }
  // guard() waits for the watchdog alone, so a program that the watchdog started may still be
  // running when the test ends.
  ~SwappedFolder() { stop_started_programs(); }

  // Every stand-in still running from this folder.
  void stop_started_programs() {
    // These programs were started by the watchdog, not by the test, so there are no process
    // objects to stop them with. They are found by their executable's folder instead, which holds
    // even after vorlith.old was renamed to vorlith.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // With an error code, entries without a readable exe link, such as plain files in /proc or
      // processes that have just ended, are skipped instead of throwing.
      std::error_code error;
      const auto exe = fs::read_symlink(entry.path() / "exe", error);
      // The folder check comes before stoi: /proc/self also has an exe link, but it leads to the
      // test binary outside app, so its name is never parsed as a number.
      if (!error && exe.parent_path() == app) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }
};

pid_t ended_process() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the stdio buffers inherited from the test, which would
  // otherwise run or be flushed a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now. Unreaped, it would remain a zombie and its id would still
  // count as an existing process.
  return pid;
}

TEST(UpdateWatchdog, RefusesBadArgumentsAndTouchesNothing) {
  // Each row with an id, a version and a state path differs from a valid call only in the id.
  // 4294967296 is 2 to the power 32, which would become 0 if cut to 32 bits; the last row has a
  // good id but no state path.
  TestFolder folder;
  const auto state = (folder.path() / "update-state.json").string();
  UpdaterConfig config;
  config.layout = linux_layout();
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {""},
                                             {"-1234", "0.2.41", state},
                                             {"12a4", "0.2.41", state},
                                             {"4294967296", "0.2.41", state},
                                             {"+", "0.2.41", state},
                                             {"1234", "0.2.41"}}) {
    SCOPED_TRACE(arguments.empty() ? "none" : arguments[0]);
    EXPECT_EQ(update_watchdog(arguments, config), 2);
  }
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(UpdateWatchdog, ConfirmedNewVersion) {
  SwappedFolder folder;
  folder.behave("0.2.41", "confirm");
  // "+" before the id is accepted; the id of a process that has ended already is not waited for.
  EXPECT_EQ(folder.guard(std::to_string(ended_process()).insert(0, 1, '+')), 0);
  EXPECT_EQ(folder.starts(1), "0.2.41 marked\n");
  // Success leaves no .update-ok behind but keeps vorlith.old and the new licences. The state file
  // is not created either.
  EXPECT_FALSE(fs::exists(folder.app / ".update-ok"));
  EXPECT_TRUE(fs::exists(folder.app / "vorlith.old"));
  EXPECT_EQ(text_of(folder.app / "LICENSES.txt"), "new licences");
  EXPECT_TRUE(std::regex_search(folder.log(), std::regex(R"( 0\.2\.40 guard: 0\.2\.41 started\n$)"))) << folder.log();
  EXPECT_FALSE(fs::exists(folder.state));
}

// The name becomes the end of the test's name, as in PutsThePreviousVersionBack/exit3. The message
// is expected word for word in both the log and the saved state.
struct FailureCase {
  const char* name;
  const char* behaviour;
  std::string message;
};

class UpdateWatchdogFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateWatchdogFailure, PutsThePreviousVersionBack) {
  SwappedFolder folder;
  folder.behave("0.2.41", GetParam().behaviour);
  // Taken before the watchdog runs, as a lower bound for the failure time in the saved state.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(folder.guard(std::to_string(ended_process())), 1);
  // The previous program and licences are back, and the previous program runs again, unmarked.
  EXPECT_FALSE(fs::exists(folder.app / "vorlith.old"));
  EXPECT_EQ(**read_file(folder.app / "vorlith"), **read_file(STAND_IN_OLD));
  EXPECT_EQ(text_of(folder.app / "LICENSES.txt"), "old licences");
  // Two lines are awaited because the restarted program may write its own after the watchdog has
  // exited. The order also proves that the new version was tried first.
  EXPECT_EQ(folder.starts(2), "0.2.41 marked\n0.2.40\n");
  const std::string expected_log = " 0.2.40 guard: 0.2.41 did not start (" + GetParam().message +
                                   "); previous version put back\n";
  EXPECT_TRUE(folder.log().ends_with(expected_log)) << folder.log();
  const auto state = load_update_state(folder.state);
  // An assertion that ends the test, since the next lines dereference the value.
  ASSERT_TRUE(state.failed);
  EXPECT_EQ(state.failed->version, "0.2.41");
  EXPECT_EQ(state.failed->error, GetParam().message);
  EXPECT_GE(state.failed->at, unix_millis(before));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UpdateWatchdogFailure,
    ::testing::Values(FailureCase{"exit3", "exit3", "the new version stopped at start (exit code: 3)"},
                      FailureCase{"signal", "segv", "the new version stopped at start (signal: 11)"},
                      FailureCase{"silent", "silent", "the new version did not answer within 2 minutes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateWatchdog, NewFileThatIsNoProgram) {
  SwappedFolder folder;
  fs::remove(folder.app / "vorlith");
  ASSERT_TRUE(write_file(folder.app / "vorlith", std::string_view("not a program\n")));
  // Without the execute permission the start would fail with a permission error and never reach
  // the format check.
  fs::permissions(folder.app / "vorlith", fs::perms::owner_all);
  EXPECT_EQ(folder.guard(std::to_string(ended_process())), 1);
  EXPECT_TRUE(folder.log().ends_with(
      " guard: 0.2.41 did not start (the new version could not start: Exec format error); previous version put back\n"))
      << folder.log();
  // The new file never ran, so the only line comes from the previous version.
  EXPECT_EQ(folder.starts(1), "0.2.40\n");
}

TEST(UpdateWatchdog, OldProcessOutlivingTheWait) {
  SwappedFolder folder;
  folder.behave("0.2.41", "confirm");
  // Thirty seconds is far longer than the watchdog's wait, so the old process is still alive when
  // the new version is started.
  auto old = platform::ChildProcess::start("/bin/sleep", {"30"}, {platform::SpawnOptions::Group::NewGroup, {}, {}});
  ASSERT_TRUE(old);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(folder.guard(std::to_string(old->pid())), 0);
  // Only a lower bound is checked: the watchdog must have waited for the living process before
  // going on, yet still end with success.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  old->stop();
}

TEST(UpdateWatchdog, ARestoreThatFailsIsLogged) {
  SwappedFolder folder;
  folder.behave("0.2.41", "exit3");
  // A folder in the licence's place can't be renamed over the new file.
  fs::remove(folder.app / "LICENSES.txt.old");
  // The inner folder keeps the obstacle from being empty, so a plain remove can't clear it away
  // either.
  fs::create_directories(folder.app / "LICENSES.txt.old" / "inner");
  EXPECT_EQ(folder.guard(std::to_string(ended_process())), 1);
  EXPECT_TRUE(folder.log().ends_with("(the new version stopped at start (exit code: 3)); not put back: LICENSES.txt\n"))
      << folder.log();
  EXPECT_EQ(text_of(folder.app / "LICENSES.txt"), "new licences");
}

}  // namespace
}  // namespace vor::update
