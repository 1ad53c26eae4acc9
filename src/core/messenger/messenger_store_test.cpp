// The messenger over its real files and real MLS groups, without a server:
// the store file at start-up, the local views and what a page of received
// messages does to the store.
#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.h"
#include "base/file_io.h"
#include "profile/profile.h"
#include "core/messenger/messenger.h"
#include "core/messenger/store_file.h"
#include "core/messenger/text/text.h"
#include "platform/data_protection/data_protection.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

// Runs open_messenger against real files in a temporary profile folder: a test writes
// messages.secret, opens the messenger over it, then checks the views, the snapshot or the file
// read back. ReceiveTest builds on this with a real MLS group, so that a peer's ciphertexts can be
// handed to apply_page as if a server had sent them. The store must be written before the
// messenger opens, since it is loaded then. Only one messenger may hold the profile at a time, so
// a test lets go of one before it opens the next.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir = fs::temp_directory_path() / ("messenger-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "profile");
    profile = dir / "profile";
    // The key file lies beside the profile folder, not in it, and the same key store serves the
    // messenger and the helpers below, so each can decrypt what the other wrote.
    keys = platform::key_file_store(dir / "master.key");
    ASSERT_TRUE(keys->master_key(true));
  }
  void TearDown() override { fs::remove_all(dir); }

  // A connection that never reaches a server, with the user signed in.
  static std::shared_ptr<Connection> signed_in(const std::string& user, const std::string& device) {
    DeviceState state;
    state.device_id = device;
    auto connection = std::make_shared<Connection>(state, nullptr, "https://vor.test:1/v1", nullptr, nullptr);
    // The user comes from this session answer and the device from the state above; together they
    // make the identity, such as "u1:d1", that owns the store.
    EXPECT_TRUE(connection->establish(
        {{"session_token", "t"}, {"user", {{"id", user}, {"username", user}, {"display_name", user}}}}));
    return connection;
  }
  Result<std::shared_ptr<Messenger>> open(std::string user = "u1", std::string device = "d1") {
    return open_messenger(signed_in(user, device), profile, {keys});
  }
  void write_store(const LocalStore& store) {
    // Replaces messages.secret whole, under the same protection the messenger uses. An open
    // messenger would not notice it, so call this before open().
    std::string text = local_store_to_json(store);
    ASSERT_TRUE(profile::write_secret_file(profile / profile::kLocalStoreFile, as_bytes(text), *keys));
  }
  LocalStore read_store() {
    // Reads messages.secret alone and never the journal: changes that have only been journalled do
    // not show here until they are folded in.
    auto plain = profile::read_secret_file(profile / profile::kLocalStoreFile, *keys);
    EXPECT_TRUE(plain);
    auto store = local_store_from_json(to_text(plain->view()));
    EXPECT_TRUE(store);
    return *store;
  }
  std::vector<fs::path> damaged_files() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(profile))
      if (e.path().filename().string().starts_with("messages.secret.damaged-")) found.push_back(e.path());
    return found;
  }

  fs::path dir, profile;
  std::shared_ptr<platform::MasterKeyStore> keys;
};

ConversationInfo conversation(std::string id, std::string kind, std::vector<std::pair<std::string, std::string>> members) {
  ConversationInfo info;
  info.id = std::move(id);
  info.kind = std::move(kind);
  info.name = "Team";
  // The user id fills both of the first two fields; only the third, the display name, differs from
  // it.
  for (auto& [user, name] : members) info.members.push_back(Member{user, user, name, "member", 0, std::nullopt});
  return info;
}

// The sender's name is just the user id here, and `mine` is left unset: a test that needs an own
// message or another name sets it afterwards.
ChatMessage message(std::string id, std::int64_t seq, std::string sender, std::string body, std::int64_t sent_at = 0) {
  ChatMessage m;
  m.id = std::move(id);
  m.seq = seq;
  m.sender_user = sender;
  m.sender_name = sender;
  m.body = std::move(body);
  m.kind = "text";
  m.sent_at = sent_at;
  return m;
}

// ---- the store file ----

TEST_F(ProfileTest, FirstOpenWritesAnOwnedStore) {
  auto m = open();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(read_store().owner, "u1:d1");
  EXPECT_TRUE(fs::exists(profile / profile::kMlsStateFile));
}

// The connection is never established, so it has no user. Opening must fail before anything is
// written, which the missing store file shows.
TEST_F(ProfileTest, NobodySignedIn) {
  auto nobody = std::make_shared<Connection>(DeviceState{}, nullptr, "https://vor.test:1/v1", nullptr, nullptr);
  auto m = open_messenger(nobody, profile, {keys});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "not signed in");
  EXPECT_FALSE(fs::exists(profile / profile::kLocalStoreFile));
}

TEST_F(ProfileTest, DamagedStoreIsMovedAsideNotOverwritten) {
  const std::string garbage = "VDP\x01 this is not protected data";
  // The first case can't be decrypted at all; the second decrypts properly but holds an owner that
  // is a number instead of a string. Both must end the same way.
  const std::string cases[] = {"damaged protection", "not a store"};
  for (const auto& name : cases) {
    if (name == cases[0]) {
      std::ofstream(profile / profile::kLocalStoreFile, std::ios::binary) << garbage;
    } else {
      ASSERT_TRUE(profile::write_secret_file(profile / profile::kLocalStoreFile, as_bytes(R"({"owner":5})"), *keys));
    }
    // Counted afresh in each pass, because the file moved aside in the first pass is still there
    // in the second: the count goes from 0 to 1, then from 1 to 2. A second damaged store must
    // therefore not replace the first.
    auto moved_before = damaged_files().size();
    auto m = open();
    ASSERT_TRUE(m) << name << ": " << m.error().to_string();
    auto damaged = damaged_files();
    ASSERT_EQ(damaged.size(), moved_before + 1) << name;
    EXPECT_EQ(read_store().owner, "u1:d1") << name;
    EXPECT_TRUE(read_store().conversations.empty()) << name;
  }
  // The damaged bytes are kept as they were.
  bool kept = false;
  // A directory lists its files in no fixed order, so the search accepts the garbage in whichever
  // of the two files has it.
  for (const auto& path : damaged_files()) {
    std::ifstream in(path, std::ios::binary);
    kept = kept || std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == garbage;
  }
  EXPECT_TRUE(kept);
}

// A missing key is not damage: if it were treated so, a store that is readable with the right key
// would be moved aside and replaced by an empty one.
TEST_F(ProfileTest, MissingMasterKeyFailsAndTouchesNothing) {
  write_store(LocalStore{"u1:d1", 7, {}});
  // No key was ever created at this path, while the store was written with the fixture's key.
  auto without_key = platform::key_file_store(dir / "elsewhere.key");
  auto m = open_messenger(signed_in("u1", "d1"), profile, {without_key});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), platform::kMasterKeyUnavailable);
  EXPECT_TRUE(damaged_files().empty());
  // Read with the fixture's key: version 7 is what was written, so the file was not replaced by a
  // fresh store.
  EXPECT_EQ(read_store().version, 7);
}

// With no other owner recorded, the member lists decide: "mine" has u1 among its members, "theirs"
// has only u2, and "no-record" has no information at all, so just the first is kept.
TEST_F(ProfileTest, OwnerDecidesWhatIsKept) {
  LocalStore store;
  store.owner = "";
  store.version = 9;
  store.conversations["mine"].info = conversation("mine", "group", {{"u1", "Me"}});
  store.conversations["theirs"].info = conversation("theirs", "group", {{"u2", "Bob"}});
  store.conversations["no-record"] = {};
  write_store(store);
  // The messenger is a temporary that is destroyed with this statement, which releases the profile
  // lock; kept in a variable, it would make the second open below fail.
  ASSERT_TRUE(open());
  auto kept = read_store();
  EXPECT_EQ(kept.owner, "u1:d1");
  EXPECT_EQ(kept.version, 0);  // a dropped conversation starts the sync over
  ASSERT_EQ(kept.conversations.size(), 1u);
  EXPECT_TRUE(kept.conversations.contains("mine"));

  // Same user, another device: another identity, a fresh start everywhere.
  std::ofstream(profile / profile::kHistoryKeyFile) << "x";
  // The user is the same but the identity changes from "u1:d1" to "u1:d2", so even "mine", kept a
  // moment ago, is dropped, and the history key goes with it.
  auto other = open("u1", "d2");
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(read_store().owner, "u1:d2");
  EXPECT_TRUE(read_store().conversations.empty());
  EXPECT_FALSE(fs::exists(profile / profile::kHistoryKeyFile));
}

TEST_F(ProfileTest, ClosedMessengerWritesNothing) {
  auto m = open();
  ASSERT_TRUE(m);
  (*m)->close();
  // Both files are removed after closing, so that any later write would show as a file that has
  // come back.
  fs::remove(profile / profile::kLocalStoreFile);
  fs::remove(profile / profile::kMlsStateFile);
  // Saving after close() succeeds without doing anything; it does not report an error.
  EXPECT_TRUE((*m)->save_local_store());
  EXPECT_FALSE(fs::exists(profile / profile::kLocalStoreFile));
  EXPECT_FALSE(fs::exists(profile / profile::kMlsStateFile));
}

// ---- views ----

TEST_F(ProfileTest, SummariesTitlesAndUnread) {
  LocalStore store{"u1:d1", 3, {}};
  auto& direct = store.conversations["direct"];
  // The user is the only member, so there is no partner to name the conversation after; its title
  // falls back to "?".
  direct.info = conversation("direct", "direct", {{"u1", "Me"}});
  auto& team = store.conversations["team"];
  team.info = conversation("team", "group", {{"u1", "Me"}, {"u2", "Bob"}});
  // members[0] is u1, the user's own entry: everything up to sequence number 5 counts as read.
  team.info->members[0].read_seq = 5;
  team.messages.push_back(message("old", 5, "u2", "seen"));
  team.messages.push_back(message("a", 6, "u2", "text"));
  ChatMessage missed = message("b", 7, "u2", "");
  // A call nobody answered counts as unread, like a text.
  missed.kind = "call";
  missed.call = CallLog{"c1", false, false, 0};
  team.messages.push_back(missed);
  ChatMessage answered = missed;
  // A copy of the missed call with its own id and sequence number; being answered is the
  // difference that keeps it out of the unread count.
  answered.id = "c";
  answered.seq = 8;
  answered.call->answered = true;
  team.messages.push_back(answered);
  ChatMessage own = message("d", 9, "u1", "mine");
  own.mine = true;
  own.file = FileRef{"f", "x.png", 1, "image/png", "SECRET", "00"};
  team.messages.push_back(own);
  team.info->epoch = -1;
  write_store(store);

  auto m = open();
  ASSERT_TRUE(m);
  auto list = (*m)->conversation_summaries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "team");
  // Of sequence numbers 5 to 9, 5 is already read, 8 is an answered call and 9 is the user's own,
  // which leaves the text at 6 and the missed call at 7.
  EXPECT_EQ(list[0].unread, 2u);
  EXPECT_FALSE(list[0].ready);
  EXPECT_EQ(list[0].last_message->file->key, "");  // never handed out
  EXPECT_EQ(list[1].title, "?");
  // The two lookups differ on purpose: find_message_file gives the real key, needed to decrypt the
  // attachment, while message_file_ref gives the reference with the key emptied.
  EXPECT_EQ((*m)->find_message_file("team", "d")->key, "SECRET");
  EXPECT_EQ((*m)->message_file_ref("team", "d")->key, "");
  EXPECT_EQ((*m)->conversation_message_list("team").back().file->key, "");
  EXPECT_TRUE((*m)->conversation_message_list("nowhere").empty());
  const std::string answer = (*m)->conversation_messages_json("team");
  // The JSON is written straight from the store and not from the copied list, so the two paths are
  // compared here; a field added to one alone would make them differ.
  EXPECT_EQ(answer, interface_json((*m)->conversation_message_list("team")));
  EXPECT_EQ(answer.find("SECRET"), std::string::npos);
  EXPECT_EQ((*m)->conversation_messages_json("direct"), "[]");
  EXPECT_EQ((*m)->conversation_messages_json("nowhere"), "[]");
}

TEST_F(ProfileTest, SearchRetentionAndExpiry) {
  const std::int64_t now = unix_millis_now();
  LocalStore store{"u1:d1", 1, {}};
  auto& c = store.conversations["c"];
  c.info = conversation("c", "group", {{"u1", "Me"}, {"u2", "FOOD"}});
  c.messages.push_back(message("hit", 1, "u2", "bar baz", now - 1000));
  // The body has only "bar"; "foo" is found in the sender's name, whatever its case and as part of
  // a longer word. The words of a query may thus match in different fields.
  c.messages.back().sender_name = "FOOD";
  c.messages.push_back(message("deleted", 2, "u2", "bar foo", now - 500));
  // Holds both words of the query, yet must not be found, because it is deleted.
  c.messages.back().deleted = true;
  // One day is 86,400,000 ms; the extra minute puts the message clearly past a retention of one
  // day.
  c.messages.push_back(message("old", 3, "u2", "foo bar", now - 86'400'000 - 60'000));
  c.messages.push_back(message("expired", 4, "u2", "gone", now));
  c.messages.back().expires_at = now - 1;
  c.messages.push_back(message("later", 5, "u2", "stays", now));
  c.messages.back().expires_at = now + 3'600'000;
  write_store(store);

  auto m = open();
  ASSERT_TRUE(m);
  auto hits = (*m)->search_local_messages("Foo  bar", 50);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message.id, "hit");  // newest first
  EXPECT_EQ(hits[1].message.id, "old");
  EXPECT_EQ(hits[0].conversation_title, "Team");
  EXPECT_EQ((*m)->search_local_messages("Foo bar", 1).size(), 1u);
  // U+3000 is the ideographic space. A query of nothing but white space has no words, and finds
  // nothing rather than everything.
  EXPECT_TRUE((*m)->search_local_messages(" \u3000 ", 50).empty());

  // Only "expired" is past its time, by 1 ms; "later" has an hour left.
  EXPECT_EQ(*(*m)->purge_expired_messages(), 1u);
  // A retention of 0 days means no limit and removes nothing, not everything.
  EXPECT_EQ(*(*m)->apply_retention(0), 0u);
  EXPECT_EQ(*(*m)->apply_retention(1), 1u);
  std::vector<std::string> left;
  // Taken from the file, not from the messenger, so it also proves that both removals were saved.
  LocalStore saved = read_store();
  for (const auto& msg : saved.conversations["c"].messages) left.push_back(msg.id);
  EXPECT_EQ(left, (std::vector<std::string>{"hit", "deleted", "later"}));
}


// ---- receiving ----

// Our device and a peer in one real MLS group "c", set up before the
// messenger opens (it loads our side from mls.secret).
class ReceiveTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    auto files = protected_secret_files(keys);
    auto ours = MlsState::load(profile / profile::kMlsStateFile, "u1:d1", files);
    ASSERT_TRUE(ours);
    auto info = ours->create_group("c");
    ASSERT_TRUE(info);
    // The peer's state is kept outside the profile folder, so it can't be mistaken for the
    // messenger's own.
    peer.emplace(*MlsState::load(dir / "peer.secret", "u2:d2", files));
    auto joined = peer->external_join("c", *info);
    ASSERT_TRUE(joined) << joined.error().to_string();
    // The peer's join moved the group to a new epoch. Our side has to process that commit as well,
    // or it could not decrypt what the peer encrypts from now on.
    ASSERT_TRUE(ours->process_mls_message("c", joined->commit));
    // Must come before open(), which loads this state from mls.secret.
    ASSERT_TRUE(ours->save());
    stranger.emplace(*MlsState::load(dir / "stranger.secret", "u3:d3", files));
    // Another group under the same name, "c", with keys of its own: its messages are well-formed
    // MLS, but our group can't decrypt them.
    ASSERT_TRUE(stranger->create_group("c"));

    LocalStore store{"u1:d1", 1, {}};
    auto& c = store.conversations["c"];
    c.info = conversation("c", "group", {{"u1", "Me"}, {"u2", "Bob"}});
    // A message of the user's own, which the tests aim the peer's edits, deletions and reactions
    // at.
    ChatMessage own = message("mine1", 0, "u1", "my words");
    own.mine = true;
    c.messages.push_back(own);
    write_store(store);
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().to_string();
    messenger = *opened;
  }

  // `user` and `device` are only what the server states about the sender. The encryption is done
  // by u2:d2 whatever is passed, so other values make the two disagree.
  ServerMessage from_peer(std::int64_t seq, std::string_view plaintext, std::string user = "u2",
                          std::string device = "d2") {
    auto sealed = peer->encrypt_application_message("c", as_bytes(plaintext));
    EXPECT_TRUE(sealed);
    return ServerMessage{seq, "message", std::move(user), std::move(device), sealed->commit};
  }

  // The result points into `store`, so pass a snapshot held in a variable; with a temporary one
  // the pointer would dangle.
  const ChatMessage* find(const LocalStore& store, std::string_view id) {
    for (const auto& m : store.conversations.at("c").messages)
      if (m.id == id) return &m;
    return nullptr;
  }

  std::optional<MlsState> peer, stranger;
  std::shared_ptr<Messenger> messenger;
};

TEST_F(ReceiveTest, BadMessagesFromAPeerTouchNothingElse) {
  // One byte below the limit. The euro sign added below takes three bytes in UTF-8, so the body is
  // two bytes too long, and cutting inside the character would leave broken UTF-8.
  const std::string big(kMaxBodyBytes - 1, 'x');
  std::vector<ServerMessage> page;
  page.push_back(from_peer(1, R"({"v":1,"type":"text","id":"m1","body":"hi","ts":5})"));
  page.push_back(ServerMessage{2, "message", "u2", "d2", Bytes{1, 2, 3}});
  auto foreign = stranger->encrypt_application_message("c", as_bytes(R"({"type":"text","id":"f"})"));
  ASSERT_TRUE(foreign);
  page.push_back(ServerMessage{3, "message", "u2", "d2", foreign->commit});
  // Decrypts, but is not JSON. It still takes its place in the list, between seq-3 and big, and
  // does not stop the page.
  page.push_back(from_peer(4, "not json {"));
  page.push_back(from_peer(5, R"({"type":"text","id":"big","body":")" + big + "\u20ac\"}"));
  // A type the messenger does not know is kept as plain text instead of being lost.
  page.push_back(from_peer(6, R"({"type":"poke","id":"poke","body":"?"})"));
  // u2 tries to edit, then delete, a message written by u1. Only the author may do either, so both
  // are ignored.
  page.push_back(from_peer(7, R"({"type":"edit","id":"e","target":"mine1","body":"mine now"})"));
  page.push_back(from_peer(8, R"({"type":"delete","id":"d","target":"mine1"})"));
  // The file id holds path characters, so the file is dropped and the message stays as text.
  page.push_back(from_peer(9, R"({"type":"file","id":"badfile","body":"see","caption":"",)"
                              R"("file":{"id":"../../etc","name":"a","size":1,"mime":"x","key":"k","sha256":"0"}})"));
  page.push_back(from_peer(10, R"({"type":"file","id":"file","body":"see","caption":"look",)"
                               R"("file":{"id":"F_1-a","name":"dir/a:b.txt","size":1,"mime":"x","key":"k","sha256":"0"}})"));
  // Encrypted by u2:d2 but announced as u3:d3. The text is stored as not verified, whereas the
  // reaction that follows is refused, since it would change another message.
  page.push_back(from_peer(11, R"({"type":"text","id":"forged","body":"I am carol"})", "u3", "d3"));
  page.push_back(from_peer(12, R"({"type":"reaction","id":"r","target":"m1","emoji":"x"})", "u3", "d3"));
  page.push_back(ServerMessage{13, "message", "u1", "d1", Bytes{9}});  // our own: stored when sent
  ASSERT_TRUE(messenger->apply_page("c", page));
  // A later page that repeats a message changes nothing.
  ASSERT_TRUE(messenger->apply_page("c", {from_peer(1, R"({"type":"text","id":"again","body":"dup"})")}));

  LocalStore store = messenger->store_snapshot();
  const auto& c = store.conversations.at("c");
  // Ignored and undecryptable messages move the position too; otherwise the next fetch would ask
  // for them again.
  EXPECT_EQ(c.processed_seq, 13);
  std::vector<std::string> ids;
  for (const auto& m : c.messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine1", "m1", "seq-2", "seq-3", "", "big", "poke", "badfile", "file",
                                           "forged"}));
  EXPECT_EQ(find(store, "m1")->body, "hi");
  EXPECT_TRUE(find(store, "m1")->verified);
  EXPECT_TRUE(find(store, "m1")->reactions.empty());  // the forged reaction was dropped
  EXPECT_EQ(find(store, "m1")->sender_name, "Bob");
  EXPECT_EQ(find(store, "seq-2")->kind, "undecryptable");
  EXPECT_EQ(find(store, "seq-3")->kind, "undecryptable");
  EXPECT_EQ(find(store, "")->body, "");
  EXPECT_EQ(find(store, "big")->body, big);  // cut before the character that would pass the limit
  EXPECT_EQ(find(store, "poke")->kind, "text");
  EXPECT_EQ(find(store, "mine1")->body, "my words");
  EXPECT_FALSE(find(store, "mine1")->deleted);
  EXPECT_EQ(find(store, "badfile")->kind, "text");
  EXPECT_FALSE(find(store, "badfile")->file);
  EXPECT_EQ(find(store, "file")->file->name, "a_b.txt");
  EXPECT_EQ(find(store, "file")->body, "look");
  EXPECT_FALSE(find(store, "forged")->verified);

  auto notices = messenger->take_notifications();
  // Thirteen messages less the refused edit and deletion, the dropped reaction and our own make
  // nine. Placeholders for undecryptable messages raise a notice too, and the repeated message
  // raises none.
  EXPECT_EQ(notices.size(), 9u);
  EXPECT_EQ(notices[0].sender_name, "Bob");
  EXPECT_EQ(notices[0].name, "Team");
  EXPECT_TRUE(messenger->take_notifications().empty());
}

TEST_F(ReceiveTest, ChangesFromTheSenderApply) {
  ASSERT_TRUE(messenger->apply_page(
      "c", {from_peer(1, R"({"type":"text","id":"m1","body":"hi"})"),
            from_peer(2, R"({"type":"edit","id":"e","target":"m1","body":"hello"})"),
            from_peer(3, R"({"type":"reaction","id":"r","target":"mine1","emoji":"👍","on":true})"),
            from_peer(4, R"({"type":"text","id":"m2","body":"bye","expires_in":60})"),
            from_peer(5, R"({"type":"delete","id":"d","target":"m2"})"),
            from_peer(6, R"({"type":"call","id":"k","call":{"call_id":"c9","answered":true,"declined":false,"duration":3}})")}));
  LocalStore store = messenger->store_snapshot();
  EXPECT_EQ(find(store, "m1")->body, "hello");
  EXPECT_TRUE(find(store, "m1")->edited);
  // Unlike an edit or a deletion, a reaction may come from someone other than the author; the user
  // is listed under the emoji.
  EXPECT_EQ(find(store, "mine1")->reactions, (std::vector<Reaction>{{"👍", {"u2"}}}));
  EXPECT_TRUE(find(store, "m2")->deleted);
  // Deleting marks the message and leaves its entry in the list, with its expiry.
  EXPECT_TRUE(find(store, "m2")->expires_at);
  EXPECT_EQ(find(store, "k")->kind, "call");
  auto notices = messenger->take_notifications();
  EXPECT_EQ(notices.size(), 2u);  // m1 and m2; changes and calls raise none
}

TEST_F(ReceiveTest, PagesGoToTheJournalWhichOpeningAndClosingFold) {
  // The protected bytes as they lie on disk, taken after opening: if they are the same after two
  // pages, the file was not rewritten.
  const auto whole = read_file(profile / profile::kLocalStoreFile).value();
  ASSERT_TRUE(messenger->apply_page(
      "c", {from_peer(1, R"({"type":"text","id":"m1","body":"hi"})"),
            from_peer(2, R"({"type":"reaction","id":"r","target":"mine1","emoji":"👍","on":true})")}));
  ASSERT_TRUE(messenger->apply_page("c", {from_peer(3, R"({"type":"edit","id":"e","target":"m1","body":"hello"})")}));
  EXPECT_EQ(read_file(profile / profile::kLocalStoreFile).value(), whole);
  EXPECT_TRUE(fs::exists(profile / profile::kLocalStoreJournalFile));

  // Gone without closing, as in a crash: the next open replays the journal
  // and writes the store whole.
  const LocalStore received = messenger->store_snapshot();
  // Makes sure the snapshot really holds the changes to older messages, so that the comparison
  // after reopening covers more than appended ones.
  EXPECT_EQ(find(received, "mine1")->reactions.size(), 1u);
  EXPECT_EQ(find(received, "m1")->body, "hello");
  // Also releases the profile lock, without which the profile could not be opened again.
  messenger.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->store_snapshot(), received);
  EXPECT_FALSE(fs::exists(profile / profile::kLocalStoreJournalFile));
  // read_store() does not look at the journal, so equality here means that everything in it
  // reached messages.secret.
  EXPECT_EQ(read_store(), received);

  ASSERT_TRUE((*reopened)->apply_page("c", {from_peer(4, R"({"type":"text","id":"m4","body":"bye"})")}));
  EXPECT_TRUE(fs::exists(profile / profile::kLocalStoreJournalFile));
  // Taken before closing, as the state the folded file has to match.
  const LocalStore last = (*reopened)->store_snapshot();
  (*reopened)->close();
  EXPECT_FALSE(fs::exists(profile / profile::kLocalStoreJournalFile));
  EXPECT_EQ(read_store(), last);
}

}  // namespace
}  // namespace vor::core
