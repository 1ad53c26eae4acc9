// The messaging commands through the real dispatcher, with Alice's messenger
// talking to the test server through the tunnel and Bob as the other member.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "signed_in_driver.h"
#include "test_client.h"

namespace vor::testing {
namespace {

using nlohmann::json;

// Calls the messaging commands by name with JSON arguments and checks the reply or its error text,
// the requests the server saw and the count of "messenger-changed" events. Most tests work in the
// fixture's ready conversation, where `send` puts a message for them to change or search. The last
// one makes its own group with a bot, and polls in both directions because changes arrive later.
// Event counts add up within a test, so the order of its calls matters.
class MessagingCommands : public SignedInCommandsTest {
 protected:
  // Sends without an expiry; later calls need the `id` in the reply. Where a refusal is expected,
  // tests call the driver themselves to get the error text.
  json send(std::string_view body) {
    return answer(driver().call("send_message", args({{"conversation", *conversation_}, {"body", body}, {"expiresIn", nullptr}})));
  }
};

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST_F(MessagingCommands, BodiesAreTrimmedAndCountedInCharacters) {
  struct Case {
    const char* name;
    std::string body;
    std::string sent;  // empty: refused with "invalid_message"
  };
  // Trimming comes before counting: 20000 letters with a blank on each side are 20002 characters
  // as typed, yet go through because 20000 are left. The no-break space is white space in Unicode
  // and is cut off; U+200B is not, so a body of nothing else counts as text.
  const Case cases[] = {
      {"blanks and line breaks", " \n\t \r\n", ""},
      {"no-break spaces around", "\u00a0x\u00a0", "x"},
      {"a zero-width space is kept", "\u200b", "\u200b"},
      {"a word in blanks", "  hello  ", "hello"},
      {"20000 characters", repeated(" ", 1).append(repeated("a", 20000)).append(" "), repeated("a", 20000)},
      {"20001 characters", repeated("a", 20001), ""},
      {"20001 astral characters", repeated("\U0001F600", 20001), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = driver().call("send_message",
                               args({{"conversation", *conversation_}, {"body", c.body}, {"expiresIn", nullptr}}));
    if (c.sent.empty()) {
      EXPECT_EQ(reply.error(), "invalid_message");
    } else {
      ASSERT_TRUE(reply.ok) << reply.error();
      EXPECT_EQ(json::parse(reply.json())["body"], c.sent);
    }
  }
  // Four of the seven bodies were accepted, and still there is no event: sends aren't announced by
  // this name.
  EXPECT_EQ(events("messenger-changed"), 0u);
}

TEST_F(MessagingCommands, ChecksComeBeforeTheSessionAndEmptyIdsBeforeAnyRequest) {
  test::CommandDriver signed_out;
  EXPECT_EQ(signed_out.call("send_message", R"({"conversation":"c","body":"  ","expiresIn":null})").error(),
            "invalid_message");
  // The blank body above failed on its text although the session was missing too; a good body gets
  // as far as the session. `expiresIn` is left out here, so it is optional.
  EXPECT_EQ(signed_out.call("send_message", R"({"conversation":"c","body":"x"})").error(), "not_signed_in");
  EXPECT_EQ(signed_out.call("conversations").error(), "not_signed_in");
  // Over 200 characters, untrimmed: no search and no session needed.
  EXPECT_EQ(signed_out.call("search_messages", args({{"query", repeated("\U0001F600", 201)}})).json(), "[]");
  EXPECT_EQ(signed_out.call("search_messages", args({{"query", repeated("a", 200)}})).error(), "not_signed_in");

  // Starts the list afresh, so the zero below speaks for these six calls alone.
  server_->clear_requests();
  EXPECT_EQ(driver().call("send_message", R"({"conversation":"","body":"x"})").error(), "bad_request");
  EXPECT_EQ(driver().call("edit_message", R"({"conversation":"c","message":"","body":"x"})").error(), "bad_request");
  EXPECT_EQ(driver().call("delete_message", R"({"conversation":"","message":"m"})").error(), "bad_request");
  EXPECT_EQ(driver().call("react", R"({"conversation":"c","message":"","emoji":"x","on":true})").error(),
            "bad_request");
  EXPECT_EQ(driver().call("leave_conversation", R"({"conversation":""})").error(), "bad_request");
  EXPECT_EQ(driver().call("mark_read", R"({"conversation":""})").error(), "bad_request");
  EXPECT_EQ(server_->requests().size(), 0u);
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  EXPECT_FALSE(driver().call("send_message", R"({"conversation":"c","body":"x","expiresIn":4294967296})").ok);
}

TEST_F(MessagingCommands, ChangesAreAnnouncedOnceAfterSuccessOnly) {
  json sent = send("first");
  const std::string id = sent["id"];
  // Read anew at each use, as the count keeps growing, by one for each change that succeeds. The
  // send above added none, or the first edit would give 2.
  auto changed = [&] { return events("messenger-changed"); };
  const std::string target = args({{"conversation", *conversation_}, {"message", id}});

  EXPECT_TRUE(driver().call("edit_message", args({{"conversation", *conversation_}, {"message", id}, {"body", " second "}})).ok);
  EXPECT_EQ(changed(), 1u);
  EXPECT_TRUE(driver().call("react", args({{"conversation", *conversation_}, {"message", id}, {"emoji", "👍"}, {"on", true}})).ok);
  EXPECT_EQ(changed(), 2u);
  // The same reaction again changes nothing: an error, and no event.
  EXPECT_FALSE(driver().call("react", args({{"conversation", *conversation_}, {"message", id}, {"emoji", "👍"}, {"on", true}})).ok);
  EXPECT_EQ(changed(), 2u);
  EXPECT_TRUE(driver().call("delete_message", target).ok);
  EXPECT_EQ(changed(), 3u);
  EXPECT_FALSE(driver().call("edit_message", args({{"conversation", *conversation_}, {"message", "no-such"}, {"body", "x"}})).ok);
  EXPECT_EQ(changed(), 3u);

  json messages = answer(driver().call("messages", args({{"conversation", *conversation_}})));
  ASSERT_TRUE(messages.is_array());
  // Asking about a conversation that isn't known is no error: `messages` gives an empty list and
  // `mark_read` gives false.
  EXPECT_EQ(answer(driver().call("messages", R"({"conversation":"unknown"})")), json::array());
  EXPECT_EQ(answer(driver().call("mark_read", R"({"conversation":"unknown"})")), false);
  EXPECT_EQ(answer(driver().call("me"))["user_id"], alice_->user_id());
}

TEST_F(MessagingCommands, ConversationsAreCreatedAndLeft) {
  json id = answer(driver().call("create_conversation",
                                 args({{"kind", "group"}, {"name", "Plans"}, {"topic", "t"}, {"members", {bob_->user_id()}}})));
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(events("messenger-changed"), 1u);
  json listed = answer(driver().call("conversations"));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json& c) { return c["id"] == id; }));
  EXPECT_TRUE(driver().call("leave_conversation", args({{"conversation", id}})).ok);
  EXPECT_EQ(events("messenger-changed"), 2u);
}

TEST_F(MessagingCommands, SearchFindsTheNewestAndEmptyQueriesNothing) {
  send("needle in a haystack");
  // The query's case differs from the message's, so a hit shows that the search ignores case.
  json hits = answer(driver().call("search_messages", R"({"query":"NEEDLE"})"));
  ASSERT_FALSE(hits.empty());
  EXPECT_LE(hits.size(), 50u);
  EXPECT_EQ(answer(driver().call("search_messages", R"({"query":""})")), json::array());
}

TEST_F(MessagingCommands, DoNotDisturbFollowsTheOwnStatusExactly) {
  std::atomic<bool>& flag = driver().core().do_not_disturb;
  EXPECT_TRUE(driver().call("set_presence", R"({"status":"dnd"})").ok);
  EXPECT_TRUE(flag.load());
  json presence = answer(driver().call("presence"));
  EXPECT_EQ(presence["mine"], "dnd");
  // Cleared behind the commands' back: `presence` must set the flag again from the status it
  // reads, as no status changes here.
  flag.store(false);
  answer(driver().call("presence"));
  EXPECT_TRUE(flag.load());
  // Either outcome passes, but the flag must agree with it: if "DND" is accepted, it is a status
  // other than "dnd" and the flag goes off.
  auto upper = driver().call("set_presence", R"({"status":"DND"})");
  if (upper.ok) {
    EXPECT_FALSE(flag.load());
  } else {
    EXPECT_TRUE(flag.load());  // refused: unchanged
  }
  EXPECT_TRUE(driver().call("set_presence", R"({"status":"available"})").ok);
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(answer(driver().call("directory", R"({"query":"bob"})")).is_array());
}

// Alice's messages of the conversation as the `messages` command gives them,
// once her messenger's rounds have brought in what `done` waits for (10 s at
// most).
json messages_when(test::CommandDriver& driver, Peer& alice, const std::string& conversation,
                   const std::function<bool(const json&)>& done) {
  // Holds the last list read, even if `done` was never met, so callers must check for what they
  // need before using it.
  json list;
  // The 40 waits of 250 ms make the 10 s. Each round syncs before it reads, and a list that is
  // already complete returns without a wait.
  for (int i = 0; i < 40; ++i) {
    (void)alice.messenger->sync_conversations(false);
    list = json::parse(driver.call("messages", json({{"conversation", conversation}}).dump()).json());
    if (done(list)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return list;
}

// Gives the first match as a pointer into `list`, or null. It holds only while that list lives and
// isn't assigned anew. Each message searched must have `key`, since a const JSON object can't add
// it.
const json* message_with(const json& list, std::string_view key, const json& value) {
  for (const auto& m : list)
    if (m[key] == value) return &m;
  return nullptr;
}

// A ts-mls bot of the server as the other member: what Alice does through the
// commands reaches the bot through the tunnel, and what the bot sends (its
// answer, a reaction, an edit, a deletion) reaches Alice's `messages`.
TEST_F(MessagingCommands, WithATsMlsBotEveryChangeTravelsBothWays) {
  TestBot carol(*server_, "carol");
  const json created = answer(driver().call(
      "create_conversation", args({{"kind", "group"}, {"name", "With Carol"}, {"topic", ""}, {"members", {carol.user_id()}}})));
  ASSERT_TRUE(created.is_string());
  const std::string c = created;
  carol.join(c);
  // From now on the bot answers each text message of others.
  server_->control("POST", "/messaging/bots/" + carol.device_id() + "/answer", json::object());
  // Polls until the bot has opened at least that many messages, each noted as type and body. The
  // list is built anew each round, so nothing counts twice; when time runs out it is returned
  // short, and the caller's comparison fails.
  auto bot_heard = [&](std::size_t at_least) {
    std::vector<std::string> heard;
    for (int i = 0; i < 40; ++i) {
      heard.clear();
      for (const auto& p : carol.opened(c)) heard.push_back(p["type"].get<std::string>() + ":" + p.value("body", ""));
      if (heard.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return heard;
  };

  const std::string mine =
      answer(driver().call("send_message", args({{"conversation", c}, {"body", "hello carol"}, {"expiresIn", nullptr}})))["id"];
  const std::string answer_text = "You said: “hello carol”";
  json seen = messages_when(driver(), *alice_, c, [&](const json& l) { return message_with(l, "body", answer_text); });
  const json* reply = message_with(seen, "body", answer_text);
  ASSERT_NE(reply, nullptr) << seen.dump();
  EXPECT_EQ((*reply)["sender_user"], carol.user_id());
  // Copied out now, as `reply` points into `seen`, which is assigned again further down.
  const std::string theirs = (*reply)["id"];

  EXPECT_TRUE(driver().call("react", args({{"conversation", c}, {"message", theirs}, {"emoji", "👍"}, {"on", true}})).ok);
  EXPECT_TRUE(driver().call("edit_message", args({{"conversation", c}, {"message", mine}, {"body", " hello again "}})).ok);
  // The bot heard these in the order of the commands, with the edit already trimmed. Its own
  // answer isn't among them.
  EXPECT_EQ(bot_heard(3), (std::vector<std::string>{"text:hello carol", "reaction:👍", "edit:hello again"}));

  // The bot's reaction to Alice's message, and its own message edited and
  // another deleted.
  carol.send(c, {{"type", "reaction"}, {"target", mine}, {"emoji", "🎉"}, {"body", "🎉"}, {"on", true}});
  const std::string typo = carol.send(c, {{"type", "text"}, {"body", "typo"}});
  carol.send(c, {{"type", "edit"}, {"target", typo}, {"body", "fixed"}});
  const std::string oops = carol.send(c, {{"type", "text"}, {"body", "oops"}});
  carol.send(c, {{"type", "delete"}, {"target", oops}, {"body", "🗑"}});
  // Waits for both the edit and the deletion, the last things sent. `gone` is tested before it is
  // read, as the message may not have come in yet.
  seen = messages_when(driver(), *alice_, c, [&](const json& l) {
    const json* gone = message_with(l, "id", oops);
    return message_with(l, "body", "fixed") && gone && (*gone)["deleted"] == true;
  });
  // Looked up by the id from the first sending: an edit changes the body, but the message keeps
  // its id.
  const json* fixed = message_with(seen, "id", typo);
  ASSERT_NE(fixed, nullptr) << seen.dump();
  EXPECT_EQ((*fixed)["body"], "fixed");
  EXPECT_EQ((*fixed)["edited"], true);
  // A deleted message isn't dropped from the list; it stays under its id with `deleted` set.
  const json* gone = message_with(seen, "id", oops);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ((*gone)["deleted"], true);
  const json* own = message_with(seen, "id", mine);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ((*own)["body"], "hello again");
  EXPECT_EQ((*own)["reactions"], json::array({json{{"emoji", "🎉"}, {"users", json::array({carol.user_id()})}}}));
  // The edited text is found under the id of "typo", again without regard to case.
  const json found = answer(driver().call("search_messages", R"({"query":"FIXED"})"));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0]["message"]["id"], typo);
  EXPECT_EQ(found[0]["conversation"], c);

  EXPECT_TRUE(driver().call("delete_message", args({{"conversation", c}, {"message", mine}})).ok);
  // This is the fourth thing the bot hears from Alice. Only the type is compared: "delete:" is 7
  // characters, and the body after it is left open.
  EXPECT_EQ(bot_heard(4).back().substr(0, 7), "delete:");
  EXPECT_TRUE(answer(driver().call("mark_read", args({{"conversation", c}}))).is_boolean());
  // Created, reacted, edited, deleted and left announce it, once each; sends
  // and reads do not.
  EXPECT_TRUE(driver().call("leave_conversation", args({{"conversation", c}})).ok);
  // The five are Alice's own commands. The bot's reaction, edit and deletion came in by sync and
  // added none.
  EXPECT_EQ(events("messenger-changed"), 5u);
  const json listed = answer(driver().call("conversations"));
  EXPECT_FALSE(std::any_of(listed.begin(), listed.end(), [&](const json& x) { return x["id"] == c; }));
}

}  // namespace
}  // namespace vor::testing
