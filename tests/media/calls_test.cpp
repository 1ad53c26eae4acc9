// Call signalling between two clients through the test server: ring,
// answer with the server's renegotiation, leave and the call records;
// decline; the signal long poll's two ways of ending.
#include <gtest/gtest.h>

#include <future>

#include "core/calls/calls.h"
#include "peers.h"

namespace vor::core {
namespace {

using testing::Peer;
using testing::TestServer;
using testing::value_or_throw;

// The tests call in the same conversation, so each one that starts a call also ends it.
class CallsTest : public testing::PeerPairTest {
 protected:
  void SetUp() override { server_->control("DELETE", "/faults"); }

  // Events are produced by synchronising and handed out once: a later call returns only what is
  // new since the previous one.
  static std::vector<CallEvent> events_after_sync(Peer& peer) {
    value_or_throw(peer.messenger->sync_conversations(false));
    return peer.messenger->take_call_events();
  }
  // Picks the call records out of the whole message list, including those of earlier calls in the
  // conversation.
  static std::vector<ChatMessage> call_records(const Peer& peer) {
    std::vector<ChatMessage> out;
    for (const auto& m : peer.messenger->conversation_message_list(*conversation_))
      if (m.kind == "call") out.push_back(m);
    return out;
  }
  // Takes the path without the "/v1" prefix that the server records, and counts exact matches
  // only.
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["path"] == "/v1" + path;
    return n;
  }
};

TEST_F(CallsTest, RingAnswerSignalsAndLeave) {
  const auto& a = *alice_->link;
  const auto& b = *bob_->link;
  auto offer = post_call_join(a, *conversation_, "v=0\r\no=alice offer\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n");
  ASSERT_TRUE(offer) << offer.error().to_string();
  EXPECT_FALSE(offer->participant.empty());
  // The answer names the participant the join returned, which shows that both parts belong
  // together.
  EXPECT_NE(offer->sdp.find("answer " + offer->participant), std::string::npos);

  // The caller's own call doesn't ring for her; Bob learns of it through
  // synchronisation: it rings.
  EXPECT_TRUE(events_after_sync(*alice_).empty());
  auto ringing = events_after_sync(*bob_);
  ASSERT_EQ(ringing.size(), 1u);
  EXPECT_EQ(ringing[0].type, CallEvent::Type::incoming);
  EXPECT_EQ(ringing[0].from, "alice D");  // her display name
  EXPECT_EQ(ringing[0].kind, "direct");
  auto state = fetch_call_state(b, *conversation_);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->at("call").at("started_by"), alice_->user_id());
  const std::string call_id = state->at("call").at("id");

  // Bob answers by joining; the server renegotiates with Alice, who answers.
  auto joined = post_call_join(b, *conversation_, "v=0\r\no=bob offer\r\n");
  ASSERT_TRUE(joined) << joined.error().to_string();
  auto renegotiation = fetch_call_signal(a, *conversation_, offer->participant);
  ASSERT_TRUE(renegotiation) << renegotiation.error().to_string();
  // The result has two layers: the outer one tells whether the request worked, the inner one
  // whether there was an offer.
  ASSERT_TRUE(*renegotiation);
  // The offer is Alice's, but it names Bob's participant, since his joining caused it.
  EXPECT_NE((*renegotiation)->find("renegotiate " + joined->participant), std::string::npos);
  ASSERT_TRUE(post_call_answer(a, *conversation_, offer->participant, "v=0\r\no=alice answer\r\n"));
  auto recorded = server_->control("GET", "/calls/participants/" + offer->participant);
  EXPECT_EQ(recorded["answers"], nlohmann::json::array({"v=0\r\no=alice answer\r\n"}));

  // Both leave: the call ends, Alice records it once, Bob receives the record.
  ASSERT_TRUE(post_call_leave(b, *conversation_, joined->participant));
  ASSERT_TRUE(post_call_leave(a, *conversation_, offer->participant));
  // Her participant is already gone, so leaving a second time is refused by the server.
  auto refused = post_call_leave(a, *conversation_, offer->participant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(api_error_code(refused.error()), "not_found");
  // The order matters: Alice's rounds come before Bob's, because she writes the record that his
  // round has to bring. Her second round must not add another one.
  auto ended_for_alice = events_after_sync(*alice_);
  value_or_throw(alice_->messenger->sync_conversations(false));
  auto ended = events_after_sync(*bob_);
  for (const auto* events : {&ended_for_alice, &ended}) {
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].type, CallEvent::Type::ended);
    EXPECT_EQ((*events)[0].call_id, call_id);
  }
  for (const Peer* peer : {alice_, bob_}) {
    auto records = call_records(*peer);
    // Exactly one record on each side, so this test needs a conversation without earlier calls.
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].call);
    EXPECT_EQ(records[0].call->call_id, call_id);
    EXPECT_TRUE(records[0].call->answered);
    EXPECT_FALSE(records[0].call->declined);
    // Alice started the call and wrote the record, so it is hers on her device and a received
    // message on Bob's.
    EXPECT_EQ(records[0].mine, peer == alice_);
  }
}

TEST_F(CallsTest, DeclineEndsTheRingingCall) {
  auto offer = post_call_join(*alice_->link, *conversation_, "v=0\r\no=alice again\r\n");
  ASSERT_TRUE(offer) << offer.error().to_string();
  // Bob has to see the call ringing before he declines it.
  ASSERT_EQ(events_after_sync(*bob_).size(), 1u);
  ASSERT_TRUE(post_call_decline(*bob_->link, *conversation_));
  // Leave and decline send the two-character body {}.
  auto requests = server_->requests();
  // Read before the next synchronisation, which would add requests and move the decline away from
  // the end.
  EXPECT_EQ(requests.back()["body"], "{}");

  // Only the synchronisation is wanted here: it tells Alice of the decline, so that she can record
  // the call.
  events_after_sync(*alice_);
  value_or_throw(alice_->messenger->sync_conversations(false));
  auto records = call_records(*alice_);
  ASSERT_FALSE(records.empty());
  // back() is the newest record; earlier tests may have left others in the list.
  EXPECT_FALSE(records.back().call->answered);
  EXPECT_TRUE(records.back().call->declined);
  auto state = fetch_call_state(*bob_->link, *conversation_);
  ASSERT_TRUE(state);
  // With no call going on, the member is still present and holds null, so at() doesn't throw.
  EXPECT_TRUE(state->at("call").is_null());
  // Nothing rings any more: a second decline is the server's refusal.
  EXPECT_EQ(api_error_code(post_call_decline(*bob_->link, *conversation_).error()), "no_call");
}

TEST_F(CallsTest, SignalWaitsEndAtTheServersTimeOutOrTheClients) {
  auto quiet = post_call_join(*alice_->link, *conversation_, "v=0\r\no=alice waits\r\n");
  auto held = post_call_join(*bob_->link, *conversation_, "v=0\r\no=bob waits\r\n");
  ASSERT_TRUE(quiet && held);
  // Alice's renegotiation offer (for Bob's join) is taken first.
  ASSERT_TRUE(*fetch_call_signal(*alice_->link, *conversation_, quiet->participant));
  // The server holds Bob's wait past the 40 s of the long-poll client.
  server_->control("POST", "/calls/signal-wait", {{"ms", 45'000}, {"participant", held->participant}});
  // Alice's first signal request is dropped here; otherwise hers would count as two below.
  server_->clear_requests();

  const auto started = std::chrono::steady_clock::now();
  // launch::async gives Bob's wait its own thread, so both waits run side by side. The lambda
  // refers to local variables. If an ASSERT returns early, the destructor of the future waits for
  // the thread, and held was declared earlier, so it is destroyed later.
  auto bob_wait = std::async(std::launch::async,
                             [&] { return fetch_call_signal(*bob_->link, *conversation_, held->participant); });
  auto alice_wait = fetch_call_signal(*alice_->link, *conversation_, quiet->participant);
  const auto alice_took = std::chrono::steady_clock::now() - started;
  // A 204 after the server's 25 s: no offer and no error.
  ASSERT_TRUE(alice_wait) << alice_wait.error().to_string();
  EXPECT_FALSE(*alice_wait);
  // One second less than the server's 25 leaves room for timing differences.
  EXPECT_GE(alice_took, std::chrono::seconds(24));

  auto bob_result = bob_wait.get();
  ASSERT_FALSE(bob_result);
  // No answer arrived, so this is the client's own time-out and not an error reported by the
  // server.
  EXPECT_FALSE(bob_result.error().api_error());
  EXPECT_EQ(bob_result.error().code(), "the server did not answer in time");
  // One request each: nothing is retried underneath.
  EXPECT_EQ(requests_to("/conversations/" + *conversation_ + "/call/" + quiet->participant + "/signal"), 1u);
  EXPECT_EQ(requests_to("/conversations/" + *conversation_ + "/call/" + held->participant + "/signal"), 1u);

  // Both leave, so no call is left running in the shared conversation.
  ASSERT_TRUE(post_call_leave(*bob_->link, *conversation_, held->participant));
  ASSERT_TRUE(post_call_leave(*alice_->link, *conversation_, quiet->participant));
}

TEST_F(CallsTest, AnswersThatLackTheirPartsAndIceServers) {
  const std::string join_path = "/conversations/" + *conversation_ + "/call/join";
  // A fault without "times" serves a single request, so the next one can set a different answer.
  // This one has an "sdp" but no participant, the one below a participant but a number as "sdp";
  // each error names the unusable part.
  server_->fault({{"path", join_path}, {"status", 200}, {"json", {{"sdp", "x"}}}});
  EXPECT_EQ(post_call_join(*alice_->link, *conversation_, "v=0").error().to_string(), "no participant");
  server_->fault({{"path", join_path}, {"status", 200}, {"json", {{"participant", "p"}, {"sdp", 5}}}});
  EXPECT_EQ(post_call_join(*alice_->link, *conversation_, "v=0").error().to_string(), "no answer");

  // No relay forward: refused before any request.
  server_->clear_requests();
  EXPECT_EQ(call_ice_servers(*alice_->link, {}).error().to_string(), "no call relay in the tunnel");
  EXPECT_TRUE(server_->requests().empty());

  server_->control("POST", "/calls/ice", {{"username", "u1"}, {"credential", "c1"}});
  const std::vector<std::string> forwards = {"127.0.0.1:40000", "192.168.1.20:40001"};
  auto ice = call_ice_servers(*alice_->link, forwards);
  ASSERT_TRUE(ice) << ice.error().to_string();
  // Each forward becomes one TURN address over UDP, in the order given, and all of them share the
  // user name and credential the server issued.
  EXPECT_EQ(*ice, (IceServer{{"turn:127.0.0.1:40000?transport=udp", "turn:192.168.1.20:40001?transport=udp"}, "u1",
                             "c1"}));
  // A missing user name is no error: it comes back empty and the credential is still used.
  server_->fault({{"path", "/calls/ice"}, {"status", 200}, {"json", {{"credential", "c2"}}}});
  ice = call_ice_servers(*alice_->link, forwards);
  ASSERT_TRUE(ice) << ice.error().to_string();
  EXPECT_EQ(ice->username, "");
  EXPECT_EQ(ice->credential, "c2");
}

}  // namespace
}  // namespace vor::core
