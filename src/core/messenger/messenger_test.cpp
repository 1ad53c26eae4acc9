/*
 * Tests the parts of the messenger that run without a server or an MLS group: the rules for edits,
 * reactions and deletions, expiry times, random ids, the send loop and the paging loop. Payloads
 * are written as JSON text, parsed by payload_of and applied to small message lists built by
 * text_message. The two loops take their work as callbacks, so the tests hand them lambdas that
 * count calls and return scripted results. That makes it possible to check how often a loop
 * encrypts, posts, syncs or fetches, and not just what it returns in the end.
 */
#include "core/messenger/messenger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.h"
#include "profile/profile.h"
#include "core/messenger/store_file.h"
#include "core/messenger/text/text.h"
#include "platform/data_protection/data_protection.h"

namespace vor::core {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so the text given here must be valid JSON.
json::Document payload_of(std::string_view text) { return *json::parse_document(text); }

// The sender doubles as display name. The ownership rules compare sender_user, so that argument
// decides who may edit or delete the message.
ChatMessage text_message(std::string id, std::int64_t seq, std::string sender, std::string body = "hello") {
  ChatMessage m;
  m.id = std::move(id);
  m.seq = seq;
  m.sender_user = std::move(sender);
  m.sender_name = m.sender_user;
  m.body = std::move(body);
  m.kind = "text";
  m.verified = true;
  return m;
}

// ---- the rules of changes ----

TEST(ControlPayload, Rules) {
  // t1 is alice's text and t2 is bob's file. With bob as the sender, an edit of t2 passes the
  // ownership check and is refused for its kind alone.
  std::vector<ChatMessage> base = {text_message("t1", 1, "alice"), text_message("t2", 2, "bob")};
  base[1].kind = "file";
  base[1].file = FileRef{"f1", "a.txt", 3, "text/plain", "KEY", "00"};
  struct Case {
    const char* name;
    const char* sender;
    std::string payload;
    bool changed;
  };
  // Exactly the largest body allowed. The case that appends "y" is one byte over and must be
  // refused.
  const std::string long_body(kMaxBodyBytes, 'x');
  const Case cases[] = {
      {"no target", "alice", R"({"type":"delete"})", false},
      {"empty target", "alice", R"({"type":"delete","target":""})", false},
      {"unknown target", "alice", R"({"type":"delete","target":"zz"})", false},
      {"delete own", "alice", R"({"type":"delete","target":"t1"})", true},
      {"delete someone else's", "bob", R"({"type":"delete","target":"t1"})", false},
      {"edit own text", "alice", R"({"type":"edit","target":"t1","body":" new "})", true},
      {"edit someone else's", "bob", R"({"type":"edit","target":"t1","body":"x"})", false},
      {"edit a file message", "bob", R"({"type":"edit","target":"t2","body":"x"})", false},
      {"edit to white space", "alice", R"({"type":"edit","target":"t1","body":" \u3000\n"})", false},
      {"edit of 65536 bytes", "alice", R"({"type":"edit","target":"t1","body":")" + long_body + "\"}", true},
      {"edit of 65537 bytes", "alice", R"({"type":"edit","target":"t1","body":")" + long_body + "y\"}", false},
      {"react", "bob", R"({"type":"reaction","target":"t1","emoji":"👍"})", true},
      {"react with 8 characters", "bob", R"({"type":"reaction","target":"t1","emoji":"👍👍👍👍👍👍👍👍"})", true},
      {"react with 9 characters", "bob", R"({"type":"reaction","target":"t1","emoji":"aaaaaaaaa"})", false},
      {"react with nothing", "bob", R"({"type":"reaction","target":"t1","emoji":""})", false},
      {"take back a reaction never made", "bob", R"({"type":"reaction","target":"t1","emoji":"👍","on":false})", false},
      {"unknown type", "alice", R"({"type":"poke","target":"t1"})", false},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy, so one change can't influence the next case and base stays
    // usable for the comparison below.
    auto messages = base;
    EXPECT_EQ(apply_control_payload(messages, c.sender, payload_of(c.payload)).has_value(), c.changed) << c.name;
    if (!c.changed) {
      // A refusal must leave the list exactly as it was; send_control_message and apply_page both
      // treat an empty result as no change.
      EXPECT_EQ(messages, base) << c.name;
    }
  }
}

// Follows one reaction through its life: bob and carol join it, repeated or pointless requests
// report no change, and the entry goes away with its last user.
TEST(ControlPayload, ReactionsAddRemoveAndVanish) {
  std::vector<ChatMessage> messages = {text_message("t1", 1, "alice")};
  // The value of "on" is pasted into the JSON as it stands, so a caller can pass a bare true or
  // false or a quoted string.
  auto react = [&](const char* who, const char* on) {
    return apply_control_payload(messages, who,
                                 payload_of(std::string(R"({"type":"reaction","target":"t1","emoji":"ok","on":)") +
                                            on + "}"))
        .has_value();
  };
  EXPECT_TRUE(react("bob", "true"));
  EXPECT_FALSE(react("bob", "true"));
  EXPECT_TRUE(react("carol", "\"yes\""));  // anything but false is on
  EXPECT_EQ(messages[0].reactions, (std::vector<Reaction>{{"ok", {"bob", "carol"}}}));
  // Dave is not among the users, so taking his reaction back changes nothing, although the entry
  // for "ok" exists.
  EXPECT_FALSE(react("dave", "false"));
  EXPECT_TRUE(react("bob", "false"));
  EXPECT_TRUE(react("carol", "false"));
  EXPECT_TRUE(messages[0].reactions.empty());
}

TEST(ControlPayload, DeletionIsFinal) {
  std::vector<ChatMessage> messages = {text_message("t1", 1, "alice")};
  messages[0].reactions = {{"ok", {"bob"}}};
  // The result is the position of the changed message, here 0, so it is compared with a number and
  // not just tested for a value.
  ASSERT_EQ(apply_control_payload(messages, "alice", payload_of(R"({"type":"delete","target":"t1"})")), 0u);
  EXPECT_TRUE(messages[0].deleted);
  EXPECT_TRUE(messages[0].body.empty());
  EXPECT_TRUE(messages[0].reactions.empty());
  // Even the author gets no further change through: a deleted message is turned away before the
  // type of the change is looked at.
  EXPECT_FALSE(apply_control_payload(messages, "alice", payload_of(R"({"type":"edit","target":"t1","body":"x"})")).has_value());
  EXPECT_FALSE(apply_control_payload(messages, "alice", payload_of(R"({"type":"delete","target":"t1"})")).has_value());
}

TEST(ReceivedExpiry, OnlyOneToThirtyDaysFromTheEarlierTime) {
  // Milliseconds, well after the ts of 1000 used in most cases, so the earlier of the two times is
  // normally the payload's.
  const std::int64_t now = 1'000'000'000;
  struct Case {
    std::string payload;
    std::optional<std::int64_t> expected;
  };
  // The limits are in seconds and the results in milliseconds. With expires_in 1 and ts 1000 the
  // result is 1000 + 1 * 1000 = 2000. A number given as a string counts as no expiry, and without
  // a ts the count starts at now.
  const Case cases[] = {
      {R"({"expires_in":0,"ts":1000})", std::nullopt},
      {R"({"expires_in":-5,"ts":1000})", std::nullopt},
      {R"({"expires_in":2592001,"ts":1000})", std::nullopt},
      {R"({"expires_in":"60","ts":1000})", std::nullopt},
      {R"({"expires_in":1,"ts":1000})", 1000 + 1000},
      {R"({"expires_in":2592000,"ts":1000})", 1000 + 2'592'000'000},
      {R"({"expires_in":60})", now + 60'000},
      {R"({"expires_in":60,"ts":99999999999999})", now + 60'000},  // a future time does not lengthen it
  };
  for (const auto& c : cases) EXPECT_EQ(received_expiry(payload_of(c.payload), now), c.expected) << c.payload;
}

TEST(SendExpiry, ZeroIsNoneAndThirtyDaysIsTheLimit) {
  // The star unwraps the Result and leaves the optional inside it, so this expects success with no
  // expiry, not a failure.
  EXPECT_EQ(*checked_expiry(std::nullopt), std::nullopt);
  EXPECT_EQ(*checked_expiry(0u), std::nullopt);
  EXPECT_EQ(*checked_expiry(kMaxExpirySeconds), std::optional<std::uint32_t>(kMaxExpirySeconds));
  auto refused = checked_expiry(kMaxExpirySeconds + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid expiry");
}

TEST(RandomId, ThirtyTwoLowerHexDigits) {
  auto a = new_random_id();
  auto b = new_random_id();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal ids would mean that the generator repeats itself; by chance this is practically
  // impossible with 32 hex digits.
  EXPECT_NE(*a, *b);
}

// ---- the send loop ----

Error conflict() { return Error(ApiError{409, "epoch_conflict", std::nullopt, std::nullopt}); }

struct ScriptedSend {
  std::vector<bool> group_ready;           // per encrypt call
  std::vector<Result<std::int64_t>> posts;  // per post call
  int encrypts = 0, posted = 0, rounds = 0;
  std::optional<Error> round_failure;

  // The lambdas hold a pointer to this object, so it must outlive the returned steps and stay
  // where it is.
  PostSteps steps() {
    return {
        .encrypt = [this]() -> Result<std::optional<EncryptedMessage>> {
          bool ready = encrypts < static_cast<int>(group_ready.size()) ? group_ready[encrypts] : true;
          ++encrypts;
          // An empty optional inside a successful Result means that there is no active group yet,
          // which the loop answers with a sync round and not with an error.
          if (!ready) return std::optional<EncryptedMessage>();
          return std::optional<EncryptedMessage>(EncryptedMessage{Bytes{1}, 7});
        },
        .post = [this](const EncryptedMessage&) -> Result<std::int64_t> { return posts.at(posted++); },
        .sync_round = [this]() -> Result<void> {
          ++rounds;
          if (round_failure) return fail(*round_failure);
          return {};
        },
    };
  }
};

// Each block scripts one course of the loop: success on the last attempt, conflicts until the
// attempts run out, one missing group, a group that stays missing, an error that is not retried,
// and a failing sync round.
TEST(PostWithRetries, ConflictsAndMissingGroups) {
  {
    ScriptedSend s;
    s.posts = {fail(conflict()), fail(conflict()), fail(conflict()), 42};
    EXPECT_EQ(*post_with_retries(s.steps()), 42);
    EXPECT_EQ(s.rounds, 3);
    EXPECT_EQ(s.encrypts, 4);  // every attempt encrypts anew
  }
  {
    ScriptedSend s;
    s.posts = {fail(conflict()), fail(conflict()), fail(conflict()), fail(conflict())};
    auto r = post_with_retries(s.steps());
    ASSERT_FALSE(r);
    EXPECT_EQ(api_error_code(r.error()), "epoch_conflict");
    EXPECT_EQ(r.error().contexts(), std::vector<std::string>{"sending the message"});
    // Three rounds for four conflicts: after the last attempt the conflict is returned at once, as
    // no attempt is left to profit from a round.
    EXPECT_EQ(s.rounds, 3);
  }
  {
    ScriptedSend s;
    s.group_ready = {false};
    s.posts = {5};
    EXPECT_EQ(*post_with_retries(s.steps()), 5);
    EXPECT_EQ(s.rounds, 1);
  }
  {
    ScriptedSend s;
    // A missing group uses up an attempt just as a conflict does, so four of them end the loop
    // before anything was posted.
    s.group_ready = {false, false, false, false};
    auto r = post_with_retries(s.steps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the message could not be sent");
    EXPECT_EQ(s.posted, 0);
  }
  {
    ScriptedSend s;
    s.posts = {fail(Error(ApiError{403, "not_member", std::nullopt, std::nullopt}))};
    auto r = post_with_retries(s.steps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "sending the message: not_member (HTTP 403)");
    // Errors other than an epoch conflict would not be cured by a sync round, so none is run.
    EXPECT_EQ(s.rounds, 0);
  }
  {
    ScriptedSend s;
    s.posts = {fail(conflict())};
    s.round_failure = Error("could not connect to the server");
    auto r = post_with_retries(s.steps());
    ASSERT_FALSE(r);
    // The failure of the round replaces the conflict that led to it and carries no "sending the
    // message" context.
    EXPECT_EQ(r.error().to_string(), "could not connect to the server");
  }
}

// ---- paging ----

TEST(PageThrough, EndsOnAnEmptyPageAndOnAPageWithoutProgress) {
  std::int64_t position = 0;
  std::vector<std::int64_t> asked;
  // Pages move the position to 200, 400, then the server keeps sending a
  // page that moves nothing.
  auto fetch = [&](std::int64_t after) -> Result<bool> {
    asked.push_back(after);
    // Asked after 0 the position becomes 200, asked after 200 it becomes 400. Asked after 400 it
    // stays, and although fetch still returns true, the loop must stop instead of asking for 400
    // for ever.
    if (after < 400) position += 200;
    return true;
  };
  ASSERT_TRUE(page_through([&] { return position; }, fetch));
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 200, 400}));

  asked.clear();
  position = 0;
  // False stands for an empty page and ends the loop after a single request.
  ASSERT_TRUE(page_through([&] { return position; }, [&](std::int64_t after) -> Result<bool> {
    asked.push_back(after);
    return false;
  }));
  EXPECT_EQ(asked, std::vector<std::int64_t>{0});

  auto failed = page_through([&] { return position; }, [](std::int64_t) -> Result<bool> { return fail("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "boom");
}

}  // namespace
}  // namespace vor::core
