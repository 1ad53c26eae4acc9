/*
 * Pins the formats and error texts of history keys, blobs and wraps, then checks the key file and
 * the merge of a backup into a messenger's store. The format tests run in memory, partly on fixed
 * vectors. The HistoryFiles tests use a temporary profile whose files are protected by a master
 * key kept beside it. The merge test opens a messenger on a connection that has neither tunnel nor
 * HTTP clients, so it can only cover work on the local store.
 */
#include "core/history/history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/base64.h"
#include "base/file_io.h"
#include "core/connection/connection.h"
#include "profile/profile.h"
#include "records/records.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

// The bytes 00 to 1f, in order. The fixed vectors below were made from this key, so changing it
// breaks them.
Bytes key_bytes() {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}
// Parentheses matter: 32 bytes of value 7, where braces would give the two bytes 32 and 7.
const Bytes kPrf(32, 7);

// Made with an independent implementation (Python's hashlib, hmac and
// cryptography's AESGCM) from the labels, the key bytes 00..1f, user
// "user-1", credential "cred-A", PRF output 07 * 32 and fixed nonces.
constexpr std::string_view kKeyId = "77a2f786ecc40ab842734c6418a6addd";
// 58 bytes: 4 of magic, 12 of nonce, 26 of encrypted JSON and 16 of tag.
constexpr std::string_view kBlob =
    "56524831000000000000000000000000759ec3fc8f1daf9f6bc7c7437d5ee2f8a62a393d5ba35a54fde3cb8fcd972c1e217d1f39c2993e4c"
    "df90";
// 61 bytes: the version byte, 12 of nonce, 32 of encrypted key and 16 of tag.
constexpr std::string_view kWrap =
    "01010101010101010101010101fd83e059187501969d9a8c35c9ac7c306199eeac69b8d16f6f93cb85279a46fe3c4f140475e4a5457a7c15"
    "10e0095590";

// Opening data made elsewhere catches what a round trip can't: a mistake made the same way in
// sealing and opening, such as a changed label or a different order of the associated data.
TEST(HistoryFormats, LabelsAndKnownAnswers) {
  EXPECT_EQ(kHistoryKeyIdLabel.size(), 22u);
  EXPECT_EQ(kHistoryBlobLabel.size(), 15u);
  EXPECT_EQ(kHistoryWrapLabel.size(), 19u);
  EXPECT_EQ(kHistoryWrapKeyLabel.size(), 27u);

  const HistoryKey key = history_key_id(key_bytes());
  EXPECT_EQ(key.id, kKeyId);
  auto plain = open_history_blob(key, "user-1", *from_hex(kBlob));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(to_text(plain->view()), R"({"v":1,"conversations":{}})");
  auto unwrapped = unwrap_history_key(*from_hex(kWrap), kPrf, "user-1", "cred-A");
  ASSERT_TRUE(unwrapped) << unwrapped.error().to_string();
  // A wrap carries no key id; it is computed again from the unwrapped bytes, so a match here
  // covers the whole path.
  EXPECT_EQ(unwrapped->id, kKeyId);
  EXPECT_EQ(unwrapped->key.bytes(), key_bytes());
}

TEST(HistoryFormats, SealAndWrapRoundTrips) {
  auto key = new_history_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id.size(), 32u);
  EXPECT_EQ(key->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id depends on the key bytes alone, so any device that holds the key arrives at the same
  // id.
  EXPECT_EQ(history_key_id(key->key.view()).id, key->id);

  const Bytes plain = to_bytes("history");
  auto blob = seal_history_blob(*key, "u", plain);
  ASSERT_TRUE(blob);
  // The overhead is 4 bytes of magic, 12 of nonce and 16 of tag, so the 7 bytes of "history"
  // become 39.
  EXPECT_EQ(blob->size(), plain.size() + 32);
  EXPECT_EQ(open_history_blob(*key, "u", *blob)->bytes(), plain);
  auto wrap = wrap_history_key(*key, kPrf, "u", "c");
  ASSERT_TRUE(wrap);
  EXPECT_EQ(wrap->size(), kHistoryWrapSize);
  EXPECT_EQ(unwrap_history_key(*wrap, kPrf, "u", "c")->id, key->id);
}

// Each case spoils one input of a call that otherwise succeeds, so the text shows which check
// refused it. The expected texts are exact and include the context put in front when a wrap
// doesn't open.
TEST(HistoryFormats, RefusedBlobsAndWraps) {
  const HistoryKey key = history_key_id(key_bytes());
  const Bytes blob = *from_hex(kBlob);
  const Bytes wrap = *from_hex(kWrap);
  Bytes other_magic = blob;
  // Changes the last character of "VRH1" only, so the length and the first three characters still
  // pass.
  other_magic[3] = '2';
  Bytes other_version = wrap;
  other_version[0] = 2;
  const Bytes prf31(31, 7);
  // Turns results of different types into text, so one table holds them all; a call that wrongly
  // succeeds shows up as "success".
  auto text = [](const auto& result) { return result ? std::string("success") : result.error().to_string(); };
  // The lengths sit on the limits. A blob needs 16 bytes of magic and nonce, so 15 are refused as
  // unknown, while 16 pass that check and fail in decryption for want of a tag. A wrap of 13 bytes
  // is only version and nonce and is refused at once. The wrong user and the wrong credential fail
  // although the key or PRF output is right, because both ids are part of the associated data.
  const std::pair<std::string, std::string> cases[] = {
      {text(open_history_blob(key, "user-1", ByteView(blob).first(15))), "unknown history backup"},
      {text(open_history_blob(key, "user-1", other_magic)), "unknown history backup"},
      {text(open_history_blob(key, "user-1", ByteView(blob).first(16))), "the history could not be decrypted"},
      {text(open_history_blob(key, "user-2", blob)), "the history could not be decrypted"},
      {text(open_history_blob(history_key_id(Bytes(32, 1)), "user-1", blob)), "the history could not be decrypted"},
      {text(unwrap_history_key(ByteView(wrap).first(13), kPrf, "user-1", "cred-A")), "unknown wrapped history key"},
      {text(unwrap_history_key(other_version, kPrf, "user-1", "cred-A")), "unknown wrapped history key"},
      {text(unwrap_history_key(wrap, prf31, "user-1", "cred-A")), "hmac-secret of 31 bytes"},
      {text(wrap_history_key(key, prf31, "user-1", "cred-A")), "hmac-secret of 31 bytes"},
      {text(unwrap_history_key(wrap, kPrf, "user-1", "cred-B")),
       "this security key does not open the history key: the history could not be decrypted"},
      {text(unwrap_history_key(wrap, Bytes(32, 8), "user-1", "cred-A")),
       "this security key does not open the history key: the history could not be decrypted"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

  // A wrap that opens but holds 31 bytes.
  auto short_key = history_key_id(Bytes(31, 3));
  // Wrapping doesn't check the key's length, so it can make a valid wrap of a 31-byte key. Only
  // the length check after decryption can refuse it.
  auto wrapped = wrap_history_key(short_key, kPrf, "u", "c");
  EXPECT_EQ(text(unwrap_history_key(*wrapped, kPrf, "u", "c")), "history key of 31 bytes");
}

// Gives each test an empty profile directory. The master key lies beside the profile, not in it,
// so a listing of the profile shows only what the code under test put there.
class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("history-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    keys_ = platform::key_file_store(dir_ / "master.key");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path profile() const { return dir_ / "profile"; }
  // Writes a properly protected key file with any id and key, bypassing save_history_key. Loading
  // then gets past decryption and reaches its own checks of length and id.
  void write_stored(const std::string& id, const Bytes& key) {
    Stored stored{id, encode_base64url(key)};
    ASSERT_TRUE(profile::write_secret_file(profile() / profile::kHistoryKeyFile, as_bytes(stored_key_to_json(stored)), *keys_));
  }

  fs::path dir_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
};

TEST_F(HistoryFiles, SavedKeyLoadsAndBadFilesReadAsNone) {
  EXPECT_FALSE(load_history_key(profile(), *keys_));
  const HistoryKey key = history_key_id(key_bytes());
  ASSERT_TRUE(save_history_key(key, profile(), *keys_));
  // A temporary sibling left in the profile would mean that the write was not completed by its
  // rename.
  EXPECT_TRUE(std::none_of(fs::directory_iterator(profile()), fs::directory_iterator(),
                           [](const auto& entry) { return is_temporary_sibling_name(entry.path().filename().string()); }));
  auto loaded = load_history_key(profile(), *keys_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, key.id);
  EXPECT_EQ(loaded->key.bytes(), key.key.bytes());
  // The file is protected: the key is not in it in clear.
  auto raw = read_file(profile() / profile::kHistoryKeyFile);
  ASSERT_TRUE(raw && *raw);
  // The stored JSON holds the key as base64url, so the search is for that form; the raw key bytes
  // would not be found even in an unprotected file.
  const std::string encoded = encode_base64url(key_bytes());
  EXPECT_EQ(to_text(**raw).find(encoded), std::string::npos);

  write_stored(std::string(32, 'a'), key_bytes());  // an id that is not the key's
  EXPECT_FALSE(load_history_key(profile(), *keys_));
  // The id does belong to these 31 bytes, so only the length check can refuse the file.
  write_stored(history_key_id(Bytes(31, 1)).id, Bytes(31, 1));
  EXPECT_FALSE(load_history_key(profile(), *keys_));
  // Plain text in place of a protected file fails at the first step, before any JSON is read.
  ASSERT_TRUE(write_file(profile() / profile::kHistoryKeyFile, std::string_view("not protected")));
  EXPECT_FALSE(load_history_key(profile(), *keys_));

  delete_history_key(profile());
  EXPECT_FALSE(fs::exists(profile() / profile::kHistoryKeyFile));
  delete_history_key(profile());  // gone already: still fine
}

// The send time follows the sequence number (seq 3 is sent at 1003), so both give the same order.
ChatMessage message(std::string id, std::int64_t seq, std::string body, std::string kind = "text") {
  ChatMessage m;
  m.id = std::move(id);
  m.seq = seq;
  m.sender_user = "u1";
  m.sender_name = "Me";
  m.body = std::move(body);
  m.sent_at = 1000 + seq;
  m.kind = std::move(kind);
  m.verified = true;
  return m;
}

// One backup carries a case for each merge rule. The merge is then repeated to show that it
// settles, and tried with unreadable backups to show that it applies all or nothing.
TEST_F(HistoryFiles, MergeRules) {
  DeviceState state;
  state.device_id = "d1";
  // The null tunnel and clients are enough for a merge, but tunnel() and the forward getters
  // dereference the tunnel and must not be called on this connection.
  auto connection = std::make_shared<Connection>(state, nullptr, "https://vor.test:1/v1", nullptr, nullptr);
  ASSERT_TRUE(connection->establish(
      {{"session_token", "t"}, {"user", {{"id", "u1"}, {"username", "u1"}, {"display_name", "u1"}}}}));
  auto messenger = open_messenger(connection, profile(), {keys_});
  ASSERT_TRUE(messenger) << messenger.error().to_string();
  ChatMessage stored_file = message("f", 4, "caption", "file");
  stored_file.file = FileRef{"att", "a.txt", 1, "text/plain", "K", "00"};
  // The store starts with seq 1, 3, 4 and 6. Seq 2 is missing, and seq 3 is a placeholder for a
  // message that could not be decrypted.
  ASSERT_TRUE((*messenger)->change_store([&](LocalStore& store) -> std::uint64_t {
    auto& c = store.conversations["c1"];
    c.info = ConversationInfo{};
    c.info->id = "c1";
    c.messages = {message("a", 1, "kept"), message("seq-3", 3, "", "undecryptable"), stored_file, message("e", 6, "old")};
    return 1;
  }));

  // The copy keeps its file reference on purpose: the expected list below shows the message
  // without one, so the merge has to drop it.
  ChatMessage deleted = stored_file;
  deleted.deleted = true;
  deleted.body = "";
  ChatMessage edited = message("e", 6, "new");
  edited.edited = true;
  ChatMessage expiring = message("x", 7, "gone soon");
  expiring.expires_at = 99;
  HistoryBackup backup;
  backup.conversations["c1"] = {message("a", 1, "other"),        // same id, no change
                                message("n", 2, "new one"),      // appended, sorted into place
                                message("u", 3, "readable now"),  // replaces the placeholder of seq 3
                                deleted, edited, expiring, message("z", 8, "", "undecryptable")};
  // The store has no such conversation. It is counted as skipped, by conversation and not by
  // message, and is not created.
  backup.conversations["unknown"] = {message("q", 1, "not here")};
  const std::string text = history_backup_to_json(backup);

  auto merged = merge_history_backup(**messenger, as_bytes(text));
  ASSERT_TRUE(merged) << merged.error().to_string();
  // The four are the new "n", "u" in place of the placeholder, the deletion of "f" and the edit of
  // "e". The unchanged "a", the expiring "x" and the undecryptable "z" don't count.
  EXPECT_EQ(merged->changed, 4u);
  EXPECT_EQ(merged->skipped, 1u);
  auto messages = (*messenger)->conversation_message_list("c1");
  std::vector<std::string> summary;
  for (const auto& m : messages)
    summary.push_back(m.id + ":" + m.body + (m.deleted ? ":deleted" : "") + (m.edited ? ":edited" : "") +
                      (m.file ? ":file" : ""));
  // The order is by sequence number: 1, 2, 3, 4, 6. The deleted message reads "f::deleted" because
  // its body is empty, and the id "seq-3" is gone.
  EXPECT_EQ(summary, (std::vector<std::string>{"a:kept", "n:new one", "u:readable now", "f::deleted", "e:new:edited"}));

  // The same again changes nothing and writes nothing.
  fs::remove(profile() / profile::kLocalStoreFile);
  auto again = merge_history_backup(**messenger, as_bytes(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->changed, 0u);
  EXPECT_FALSE(fs::exists(profile() / profile::kLocalStoreFile));

  // A backup that doesn't read changes nothing, though its first messages do.
  std::string damaged = R"({"v":1,"conversations":{"c1":[)";
  // The JSON is well formed and its first message is complete and new, but the second has only an
  // id. Applying messages while reading would let "late" into the store.
  chat_message_to_json(damaged, message("late", 9, "would be new"));
  damaged += R"(,{"id":"x"}]}})";
  for (const std::string& text : {std::string(R"({"v":1})"), damaged}) {
    auto bad = merge_history_backup(**messenger, as_bytes(text));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().contexts().front(), "history backup");
  }
  // Compares with the list taken after the first merge, so neither a lost nor an added message
  // goes unnoticed.
  EXPECT_EQ((*messenger)->conversation_message_list("c1"), messages);
  EXPECT_FALSE(fs::exists(profile() / profile::kLocalStoreFile));
  (*messenger)->close();
}

}  // namespace
}  // namespace vor::core
