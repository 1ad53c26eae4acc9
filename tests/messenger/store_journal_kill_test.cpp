// The store's journal under real crashes: the writer program, saving step
// after step (appends, changes in place, folds when the journal is full, on a
// removal and on request), is killed with SIGKILL at a system call picked at
// random, again and again on one profile. After every kill the profile opens
// with every step whose save had returned, exactly as it was, and nothing is
// moved aside as damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "core/messenger/store_journal.h"
#include "journal_steps.h"
#include "kill_schedule.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using core::open_store_files;

constexpr int kStepsPerRun = 40;

std::uint64_t last_acknowledged(const std::string& output) {
  std::uint64_t last = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) last = std::stoull(line);
  return last;
}

bool anything_moved_aside(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) return true;
  return false;
}

// Where two stores part, for a failure message (the stores are large).
std::string first_difference(const LocalStore& got, const LocalStore& wanted) {
  if (got.owner != wanted.owner || got.version != wanted.version) return "owner or version";
  for (const auto& [id, c] : wanted.conversations) {
    auto it = got.conversations.find(id);
    if (it == got.conversations.end()) return "conversation " + id + " missing";
    const auto& g = it->second;
    if (g.messages.size() != c.messages.size())
      return "conversation " + id + ": " + std::to_string(g.messages.size()) + " messages, not " +
             std::to_string(c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      if (!(g.messages[i] == c.messages[i])) return "conversation " + id + ": message " + std::to_string(i);
    if (!(g == c)) return "conversation " + id + ": its record";
  }
  return got.conversations.size() == wanted.conversations.size() ? "none" : "conversations left over";
}

TEST(StoreJournalKill, EverySaveThatReturnedSurvivesASigkill) {
  const fs::path dir = fs::temp_directory_path() / ("journal-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "profile");
  const fs::path key = dir / "master.key";
  auto keys = platform::key_file_store(key);
  ASSERT_TRUE(keys->master_key(true));

  KillSchedule schedule({VOR_JOURNAL_WRITER, (dir / "profile").string(), key.string(), std::to_string(kStepsPerRun)},
                        {}, {"openat", "read", "write", "fdatasync", "fsync", "fchmod", "close", "rename", "unlink"});
  ProgramRun whole = schedule.count_calls();
  ASSERT_EQ(whole.exit_code, 0);
  ASSERT_EQ(last_acknowledged(whole.output), static_cast<std::uint64_t>(kStepsPerRun));

  const int runs = kill_runs(12);
  int killed = 0;
  for (int run = 0; run < runs; ++run) {
    const KillPoint point = schedule.pick();
    const std::string where = schedule.describe(point);
    const std::uint64_t before = steps_in(open_store_files(dir / "profile", keys)->store);
    ProgramRun outcome = schedule.run_killed_at(point);
    ASSERT_TRUE(outcome.killed || outcome.exit_code == 0) << where << ": exit " << outcome.exit_code;
    killed += outcome.killed;
    const std::uint64_t acknowledged = std::max(before, last_acknowledged(outcome.output));

    auto opened = open_store_files(dir / "profile", keys);
    ASSERT_TRUE(opened) << where << ": " << opened.error().to_string();
    const std::uint64_t held = steps_in(opened->store);
    // The step being saved at the kill may have reached the disk whole.
    ASSERT_TRUE(held == acknowledged || held == acknowledged + 1)
        << where << ": " << held << " steps held, " << acknowledged << " acknowledged";
    const LocalStore expected = store_after(held);
    ASSERT_TRUE(opened->store == expected) << where << ": " << first_difference(opened->store, expected);
    ASSERT_FALSE(anything_moved_aside(dir / "profile")) << where;
  }
  std::printf("%d of %d runs killed\n", killed, runs);
  EXPECT_GT(killed, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vor::testing
