// History backups between devices of one user through the test server,
// with the software security key's PRF output unlocking the key.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "core/history/history.h"
#include "identity/authenticator/soft_authenticator.h"
#include "peers.h"

namespace vor::core {
namespace {

using testing::Peer;
using testing::TestServer;
using testing::TunnelTestServer;
using testing::value_or_throw;

// Tunnel slots: Alice, Bob, and the new device of the test.
constexpr std::size_t kAliceSlot = 0, kBobSlot = 1, kNewDeviceSlot = 2;

class HistoryTest : public ::testing::Test {
 protected:
  // One server for the suite; every test has users of its own.
  static void SetUpTestSuite() {
    world_ = new TunnelTestServer(3);
    server_ = &world_->server();
  }
  static void TearDownTestSuite() { delete world_; }
  void SetUp() override {
    key_ = authenticator::memory_soft_authenticator();
    alice_ = testing::key_signed_in_peer(*world_, kAliceSlot, "alice", *key_);
    testing::open_peer_messenger(alice_);
    bob_ = testing::signed_in_peer(*world_, kBobSlot, "bob");
    conversation_ = testing::direct_conversation(alice_, bob_);
    for (const char* body : {"first", "second"}) value_or_throw(alice_.messenger->send_text_message(conversation_, body, std::nullopt));
    value_or_throw(bob_.messenger->sync_conversations(false));
    value_or_throw(bob_.messenger->send_text_message(conversation_, "reply", std::nullopt));
    value_or_throw(alice_.messenger->send_text_message(conversation_, "ephemeral", 3600u));
    value_or_throw(alice_.messenger->sync_conversations(false));
  }

  // Alice's new device, signed in with the same key, its store still empty.
  Peer new_alice_device() {
    Peer peer = testing::new_device(*world_, kNewDeviceSlot, alice_.user_id());
    testing::sign_in_with_key(peer, *key_);
    testing::open_peer_messenger(peer);
    return peer;
  }

  nlohmann::json stored_history() const { return server_->control("GET", "/history/" + alice_.user_id()); }
  std::size_t backup_uploads() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["method"] == "PUT" && r["path"] == "/v1/me/history/backup";
    return n;
  }
  static std::vector<std::string> bodies(const Peer& peer, const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& m : peer.messenger->conversation_message_list(conversation))
      if (m.kind == "text") out.push_back(m.body);
    return out;
  }

  static TunnelTestServer* world_;
  static const TestServer* server_;
  std::unique_ptr<authenticator::SoftAuthenticator> key_;
  Peer alice_, bob_;
  std::string conversation_;
};
TunnelTestServer* HistoryTest::world_ = nullptr;
const TestServer* HistoryTest::server_ = nullptr;

TEST_F(HistoryTest, BackupMadeOnOneDeviceIsRestoredOnANewProfile) {
  HistoryMemo memo;
  auto first = sync_history(*alice_.messenger, *alice_.link, memo);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (HistoryStatus{"ok", 0, true}));
  auto stored = stored_history();
  const std::string key_id = stored["key_id"];
  EXPECT_EQ(key_id.size(), 32u);
  ASSERT_EQ(stored["wraps"].size(), 1u);
  EXPECT_EQ(stored["wraps"].begin().key(), alice_.link->prf_slot()->credential_id);
  EXPECT_EQ(stored["backup_key_id"], key_id);
  ASSERT_TRUE(load_history_key(alice_.profile(), *alice_.keys));
  // The plaintext never reaches the server: searched in the blob's bytes,
  // where its Base64 text would show it at one alignment in three.
  const Bytes blob = *decode_base64(stored["blob"].get<std::string>());
  EXPECT_GT(blob.size(), 32u);
  const std::string blob_bytes(blob.begin(), blob.end());
  for (const char* body : {"first", "second", "reply"}) EXPECT_EQ(blob_bytes.find(body), std::string::npos) << body;

  // Nothing changed: the next steps fetch the own backup once and upload nothing.
  const auto uploads = backup_uploads();
  for (int i = 0; i < 2; ++i) {
    auto again = sync_history(*alice_.messenger, *alice_.link, memo);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->restored, 0u);
  }
  EXPECT_EQ(backup_uploads(), uploads);

  // A new profile with the same key: the key is unwrapped and the backup restored.
  Peer fresh = new_alice_device();
  value_or_throw(fresh.messenger->sync_conversations(false));
  HistoryMemo fresh_memo;
  auto restored = sync_history(*fresh.messenger, *fresh.link, fresh_memo);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->state, "ok");
  EXPECT_GT(restored->restored, 0u);
  EXPECT_EQ(load_history_key(fresh.profile(), *fresh.keys)->id, key_id);
  const std::vector<std::string> expected = {"first", "second", "reply"};  // not the expiring one
  EXPECT_EQ(bodies(fresh, conversation_), expected);
  EXPECT_EQ(stored_history()["wraps"].size(), 1u);  // the same credential: no second wrap
}

TEST_F(HistoryTest, TheBackupBringsBackWhatADamagedStoreLost) {
  HistoryMemo memo;
  ASSERT_TRUE(sync_history(*alice_.messenger, *alice_.link, memo));

  // The store is damaged: it is moved aside and the messages come back from
  // the server, but her group has moved past them and can't open them again.
  alice_.messenger->close();
  alice_.messenger.reset();
  {
    std::ofstream out(alice_.profile() / profile::kLocalStoreFile, std::ios::binary | std::ios::trunc);
    out << "not what was written";
  }
  ::testing::internal::CaptureStderr();
  testing::open_peer_messenger(alice_);
  value_or_throw(alice_.messenger->sync_conversations(false));
  ::testing::internal::GetCapturedStderr();
  std::vector<std::string> kinds;
  for (const auto& m : alice_.messenger->conversation_message_list(conversation_)) kinds.push_back(m.kind);
  ASSERT_FALSE(kinds.empty());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "undecryptable"), kinds.end());

  // A new sign-in's first step puts the backup's copies in their places.
  HistoryMemo after_restart;
  auto restored = sync_history(*alice_.messenger, *alice_.link, after_restart);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(bodies(alice_, conversation_), (std::vector<std::string>{"first", "second", "reply"}));
  for (const auto& m : alice_.messenger->conversation_message_list(conversation_))
    EXPECT_NE(m.kind, "undecryptable") << m.id;
}

TEST_F(HistoryTest, AKeyThatDoesNotOpenTheWrapLeavesTheDeviceLocked) {
  HistoryMemo memo;
  ASSERT_TRUE(sync_history(*alice_.messenger, *alice_.link, memo));
  const auto before = stored_history();

  const std::string credential = alice_.link->prf_slot()->credential_id;
  struct Case {
    const char* name;
    std::string credential;
    Bytes output;
  };
  const Case cases[] = {
      {"the same credential with another PRF output", credential, Bytes(32, 0x55)},
      {"a credential without a wrap", "another-credential", Bytes(32, 0x55)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer fresh = new_alice_device();
    value_or_throw(fresh.messenger->sync_conversations(false));
    fresh.link->set_prf_slot(c.credential, SecretBytes(c.output));
    HistoryMemo fresh_memo;
    auto step = sync_history(*fresh.messenger, *fresh.link, fresh_memo);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_EQ(*step, (HistoryStatus{"locked", 0, true}));
    EXPECT_FALSE(load_history_key(fresh.profile(), *fresh.keys));
    EXPECT_EQ(stored_history(), before);
  }
}

TEST_F(HistoryTest, DamagedBlobIsRefusedAndNothingIsLost) {
  HistoryMemo memo;
  ASSERT_TRUE(sync_history(*alice_.messenger, *alice_.link, memo));
  server_->control("POST", "/history/" + alice_.user_id(), {{"flip", 40}});
  const auto damaged = stored_history();
  const auto messages = alice_.messenger->conversation_message_list(conversation_);
  auto step = sync_history(*alice_.messenger, *alice_.link, memo);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "the history could not be decrypted");
  EXPECT_EQ(alice_.messenger->conversation_message_list(conversation_), messages);
  EXPECT_EQ(stored_history(), damaged);
  // The memo kept its old value: the next step tries again and fails alike.
  EXPECT_FALSE(sync_history(*alice_.messenger, *alice_.link, memo));
}

TEST_F(HistoryTest, ANewDeviceThatHasNotCaughtUpDoesNotOverwriteTheBackup) {
  HistoryMemo memo;
  ASSERT_TRUE(sync_history(*alice_.messenger, *alice_.link, memo));
  const auto before = stored_history();

  // No sync round yet: every conversation of the backup is unknown here.
  Peer fresh = new_alice_device();
  HistoryMemo fresh_memo;
  auto step = sync_history(*fresh.messenger, *fresh.link, fresh_memo);
  ASSERT_TRUE(step) << step.error().to_string();
  EXPECT_EQ(step->restored, 0u);
  EXPECT_EQ(stored_history()["blob"], before["blob"]);

  // A "backup_updated" that can't be read holds the upload back as well.
  value_or_throw(alice_.messenger->send_text_message(conversation_, "more", std::nullopt));
  server_->control("POST", "/history/" + alice_.user_id(), {{"answer", {{"backup_updated", "soon"}}}});
  ASSERT_TRUE(sync_history(*alice_.messenger, *alice_.link, memo));
  EXPECT_EQ(stored_history()["blob"], before["blob"]);
  server_->control("POST", "/history/" + alice_.user_id(), {{"answer", nlohmann::json::object()}});
  ASSERT_TRUE(sync_history(*alice_.messenger, *alice_.link, memo));
  EXPECT_NE(stored_history()["blob"], before["blob"]);
}

TEST_F(HistoryTest, ASignInWithoutPrfMakesAKeyButCannotProtectIt) {
  HistoryMemo memo;
  auto step = sync_history(*bob_.messenger, *bob_.link, memo);
  ASSERT_TRUE(step) << step.error().to_string();
  EXPECT_EQ(*step, (HistoryStatus{"no_key", 0, false}));
  auto stored = server_->control("GET", "/history/" + bob_.user_id());
  EXPECT_TRUE(stored["wraps"].empty());
  EXPECT_TRUE(stored["blob"].is_string());
  EXPECT_EQ(load_history_key(bob_.profile(), *bob_.keys)->id, stored["key_id"]);

  // His new device has no key and no PRF output: "no_key", nothing touched.
  Peer other = testing::new_device(*world_, kNewDeviceSlot, bob_.user_id());
  testing::sign_in_with_password(*server_, *other.link, bob_.user_id());
  testing::open_peer_messenger(other);
  HistoryMemo other_memo;
  EXPECT_EQ(*sync_history(*other.messenger, *other.link, other_memo), (HistoryStatus{"no_key", 0, false}));
  EXPECT_EQ(server_->control("GET", "/history/" + bob_.user_id()), stored);
}

TEST_F(HistoryTest, JobRunsAfterAGoodRoundAndThenEvery600Seconds) {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<Result<HistoryStatus>> reports;
  auto now = std::chrono::steady_clock::time_point{};
  {
    HistoryJob job(alice_.messenger, alice_.link, [&](const Result<HistoryStatus>& r) {
      std::lock_guard lock(mutex);
      reports.push_back(r);
      reported.notify_all();
    }, [&] { return now; });
    auto wait_for = [&](std::size_t n) {
      std::unique_lock lock(mutex);
      return reported.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() >= n; });
    };
    EXPECT_TRUE(job.after_good_sync_round());
    ASSERT_TRUE(wait_for(1));
    now += std::chrono::seconds(599);
    EXPECT_FALSE(job.after_good_sync_round());
    now += std::chrono::seconds(1);
    EXPECT_TRUE(job.after_good_sync_round());
    ASSERT_TRUE(wait_for(2));
  }
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_TRUE(r && r->state == "ok") << (r ? r->state : r.error().to_string());
}

}  // namespace
}  // namespace vor::core
