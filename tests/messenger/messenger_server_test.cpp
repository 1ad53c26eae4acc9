// The messenger against the real test server, reached through real
// WireGuard tunnels: our clients with their own device profiles, each on its
// own tunnel, and ts-mls bots (driven through the server's control socket) as
// the other members.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/base64.h"
#include "profile/profile.h"
#include "core/messenger/messenger.h"
#include "core/messenger/text/text.h"
#include "core/session/session.h"
#include "net/net.h"
#include "test_client.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Client = vor::testing::TestClient;
using Bot = vor::testing::TestBot;
using vor::testing::TunnelTestServer;

const ChatMessage& message(const LocalConversation& c, const std::string& id) {
  for (const auto& m : c.messages)
    if (m.id == id) return m;
  throw std::runtime_error("no message " + id);
}

// The stored messages as the user sees them (the fields every copy shares).
std::vector<std::tuple<std::string, std::string, bool, bool, std::vector<Reaction>>> visible(const LocalConversation& c) {
  std::vector<std::tuple<std::string, std::string, bool, bool, std::vector<Reaction>>> out;
  for (const auto& m : c.messages) out.emplace_back(m.id, m.body, m.edited, m.deleted, m.reactions);
  return out;
}

class MessengerServerTest : public ::testing::Test {
 protected:
  // Two tunnels: one for each of our clients in a test.
  static void SetUpTestSuite() { world_ = new TunnelTestServer(2); }
  static void TearDownTestSuite() { delete world_; }
  void SetUp() override {
    ASSERT_NE(world_, nullptr);
    server_ = &world_->server();
    server_->control("DELETE", "/faults");
  }

  std::size_t requests_to(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }

  // The next sync answer is `answer`, as if the server had said it.
  void answer_next_sync(const json& answer) {
    server_->fault({{"method", "GET"}, {"path", "/sync"}, {"status", 200}, {"json", answer}});
  }
  // The server's real answer for everything `client` belongs to, with the
  // record of conversation `c` changed by `change`.
  static json sync_answer_with(const Client& client, const std::string& c, const std::function<void(json&)>& change) {
    json answer = vor::testing::value_or_throw(net::get_json(client.link(), "/sync?since=0"));
    for (auto& info : answer["conversations"])
      if (info["id"] == c) change(info);
    return answer;
  }

  static TunnelTestServer* world_;
  const vor::testing::TestServer* server_ = nullptr;
};
TunnelTestServer* MessengerServerTest::world_ = nullptr;

TEST_F(MessengerServerTest, TwoClientsAndABotStayInStepAcrossRestartsAndARemovedMemberCantRead) {
  Client alice(*world_, 0, "alice");
  Client bob(*world_, 1, "bob");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {&bob}, {&carol});

  // Alice has not seen the two joins: her first attempt meets a stale epoch,
  // a round brings her group up to date, the second attempt goes through.
  server_->clear_requests();
  auto hello = alice->send_text_message(c, "hello", std::nullopt);
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(requests_to("POST", "/v1/conversations/" + c + "/messages"), 2u);

  const std::string from_carol = carol.send(c, {{"type", "text"}, {"body", "hi from carol"}});
  auto hey = bob->send_text_message(c, "hey", std::nullopt);
  ASSERT_TRUE(hey) << hey.error().to_string();
  ASSERT_TRUE(bob->react_to_message(c, hello->id, "👍", true));
  ASSERT_TRUE(alice->edit_chat_message(c, hello->id, "hello all"));
  carol.send(c, {{"type", "reaction"}, {"target", hey->id}, {"emoji", "🎉"}, {"body", "🎉"}, {"on", true}});
  carol.send(c, {{"type", "delete"}, {"target", from_carol}, {"body", "🗑"}});
  alice.sync();
  bob.sync();
  auto marked = bob->mark_conversation_read(c);
  ASSERT_TRUE(marked) << marked.error().to_string();
  EXPECT_TRUE(*marked);
  alice.sync();

  using Visible = decltype(visible(alice.conversation(c)));
  const Visible expected = {
      {hello->id, "hello all", true, false, {{"👍", {bob.user_id()}}}},
      {from_carol, "", false, true, {}},
      {hey->id, "hey", false, false, {{"🎉", {carol.user_id()}}}},
  };
  EXPECT_EQ(visible(alice.conversation(c)), expected);
  EXPECT_EQ(visible(bob.conversation(c)), expected);
  EXPECT_TRUE(message(alice.conversation(c), hey->id).verified);
  EXPECT_FALSE(message(alice.conversation(c), hey->id).mine);
  EXPECT_EQ(message(bob.conversation(c), from_carol).sender_name, "carol Bot");
  const std::int64_t newest = bob.conversation(c).messages.back().seq;
  for (const auto& m : alice.conversation(c).info->members)
    if (m.user_id == bob.user_id()) {
      EXPECT_EQ(m.read_seq, newest);
    }

  // The bot read everything our clients said, in order.
  std::vector<std::string> heard;
  for (const auto& p : carol.opened(c)) heard.push_back(p["type"].get<std::string>() + ":" + p["body"].get<std::string>());
  EXPECT_EQ(heard, (std::vector<std::string>{"text:hello", "text:hey", "reaction:👍", "edit:hello all"}));

  // A restart of each client reloads the same store and a working MLS state.
  const LocalStore alice_before = alice->store_snapshot();
  const LocalStore bob_before = bob->store_snapshot();
  alice.restart();
  bob.restart();
  EXPECT_EQ(alice->store_snapshot(), alice_before);
  EXPECT_EQ(bob->store_snapshot(), bob_before);
  const std::string after_restart = carol.send(c, {{"type", "text"}, {"body", "still here?"}});
  auto yes = alice->send_text_message(c, "yes", std::nullopt);
  ASSERT_TRUE(yes) << yes.error().to_string();
  bob.sync();
  EXPECT_EQ(message(bob.conversation(c), after_restart).body, "still here?");
  EXPECT_EQ(message(bob.conversation(c), yes->id).body, "yes");
  EXPECT_EQ(carol.opened(c).back()["body"], "yes");

  // Alice (the owner) removes Bob. Her next round commits the removal of
  // his device; what she says afterwards is lost on his old group state,
  // while the bot still reads it.
  ASSERT_TRUE(net::delete_expect_ok(alice.link(), net::api_path({"conversations", c, "members", bob.user_id()})));
  alice.sync();
  auto secret = alice->send_text_message(c, "after bob left", std::nullopt);
  ASSERT_TRUE(secret) << secret.error().to_string();
  EXPECT_EQ(carol.opened(c).back()["body"], "after bob left");
  const json carols_view = carol.received(c);
  for (const auto& identity : carols_view["members"])
    EXPECT_NE(identity.get<std::string>(), bob.user_id() + ":" + bob.device_id());

  std::vector<ServerMessage> page;
  const std::int64_t bob_seen = bob.conversation(c).processed_seq;
  const json stored = server_->control("GET", "/messaging/conversations/" + c);
  for (const auto& m : stored["messages"]) {
    if (m["seq"].get<std::int64_t>() <= bob_seen) continue;
    page.push_back({m["seq"], m["kind"], m["sender_user"], m["sender_device"],
                    *decode_base64(m["payload"].get<std::string>())});
  }
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(bob->apply_page(c, page));
  EXPECT_EQ(bob.conversation(c).messages.back().kind, "undecryptable");
  EXPECT_EQ(bob.conversation(c).messages.back().seq, secret->seq);

  // He can't send either; the rounds that tries take the conversation out
  // of his store altogether.
  auto refused = bob->send_text_message(c, "can I?", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the message could not be sent");
  EXPECT_FALSE(bob->store_snapshot().conversations.contains(c));
}

TEST_F(MessengerServerTest, LongPollDeliversWithinOneRoundAndSurvivesBrokenAnswers) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  const LocalStore settled = alice->store_snapshot();

  // A waiting round: the bot speaks while it is held.
  server_->clear_requests();
  auto round = std::async(std::launch::async, [&] { return alice->sync_conversations(true); });
  for (int i = 0; i < 200 && requests_to("GET", "/v1/sync") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests_to("GET", "/v1/sync"), 1u);
  std::this_thread::sleep_for(100ms);
  const std::string said = carol.send(c, {{"type", "text"}, {"body", "ping"}});
  auto changed = round.get();
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(message(alice.conversation(c), said).body, "ping");
  EXPECT_EQ(server_->requests()[0]["query"], "since=" + std::to_string(settled.version) + "&wait=1");

  // Broken answers to the long poll: each is the round's error, the store
  // stays as it was, and the next round is a good one.
  struct Broken {
    const char* name;
    json fault;
    std::string error;
  };
  const Broken cases[] = {
      {"connection dropped mid-poll", {{"close", true}, {"delay_ms", 300}}, ""},
      {"server error", {{"status", 500}, {"json", {{"error", "internal"}, {"reason", "boom"}}}}, "internal"},
      {"malformed JSON", {{"malformed", true}}, "invalid answer from the server"},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.name);
    const LocalStore before = alice->store_snapshot();
    // For every request until cleared: the HTTP client may retry a request
    // whose reused connection died, and must meet the fault again.
    json fault = broken.fault;
    fault["path"] = "/sync";
    fault["times"] = 0;
    server_->fault(fault);
    auto failed = alice->sync_conversations(true);
    server_->control("DELETE", "/faults");
    ASSERT_FALSE(failed);
    if (broken.error == "internal") {
      EXPECT_EQ(api_error_code(failed.error()), "internal");
    } else if (!broken.error.empty()) {
      EXPECT_NE(failed.error().to_string().find(broken.error), std::string::npos) << failed.error().to_string();
    } else {
      // The transport's own failure, not an answer of the server's.
      EXPECT_FALSE(api_error_code(failed.error()));
      EXPECT_EQ(failed.error().code(), "request failed") << failed.error().to_string();
    }
    EXPECT_EQ(alice->store_snapshot(), before);
    const std::string next = carol.send(c, {{"type", "text"}, {"body", std::string("after ") + broken.name}});
    auto good = alice->sync_conversations(true);
    ASSERT_TRUE(good) << good.error().to_string();
    EXPECT_EQ(message(alice.conversation(c), next).body, std::string("after ") + broken.name);
    EXPECT_EQ(alice.conversation(c).messages.size(), before.conversations.at(c).messages.size() + 1);
  }

  // A poll that expires with nothing new answers "no change".
  server_->control("POST", "/messaging/long-poll", {{"ms", 200}});
  auto quiet = alice->sync_conversations(true);
  server_->control("POST", "/messaging/long-poll", {{"ms", 25000}});
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_FALSE(*quiet);
}

TEST_F(MessengerServerTest, DamagedStoreIsMovedAsideAndTheClientCarriesOn) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  carol.send(c, {{"type", "text"}, {"body", "before the damage"}});
  alice.sync();

  const fs::path store = alice.profile() / profile::kLocalStoreFile;
  {
    std::ofstream out(store, std::ios::binary | std::ios::trunc);
    out << "not what was written";
  }
  ::testing::internal::CaptureStderr();
  alice.restart();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("is damaged"), std::string::npos) << log;

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(alice.profile()))
    if (entry.path().filename().string().starts_with("messages.secret.damaged-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not what was written");

  // The new store starts from version 0 and takes the conversation over
  // again; new messages arrive, and the damaged copy stays untouched.
  EXPECT_TRUE(alice->store_snapshot().conversations.empty());
  EXPECT_EQ(alice->store_snapshot().version, 0);
  // Her group outlived the store: a message she had opened can't be opened
  // twice and comes back as a placeholder (the damaged copy holds it).
  alice.sync();
  ASSERT_EQ(alice.conversation(c).messages.size(), 1u);
  EXPECT_EQ(alice.conversation(c).messages[0].kind, "undecryptable");
  const std::string later = carol.send(c, {{"type", "text"}, {"body", "after the damage"}});
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), later).body, "after the damage");
  EXPECT_TRUE(fs::exists(aside[0]));
}

TEST_F(MessengerServerTest, BadMessagesFromABotTouchNothingElse) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  Bot dave(*server_, "dave");
  const std::string c = vor::testing::make_team(alice, {}, {&carol, &dave});
  auto mine = alice->send_text_message(c, "mine", std::nullopt);
  ASSERT_TRUE(mine) << mine.error().to_string();
  const std::string carols = carol.send(c, {{"type", "text"}, {"body", "carol's"}});
  alice.sync();
  const LocalStore before = alice->store_snapshot();

  const std::string big(kMaxBodyBytes + 10, 'x');
  struct Bad {
    const char* name;
    json send;            // the bot's "send" body
    std::string kind;     // what is stored for it; empty: nothing
    std::string body;
  };
  const Bad cases[] = {
      {"undecryptable", {{"raw", encode_base64(as_bytes("no MLS message"))}}, "undecryptable", ""},
      {"wrong epoch", {{"payload", {{"type", "text"}, {"body", "forked"}}}, {"forked", true}}, "undecryptable", ""},
      {"malformed payload JSON", {{"text", "{\"type\":\"text\",\"body\":"}}, "text", ""},
      {"oversized body", {{"payload", {{"type", "text"}, {"body", big}}}}, "text", std::string(kMaxBodyBytes, 'x')},
      {"unknown type", {{"payload", {{"type", "poke"}, {"body", "?"}}}}, "text", "?"},
      {"edit of someone else's message", {{"payload", {{"type", "edit"}, {"target", mine->id}, {"body", "mine now"}}}}, "", ""},
      {"deletion of someone else's message", {{"payload", {{"type", "delete"}, {"target", carols}}}}, "", ""},
      {"bad file id", {{"payload", {{"type", "file"}, {"body", "f"}, {"caption", ""},
                                    {"file", {{"id", "../x"}, {"name", "a"}, {"size", 1}, {"mime", "x"}, {"key", "k"}, {"sha256", "0"}}}}}},
       "text", "f"},
  };
  std::size_t stored = before.conversations.at(c).messages.size();
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    json send = bad.send;
    send["conversation"] = c;
    const Bot& sender = std::string(bad.name).starts_with("deletion") ? dave : carol;
    const json sent = sender.act("send", send);
    alice.sync();
    const auto& now = alice.conversation(c);
    if (bad.kind.empty()) {
      ASSERT_EQ(now.messages.size(), stored);
    } else {
      ASSERT_EQ(now.messages.size(), ++stored);
      EXPECT_EQ(now.messages.back().kind, bad.kind);
      EXPECT_EQ(now.messages.back().body, bad.body);
      EXPECT_EQ(now.messages.back().seq, sent["seq"].get<std::int64_t>());
    }
    // Everything that was there before is as it was.
    for (std::size_t i = 0; i < before.conversations.at(c).messages.size(); ++i)
      EXPECT_EQ(now.messages[i], before.conversations.at(c).messages[i]);
  }
  // The group still works for everyone after all of it.
  auto after = alice->send_text_message(c, "still fine", std::nullopt);
  ASSERT_TRUE(after) << after.error().to_string();
  // (The bots could not open the bad ones either; only the last one counts.)
  const std::string heard = dave.received(c)["received"].back()["plaintext"];
  EXPECT_EQ(json::parse(heard)["body"], "still fine");
}

TEST_F(MessengerServerTest, AFailedFetchIsRetriedInTheNextRound) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  const std::string said = carol.send(c, {{"type", "text"}, {"body", "once"}});
  server_->fault({{"path", "/conversations/" + c + "/messages"}, {"method", "GET"}, {"status", 500},
                  {"json", {{"error", "internal"}}}});
  ::testing::internal::CaptureStderr();
  alice.sync();  // the round goes on; the conversation is reported
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("conversation " + c + ": "), std::string::npos) << log;
  EXPECT_EQ(alice.conversation(c).messages.size(), 0u);
  // Nothing changed on the server since, yet the next round fetches again.
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), said).body, "once");
}

TEST_F(MessengerServerTest, CommitsThatDontApplyLeadToOneRejoin) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  json last;
  for (int i = 0; i < 3; ++i)
    last = carol.act("send", {{"conversation", c}, {"raw", encode_base64(as_bytes("no commit"))}, {"kind", "commit"}});
  server_->clear_requests();
  ::testing::internal::CaptureStderr();
  alice.sync();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("not applicable"), std::string::npos) << log;
  EXPECT_NE(log.find("re-joining"), std::string::npos) << log;
  // One join for the first; the other two lie before the new join point.
  EXPECT_EQ(requests_to("POST", "/v1/conversations/" + c + "/commits"), 1u);
  const auto& after = alice.conversation(c);
  EXPECT_GT(after.joined_seq, last["seq"].get<std::int64_t>());
  EXPECT_EQ(after.processed_seq, after.joined_seq);
  EXPECT_TRUE(after.messages.empty());

  // The new membership works both ways.
  const std::string said = carol.send(c, {{"type", "text"}, {"body", "welcome back"}});
  auto reply = alice->send_text_message(c, "thanks", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().to_string();
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), said).body, "welcome back");
  EXPECT_EQ(carol.opened(c).back()["body"], "thanks");
}

TEST_F(MessengerServerTest, ADeliveredMessageStaysWhenTheStoreCantBeSaved) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  // A folder in the store's place can't be replaced: every save fails, even
  // as root.
  const fs::path blocker = alice.profile() / profile::kLocalStoreFile;
  fs::remove(blocker);
  fs::create_directories(blocker / "x");
  ::testing::internal::CaptureStderr();
  auto sent = alice->send_text_message(c, "delivered", std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_NE(log.find("not saved"), std::string::npos) << log;
  EXPECT_EQ(carol.opened(c).back()["body"], "delivered");
  EXPECT_EQ(alice.conversation(c).messages.back().id, sent->id);

  // Once saving works again the next save writes it.
  fs::remove_all(blocker);
  ASSERT_TRUE(alice->save_local_store());
  alice.restart();
  EXPECT_EQ(alice.conversation(c).messages.back().id, sent->id);
}

// The user's key, until `stop_after` more files have been protected with it;
// then no further file is written, as when the process is killed there.
class KilledAfterWrites : public platform::MasterKeyStore {
 public:
  explicit KilledAfterWrites(std::shared_ptr<platform::MasterKeyStore> keys) : keys_(std::move(keys)) {}
  void stop_after(int writes) { left_ = writes; }
  Result<SecretBytes> master_key(bool create) override {
    if (create && left_ == 0) return fail("killed");
    if (create && left_ > 0) --left_;
    return keys_->master_key(create);
  }

 private:
  std::shared_ptr<platform::MasterKeyStore> keys_;
  int left_ = -1;
};

TEST_F(MessengerServerTest, AMessageDecryptedBeforeAKillIsReadAfterTheRestart) {
  // Killed before anything reached the disk, between the store and the MLS
  // state, and after both.
  for (int writes : {0, 1, 2}) {
    SCOPED_TRACE(writes);
    Client alice(*world_, 0, "alice-" + std::to_string(writes));
    Bot carol(*server_, "carol-" + std::to_string(writes));
    const std::string c = vor::testing::make_team(alice, {}, {&carol});
    alice.sync();
    const std::string said = carol.send(c, {{"type", "text"}, {"body", "just before the kill"}});
    auto dying = std::make_shared<KilledAfterWrites>(alice.keys());
    alice.close();
    alice.open(dying);
    dying->stop_after(writes);
    ::testing::internal::CaptureStderr();
    (void)alice->sync_conversations(false);
    ::testing::internal::GetCapturedStderr();

    alice.restart();
    alice.sync();
    const auto& messages = alice.conversation(c).messages;
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const ChatMessage& m) { return m.id == said; }), 1);
    EXPECT_EQ(message(alice.conversation(c), said).body, "just before the kill");
    // The state goes on from there: the next message opens too.
    const std::string after = carol.send(c, {{"type", "text"}, {"body", "after the restart"}});
    alice.sync();
    EXPECT_EQ(message(alice.conversation(c), after).body, "after the restart");
  }
}

TEST_F(MessengerServerTest, WhatTheServerTookIsStoredOnceThoughTheSenderNeverHeardAndWhatItMissedIsForgotten) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  const std::string path = "/conversations/" + c + "/messages";
  auto count_of = [&](const std::string& body) {
    const auto& messages = alice.conversation(c).messages;
    return std::count_if(messages.begin(), messages.end(), [&](const ChatMessage& m) { return m.body == body; });
  };
  auto sent = alice->send_text_message(c, "answered", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(alice.conversation(c).outgoing.empty());

  // Taken by the server, its answer lost, and the program killed before it
  // wrote anything more: started again, it stores the message from its note.
  auto dying = std::make_shared<KilledAfterWrites>(alice.keys());
  alice.close();
  alice.open(dying);
  server_->fault({{"method", "POST"}, {"path", path}, {"close_after", true}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(alice->send_text_message(c, "taken, unanswered", std::nullopt));
  dying->stop_after(0);
  alice.restart();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(carol.opened(c).back()["body"], "taken, unanswered");
  alice.sync();
  EXPECT_EQ(count_of("taken, unanswered"), 1);
  const ChatMessage& stored = alice.conversation(c).messages.back();
  EXPECT_TRUE(stored.mine);
  EXPECT_EQ(stored.seq, alice.conversation(c).processed_seq);

  // A change whose answer was lost applies at the next round.
  server_->fault({{"method", "POST"}, {"path", path}, {"close_after", true}});
  EXPECT_FALSE(alice->edit_chat_message(c, sent->id, "answered, edited"));
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), sent->id).body, "answered, edited");

  // One the server never took leaves nothing once a round has seen the end.
  server_->fault({{"method", "POST"}, {"path", path}, {"close", true}});
  EXPECT_FALSE(alice->send_text_message(c, "never taken", std::nullopt));
  EXPECT_EQ(alice.conversation(c).outgoing.size(), 1u);
  alice.sync();
  EXPECT_EQ(count_of("never taken"), 0);
  EXPECT_TRUE(alice.conversation(c).outgoing.empty());
  alice.restart();
  EXPECT_EQ(count_of("taken, unanswered"), 1);
  EXPECT_TRUE(alice.conversation(c).outgoing.empty());
}

TEST_F(MessengerServerTest, ADamagedMlsStateIsMovedAsideAndTheGroupsJoinedAgain) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  const std::string before = carol.send(c, {{"type", "text"}, {"body", "before the damage"}});
  alice.sync();
  alice.close();
  const fs::path state = alice.profile() / profile::kMlsStateFile;
  { std::ofstream(state, std::ios::binary | std::ios::trunc) << "damaged"; }

  ::testing::internal::CaptureStderr();
  alice.open();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("mls.secret is damaged"), std::string::npos) << log;
  EXPECT_NE(log.find("re-joining every conversation"), std::string::npos) << log;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(alice.profile()))
    if (entry.path().filename().string().starts_with("mls.secret.damaged-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside.front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "damaged");

  // The next round joins the group again; both ways work, and the stored
  // messages stay.
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), before).body, "before the damage");
  const std::string later = carol.send(c, {{"type", "text"}, {"body", "after the re-join"}});
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), later).body, "after the re-join");
  auto reply = alice->send_text_message(c, "back", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(carol.opened(c).back()["body"], "back");
}

TEST_F(MessengerServerTest, AGroupCreationMetByAnotherJoinsInTheSameRoundAndTheVersionNeverGoesDown) {
  Client alice(*world_, 0, "alice");
  Client bob(*world_, 1, "bob");
  auto made = bob->new_conversation("group", "Team", "plans", {alice.user_id()});
  ASSERT_TRUE(made) << made.error().to_string();
  const std::string c = *made;
  // Alice's round still sees no group, as if Bob's creation came just after
  // her answer: the server refuses hers, and she joins his.
  answer_next_sync(sync_answer_with(alice, c, [](json& info) {
    info["epoch"] = -1;
    info["in_group"] = false;
  }));
  server_->clear_requests();
  alice.sync();
  EXPECT_EQ(requests_to("POST", "/v1/conversations/" + c + "/group"), 1u);
  EXPECT_EQ(requests_to("POST", "/v1/conversations/" + c + "/commits"), 1u);
  EXPECT_GT(alice.conversation(c).joined_seq, 0);
  auto hi = bob->send_text_message(c, "hi", std::nullopt);
  ASSERT_TRUE(hi) << hi.error().to_string();
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), hi->id).body, "hi");

  // An answer with an older version changes nothing and leaves the version.
  const std::int64_t version = alice->store_snapshot().version;
  answer_next_sync({{"version", 1}, {"conversations", json::array()}, {"left", json::array()}});
  auto changed = alice->sync_conversations(false);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(alice->store_snapshot().version, version);
}

TEST_F(MessengerServerTest, ThreeJoinConflictsPutTheJoinOffAndTheDeviceNeverRemovesItself) {
  Client alice(*world_, 0, "alice");
  Client bob(*world_, 1, "bob");
  auto made = bob->new_conversation("group", "Team", "plans", {alice.user_id()});
  ASSERT_TRUE(made) << made.error().to_string();
  const std::string c = *made;
  const std::string commits = "/v1/conversations/" + c + "/commits";
  server_->fault({{"method", "POST"}, {"path", "/conversations/" + c + "/commits"}, {"status", 409},
                  {"json", {{"error", "epoch_conflict"}}}, {"times", 3}});
  server_->clear_requests();
  ::testing::internal::CaptureStderr();
  alice.sync();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("conversation " + c + ": the conversation keeps changing; joining later"), std::string::npos) << log;
  EXPECT_EQ(requests_to("POST", commits), 3u);
  EXPECT_EQ(requests_to("GET", "/v1/conversations/" + c + "/group-info"), 3u);
  EXPECT_TRUE(alice->conversation_group_members(c).empty());

  // The next round joins.
  alice.sync();
  EXPECT_EQ(requests_to("POST", commits), 4u);
  EXPECT_EQ(alice->conversation_group_members(c).size(), 2u);

  // A removal list holding only her own device leads to no commit.
  answer_next_sync(sync_answer_with(alice, c, [&](json& info) { info["pending_removals"] = {alice.device_id()}; }));
  server_->clear_requests();
  ::testing::internal::CaptureStderr();
  alice.sync();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(requests_to("POST", commits), 0u);
  auto still = bob->send_text_message(c, "still in", std::nullopt);
  ASSERT_TRUE(still) << still.error().to_string();
  alice.sync();
  EXPECT_EQ(message(alice.conversation(c), still->id).body, "still in");
}

TEST_F(MessengerServerTest, OwnFinishedCallsAreRecordedOnceAndTheLastFiftyRemembered) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  auto calls_recorded = [&] {
    const auto& messages = alice.conversation(c).messages;
    return std::count_if(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.kind == "call"; });
  };
  json answer;
  for (int k = 1; k <= 51; ++k) {
    answer = sync_answer_with(alice, c, [&](json& info) {
      info["last_call"] = {{"id", "call-" + std::to_string(k)}, {"started_by", alice.user_id()}, {"answered", true},
                           {"duration", k}};
    });
    answer_next_sync(answer);
    alice.sync();
  }
  const auto& logged = alice.conversation(c).logged_calls;
  ASSERT_EQ(logged.size(), kMaxLoggedCalls);
  EXPECT_EQ(logged.front(), "call-2");
  EXPECT_EQ(logged.back(), "call-51");
  EXPECT_EQ(calls_recorded(), 51);
  EXPECT_EQ(carol.opened(c).back()["call"]["call_id"], "call-51");
  // The newest call listed again is not recorded again.
  answer_next_sync(answer);
  alice.sync();
  EXPECT_EQ(calls_recorded(), 51);
}

TEST_F(MessengerServerTest, ThePostedBodyAndPayloadHoldTheirKeysInOrder) {
  Client alice(*world_, 0, "alice");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  alice.sync();
  const FileRef file{"att-1", "plan.pdf", 1234, "application/pdf", "a2V5", std::string(64, 'a')};
  const std::string file_json =
      R"({"id":"att-1","key":"a2V5","mime":"application/pdf","name":"plan.pdf","sha256":")" + std::string(64, 'a') +
      R"(","size":1234})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<FileRef> file;
    std::optional<std::uint32_t> expiry;
    std::string posted_expiry;  // in the posted body
    std::string payload;        // between "{" and the id
  };
  const Case cases[] = {
      {"text", "hello", std::nullopt, std::nullopt, "0", R"("body":"hello","expires_in":null,)"},
      {"expiring text", "soon gone", std::nullopt, 3600u, "3600", R"("body":"soon gone","expires_in":3600,)"},
      {"file without a caption", "", file, std::nullopt, "0",
       R"("body":"📎 plan.pdf","caption":"","expires_in":null,"file":)" + file_json + ","},
      {"file with a caption", "the plan", file, 60u, "60",
       R"("body":"the plan","caption":"the plan","expires_in":60,"file":)" + file_json + ","},
  };
  const std::string path = "/v1/conversations/" + c + "/messages";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server_->clear_requests();
    auto sent = alice->send_chat_message(c, k.body, k.file, k.expiry);
    ASSERT_TRUE(sent) << sent.error().to_string();
    std::string posted;
    for (const auto& r : server_->requests())
      if (r["method"] == "POST" && r["path"] == path) posted = r["body"];
    const json body = json::parse(posted);
    EXPECT_EQ(posted, body.dump());  // compact, keys in order
    EXPECT_EQ(posted, R"({"epoch":)" + body["epoch"].dump() + R"(,"expires_in":)" + k.posted_expiry +
                          R"(,"payload":)" + body["payload"].dump() + "}");
    const json received = carol.received(c)["received"].back();
    EXPECT_EQ(received["plaintext"], "{" + k.payload + R"("id":")" + sent->id + R"(","ts":)" +
                                         std::to_string(sent->sent_at) + R"(,"type":")" + (k.file ? "file" : "text") +
                                         R"(","v":1})");

    const ChatMessage& stored = message(alice.conversation(c), sent->id);
    EXPECT_EQ(stored.seq, received["seq"].get<std::int64_t>());
    EXPECT_EQ(stored.body, k.body);
    EXPECT_EQ(stored.kind, k.file ? "file" : "text");
    EXPECT_EQ(stored.file, k.file);  // with its key
    EXPECT_EQ(stored.expires_at, k.expiry ? std::optional<std::int64_t>(sent->sent_at + *k.expiry * 1000) : std::nullopt);
  }

  // An answer without a sequence number stores the message at 0.
  server_->fault({{"method", "POST"}, {"path", "/conversations/" + c + "/messages"}, {"status", 200}, {"json", json::object()}});
  auto unnumbered = alice->send_text_message(c, "no number", std::nullopt);
  ASSERT_TRUE(unnumbered) << unnumbered.error().to_string();
  EXPECT_EQ(message(alice.conversation(c), unnumbered->id).seq, 0);
}

TEST_F(MessengerServerTest, PresenceAddedMembersAndTheDirectory) {
  Client alice(*world_, 0, "alice");
  Client dora(*world_, 1, "dora");
  Bot carol(*server_, "carol");
  const std::string c = vor::testing::make_team(alice, {}, {&carol});
  auto body_of = [&](std::string_view method, std::string_view path) {
    for (const auto& r : server_->requests())
      if (r["method"] == method && r["path"] == path) return r["body"].get<std::string>();
    return std::string("none");
  };

  server_->clear_requests();
  ASSERT_TRUE(alice->put_presence("busy"));
  ASSERT_TRUE(dora->put_presence("invisible"));
  EXPECT_EQ(body_of("PUT", "/v1/me/presence"), R"({"status":"busy"})");
  auto presence = alice->get_presence();
  ASSERT_TRUE(presence) << presence.error().to_string();
  EXPECT_EQ(presence->mine, "busy");
  EXPECT_EQ(presence->users.at(alice.user_id()), "busy");
  EXPECT_EQ(presence->users.at(dora.user_id()), "offline");
  EXPECT_EQ(presence->users.at(carol.user_id()), "available");

  // Adding Dora: her own round joins the group, and she reads what follows.
  ASSERT_TRUE(alice->add_members(c, {dora.user_id()}));
  EXPECT_EQ(body_of("POST", "/v1/conversations/" + c + "/members"), R"({"users":[")" + dora.user_id() + R"("]})");
  const auto& members = alice.conversation(c).info->members;
  EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.user_id == dora.user_id(); }));
  dora.sync();
  auto welcome = alice->send_text_message(c, "welcome, dora", std::nullopt);
  ASSERT_TRUE(welcome) << welcome.error().to_string();
  dora.sync();
  EXPECT_EQ(message(dora.conversation(c), welcome->id).body, "welcome, dora");

  auto found = alice->search_directory("DORA");
  ASSERT_TRUE(found) << found.error().to_string();
  auto entry = std::find_if(found->begin(), found->end(), [&](const DirectoryEntry& e) { return e.id == dora.user_id(); });
  ASSERT_NE(entry, found->end());
  EXPECT_EQ(*entry, (DirectoryEntry{dora.user_id(), "dora", "dora D", "", "", std::nullopt}));
  // An answer without its list is an error, not an empty directory.
  server_->fault({{"method", "GET"}, {"path", "/directory"}, {"status", 200}, {"json", json::object()}});
  EXPECT_FALSE(alice->search_directory("dora"));
}

TEST_F(MessengerServerTest, IdsInPathsArePercentEncoded) {
  Client alice(*world_, 0, "alice");
  const std::string odd = "a/b?c#d %ü";
  const std::string encoded = "a%2Fb%3Fc%23d%20%25%C3%BC";
  server_->clear_requests();
  EXPECT_FALSE(alice->fetch_conversation_messages(odd));
  EXPECT_FALSE(alice->join_group_external(odd));
  EXPECT_FALSE(alice->quit_conversation(odd));
  EXPECT_FALSE(alice->add_members(odd, {"u"}));
  EXPECT_FALSE(alice->post_mls_message(odd, as_bytes("x"), std::nullopt));  // no group: a round, then no send
  ASSERT_TRUE(alice->search_directory("a b&c"));
  std::vector<std::string> seen;
  for (const auto& r : server_->requests()) {
    const std::string path = r["path"];
    const std::string query = r["query"];
    if (path == "/v1/sync") continue;
    seen.push_back(r["method"].get<std::string>() + " " + path + (query.empty() ? "" : "?") + query);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /v1/conversations/" + encoded + "/messages?after=0&limit=200",
                      "GET /v1/conversations/" + encoded + "/group-info",
                      "DELETE /v1/conversations/" + encoded + "/members/" + alice.user_id(),
                      "POST /v1/conversations/" + encoded + "/members",
                      "GET /v1/directory?q=a%20b%26c",
                  }));
}

}  // namespace
}  // namespace vor::core
