// The event pump through the real tunnel and test server: Alice's messenger in
// the command driver's Core, Bob sending and calling, the notifications as
// the mock notification daemon received them (the test runs on a private
// session bus with python3-dbusmock; see with-notification-daemon.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/call_windows.h"
#include "app/event_pump.h"
#include "command_driver.h"
#include "core/calls/calls.h"
#include "peers.h"

namespace vor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

const std::string kPid = std::to_string(getpid());

// The Notify calls the daemon logged since the test began.
std::vector<std::string> notify_calls() {
  std::vector<std::string> calls;
  const char* log = std::getenv("VOR_NOTIFY_CALLS");
  if (!log) return calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto call = line.substr(line.find(' ') + 1);
    if (call.starts_with("Notify ")) calls.push_back(call);
  }
  return calls;
}

void forget_notify_calls() {
  if (const char* log = std::getenv("VOR_NOTIFY_CALLS")) std::ofstream(log, std::ios::trunc);
}

std::string notify_line(const std::string& title, const std::string& body, bool sound) {
  const std::string hints = sound ? R"({"sound-name": "message-new-instant", "desktop-entry": "com.vorlith.app", )"
                                  : R"({"desktop-entry": "com.vorlith.app", "suppress-sound": True, )";
  return "Notify \"Vorlith\" 0 \"com.vorlith.app\" \"" + title + "\" \"" + body + "\" [] " + hints +
         "\"sender-pid\": " + kPid + "} -1";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EventPumpTest : public vor::testing::PeerPairTest {
 protected:
  void SetUp() override {
    // Short long polls: rounds come quickly and a pump ends soon after its
    // session leaves the slot.
    server_->control("POST", "/messaging/long-poll", {{"ms", 300}});
    server_->control("DELETE", "/faults");
    forget_notify_calls();
    driver_ = std::make_unique<test::CommandDriver>();
    std::filesystem::create_directories(app_profile());  // as enrollment leaves it
    core().connection.set(alice_->link);
    core().session.set(alice_->messenger);
  }

  void TearDown() override {
    driver_.reset();  // waits for the pump to end
    process_ring().stop();
  }

  Core& core() { return driver_->core(); }
  App& app() { return driver_->dispatcher().app(); }
  std::vector<test::RecordedEvent> events(std::string_view name) const { return driver_->events_named(name); }
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout = 20s) {
    return driver_->recorder().wait_for(name, count, timeout);
  }
  // Waits for an event of that name with that payload.
  bool wait_for_payload(std::string_view name, std::string_view payload) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& event : events(name))
        if (event.payload == payload) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::filesystem::path app_profile() const { return driver_->folders().data() / "com.vorlith.app" / "profile"; }

  // Starts the pump and waits for its first round.
  void start_and_wait_first_round() {
    start_event_pump(app());
    ASSERT_TRUE(wait_for("connection", 1));
  }

  // Holds Alice's next sync request for `hold` on the server, then answers
  // it with everything that arrived meanwhile, so what Bob sends now comes
  // in one round. Waits for the poll under way to end first.
  void hold_next_sync(std::chrono::milliseconds hold) {
    server_->fault({{"method", "GET"}, {"path", "/sync"}, {"delay_ms", hold.count()}});
    std::this_thread::sleep_for(600ms);
  }

  void send_from_bob(const std::string& body) {
    auto sent = bob_->messenger->send_text_message(*conversation_, body, std::nullopt);
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  std::unique_ptr<test::CommandDriver> driver_;
};

TEST_F(EventPumpTest, FirstRoundAnnouncesTheMessengerAndDiscardsOlderNotices) {
  send_from_bob("before the pump");
  start_and_wait_first_round();
  EXPECT_EQ(events("connection")[0].payload, "\"online\"");
  EXPECT_GE(events("messenger-changed").size(), 1u);
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(events("incoming"), IsEmpty());
  EXPECT_THAT(notify_calls(), IsEmpty());
}

TEST_F(EventPumpTest, ThreeMessagesAreThreeNotificationsFourAreOne) {
  start_and_wait_first_round();
  hold_next_sync(2s);
  for (const char* body : {"one", "two", "three"}) send_from_bob(body);
  ASSERT_TRUE(wait_for("incoming", 1));
  EXPECT_EQ(Json::parse(events("incoming")[0].payload).size(), 3u);
  // Previews are off by default.
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("bob D", "New message", true),
                                          notify_line("bob D", "New message", false),
                                          notify_line("bob D", "New message", false)));
  EXPECT_THAT(read_file(app_profile() / "notify.log"), HasSubstr(" shown\n"));

  forget_notify_calls();
  hold_next_sync(2s);
  for (const char* body : {"a", "b", "c", "d"}) send_from_bob(body);
  ASSERT_TRUE(wait_for("incoming", 2));
  EXPECT_EQ(Json::parse(events("incoming")[1].payload).size(), 4u);
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("Vorlith", "4 new messages", true)));
}

TEST_F(EventPumpTest, DoNotDisturbStillEmitsIncomingButShowsNothing) {
  core().do_not_disturb.store(true);
  start_and_wait_first_round();
  send_from_bob("quiet please");
  ASSERT_TRUE(wait_for("incoming", 1));
  EXPECT_THAT(notify_calls(), IsEmpty());
}

// What a failed sync round does, by the server's error.
struct SyncFailure {
  Json answer;
  std::string event;    // "signed-out" or "connection"
  std::string payload;  // the event's JSON payload
  bool session_kept;
  bool connection_kept;
};

class EventPumpEndings : public EventPumpTest, public ::testing::WithParamInterface<SyncFailure> {};

TEST_P(EventPumpEndings, EndTheSessionOnlyForTheWholeCode) {
  const SyncFailure& c = GetParam();
  start_and_wait_first_round();
  server_->fault({{"method", "GET"}, {"path", "/sync"}, {"status", 401}, {"json", c.answer}});
  ASSERT_TRUE(wait_for_payload(c.event, c.payload));
  if (c.session_kept) {
    // The pump carries on after its pause and comes back online.
    const std::size_t before = events("connection").size();
    ASSERT_TRUE(wait_for("connection", before + 1, 10s));
    EXPECT_EQ(events("connection").back().payload, "\"online\"");
  } else {
    for (int i = 0; i < 100 && core().event_pump_running.load(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(core().event_pump_running.load());
  }
  EXPECT_EQ(core().session.get() != nullptr, c.session_kept);
  EXPECT_EQ(core().connection.get() != nullptr, c.connection_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EventPumpEndings,
    ::testing::Values(SyncFailure{{{"error", "session_expired"}}, "signed-out", "\"session_expired\"", false, true},
                    SyncFailure{{{"error", "unauthenticated"}}, "signed-out", "\"unauthenticated\"", false, true},
                    SyncFailure{{{"error", "user_disabled"}}, "signed-out", "\"user_disabled\"", false, false},
                    SyncFailure{{{"error", "device_not_active"}}, "signed-out", "\"device_not_active\"", false, false},
                    SyncFailure{{{"error", "session_expired"}, {"reason", "later"}}, "connection",
                                "\"session_expired\\u001flater\"", true, true},
                    SyncFailure{{{"error", "session_expiredx"}}, "connection", "\"session_expiredx\"", true, true}));

TEST_F(EventPumpTest, HistoryStepFillsTheSlotAndIsAnnounced) {
  start_and_wait_first_round();
  ASSERT_TRUE(wait_for("history-status", 1));
  const auto status = core().history_status.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(events("history-status")[0].payload, json::to_text(*status));
}

TEST_F(EventPumpTest, IncomingCallIsNotifiedRungAndEnded) {
  start_and_wait_first_round();
  auto offer = core::post_call_join(*bob_->link, *conversation_, "v=0\r\no=bob calls\r\n");
  ASSERT_TRUE(offer) << offer.error().to_string();
  ASSERT_TRUE(wait_for("call-event", 1));
  const Json incoming = Json::parse(events("call-event")[0].payload);
  EXPECT_EQ(incoming["type"], "incoming");
  EXPECT_EQ(incoming["from"], "bob D");
  EXPECT_TRUE(process_ring().ringing());
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("Incoming call", "bob D is calling you", false)));
  // No windows without Chromium: the failure is logged in both logs.
  EXPECT_THAT(read_file(app_profile() / "call.log"), HasSubstr("incoming: window not shown: no window system"));
  EXPECT_THAT(read_file(app_profile() / "notify.log"), HasSubstr("incoming call window not shown: no window system"));

  ASSERT_TRUE(core::post_call_leave(*bob_->link, *conversation_, offer->participant));
  ASSERT_TRUE(wait_for("call-event", 2));
  EXPECT_EQ(Json::parse(events("call-event")[1].payload)["type"], "ended");
  EXPECT_FALSE(process_ring().ringing());
}

// Sign-out and Bob's sign-in while Alice's round waits on the server: what
// that round brings is hers and is dropped.
TEST_F(EventPumpTest, ARoundOfTheLastUserNotifiesNobody) {
  start_and_wait_first_round();
  hold_next_sync(2s);
  core().session.set(nullptr);
  core().connection.set(bob_->link);
  core().session.set(bob_->messenger);
  start_event_pump(app());
  send_from_bob("for alice only");
  // Bob's first round, then some of his long polls.
  ASSERT_TRUE(wait_for("connection", 2));
  std::this_thread::sleep_for(3s);
  EXPECT_THAT(events("incoming"), IsEmpty());
  EXPECT_THAT(notify_calls(), IsEmpty());
}

// A session-ending error of Alice's round, answered after Bob signed in,
// leaves Bob's session and connection alone and signs nobody out.
TEST_F(EventPumpTest, AnOldRoundsEndingErrorLeavesTheNewSession) {
  start_and_wait_first_round();
  server_->fault(
      {{"method", "GET"}, {"path", "/sync"}, {"status", 401}, {"json", {{"error", "user_disabled"}}}, {"delay_ms", 1500}});
  std::this_thread::sleep_for(600ms);
  core().session.set(nullptr);
  core().connection.set(bob_->link);
  core().session.set(bob_->messenger);
  std::this_thread::sleep_for(3s);
  EXPECT_THAT(events("signed-out"), IsEmpty());
  EXPECT_EQ(core().session.get(), bob_->messenger);
  EXPECT_EQ(core().connection.get(), bob_->link);
  EXPECT_TRUE(core().event_pump_running.load());
}

}  // namespace
}  // namespace vor::app
