// Receiving under real crashes: the receiving program, decrypting a peer's
// messages page by page, is killed with SIGKILL at a system call picked at
// random, each time on a fresh copy of one profile, and then run again to its
// end. Whatever the kill interrupted, every message is then stored once and
// readable: none was decrypted into a state that reached the disk while the
// store that holds it did not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "base/base64.h"
#include "core/messenger/messenger.h"
#include "core/messenger/store_journal.h"
#include "core/mls_state/mls_state.h"
#include "kill_schedule.h"
#include "platform/data_protection/data_protection.h"
#include "profile/profile.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 24;

std::string body_of(int i) { return "message " + std::to_string(i) + " from the peer"; }

// Our profile (u1 on d1) in group "c" with the peer (u2 on d2), nothing
// received yet, and the peer's messages to come as the server would list them.
void write_profile_and_messages(const fs::path& profile, const fs::path& key, const fs::path& messages) {
  auto keys = platform::key_file_store(key);
  ASSERT_TRUE(keys->master_key(true));
  auto files = core::protected_secret_files(keys);
  auto ours = core::MlsState::load(profile / profile::kMlsStateFile, "u1:d1", files);
  ASSERT_TRUE(ours);
  auto info = ours->create_group("c");
  ASSERT_TRUE(info);
  auto peer = core::MlsState::load(profile.parent_path() / "peer.secret", "u2:d2", files);
  ASSERT_TRUE(peer);
  auto joined = peer->external_join("c", *info);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(ours->process_mls_message("c", joined->commit));
  ASSERT_TRUE(ours->save());

  LocalStore store{"u1:d1", 1, {}};
  auto& c = store.conversations["c"];
  c.info = ConversationInfo{};
  c.info->id = "c";
  c.info->kind = "group";
  c.info->members = {Member{"u1", "me", "Me", "member", 0, std::nullopt},
                     Member{"u2", "bob", "Bob", "member", 0, std::nullopt}};
  const std::string text = local_store_to_json(store);
  ASSERT_TRUE(profile::write_secret_file(profile / profile::kLocalStoreFile, as_bytes(text), *keys));

  std::ofstream out(messages);
  for (int i = 1; i <= kMessages; ++i) {
    const std::string payload =
        R"({"type":"text","id":"m)" + std::to_string(i) + R"(","body":")" + body_of(i) + R"(","ts":1})";
    auto sealed = peer->encrypt_application_message("c", as_bytes(payload));
    ASSERT_TRUE(sealed);
    out << i << ' ' << encode_base64(sealed->commit) << '\n';
  }
}

// What is wrong with the received messages, or "" when each is there once,
// in order and readable.
std::string fault_in(const fs::path& profile, const fs::path& key) {
  auto opened = core::open_store_files(profile, platform::key_file_store(key));
  if (!opened) return "store: " + opened.error().to_string();
  const auto& messages = opened->store.conversations.at("c").messages;
  if (messages.size() != kMessages) return std::to_string(messages.size()) + " messages stored";
  for (int i = 1; i <= kMessages; ++i) {
    const ChatMessage& m = messages[static_cast<std::size_t>(i - 1)];
    if (m.kind != "text" || m.id != "m" + std::to_string(i) || m.body != body_of(i))
      return "message " + std::to_string(i) + " is " + m.kind + " " + m.id + " \"" + m.body + "\"";
  }
  return "";
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

TEST(ReceiveKill, EveryMessageIsReadableAfterAKillAnywhereInTheReceipt) {
  const fs::path dir = fs::temp_directory_path() / ("receive-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "pristine");
  const fs::path key = dir / "master.key";
  const fs::path messages = dir / "messages.txt";
  write_profile_and_messages(dir / "pristine", key, messages);
  if (HasFatalFailure()) return;
  const fs::path profile = dir / "profile";
  const std::vector<std::string> command = {VOR_RECEIVE_WRITER, profile.string(), key.string(), messages.string()};

  KillSchedule schedule(command, {}, {"openat", "read", "write", "fdatasync", "fsync", "close", "rename", "unlink"});
  copy_folder(dir / "pristine", profile);
  ASSERT_EQ(schedule.count_calls().exit_code, 0);
  ASSERT_EQ(fault_in(profile, key), "");

  const int runs = kill_runs(12);
  int killed = 0;
  for (int run = 0; run < runs; ++run) {
    const KillPoint point = schedule.pick();
    const std::string where = schedule.describe(point);
    copy_folder(dir / "pristine", profile);
    ProgramRun outcome = schedule.run_killed_at(point);
    ASSERT_TRUE(outcome.killed || outcome.exit_code == 0) << where << ": exit " << outcome.exit_code;
    killed += outcome.killed;
    // The restart: the same program, to its end.
    ASSERT_EQ(schedule.run_to_end().exit_code, 0) << where;
    ASSERT_EQ(fault_in(profile, key), "") << where;
  }
  std::printf("%d of %d runs killed\n", killed, runs);
  EXPECT_GT(killed, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vor::testing
