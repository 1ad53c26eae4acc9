// The event pump through the real tunnel and test server: Alice's messenger in
// the command driver's Core, Bob sending and calling, the notifications as
// the mock notification daemon received them (the test runs on a private
// session bus with python3-dbusmock; see with-notification-daemon.sh). Then
// the same with the application's windows in real Chromium under Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/admin_window.h"
#include "app/call_windows.h"
#include "app/event_pump.h"
#include "app/shell_channel.h"
#include "command_driver.h"
#include "core/calls/calls.h"
#include "log_texts.h"
#include "peers.h"
#include "shell_fixture.h"

namespace vor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using vor::testing::PeerPair;
using vor::testing::ShellFixture;
using vor::testing::TestServer;
using vor::testing::signed_in_pair;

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
  EXPECT_THAT(test::log_texts(app_profile() / "notify.log"), ElementsAre("shown", "shown", "shown"));

  forget_notify_calls();
  hold_next_sync(2s);
  for (const char* body : {"a", "b", "c", "d"}) send_from_bob(body);
  ASSERT_TRUE(wait_for("incoming", 2));
  EXPECT_EQ(Json::parse(events("incoming")[1].payload).size(), 4u);
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("Vorlith", "4 new messages", true)));
  EXPECT_THAT(test::log_texts(app_profile() / "notify.log"), ElementsAre("shown", "shown", "shown", "shown"));
}

// With previews on the text is the notification's body; the log keeps only
// whether it was shown.
TEST_F(EventPumpTest, APreviewShowsTheTextWhichNeverReachesTheLog) {
  ASSERT_TRUE(driver_->call("set_prefs", R"({"prefs":{"notification_preview":true}})").ok);
  start_and_wait_first_round();
  send_from_bob("the door code is 4711");
  ASSERT_TRUE(wait_for("incoming", 1));
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("bob D", "the door code is 4711", true)));
  EXPECT_THAT(test::log_texts(app_profile() / "notify.log"), ElementsAre("shown"));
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
  // No windows without Chromium: the failure is logged in both logs. The
  // call's notification is not logged; the ring says once per process when
  // it has no sound output.
  std::vector<std::string> call_log = test::log_texts(app_profile() / "call.log");
  const std::string version(kVersion);
  if (!call_log.empty() && call_log[0].starts_with(version + " ring: ")) {
    EXPECT_THAT(call_log[0], StartsWith(version + " ring: no sound output: "));
    call_log.erase(call_log.begin());
  }
  EXPECT_THAT(call_log, ElementsAre(version + " incoming: window not shown: no window system"));
  EXPECT_THAT(test::log_texts(app_profile() / "notify.log"),
              ElementsAre("incoming call window not shown: no window system"));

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

// Leaving the program while a round waits on the server: closing the exit
// gate does not wait for that long poll, and when it answers (with a message
// of Bob's), the pump ends without touching what the program has freed by
// then: no event, no notification.
TEST_F(EventPumpTest, ARoundAnsweredAfterExitTouchesNothing) {
  start_and_wait_first_round();
  hold_next_sync(4s);
  send_from_bob("after the exit");
  const auto closing = std::chrono::steady_clock::now();
  app().exit_gate->close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s) << "the exit waited for the long poll";
  // From here on the program would free Core, the sink and the shell.
  const std::size_t before = driver_->recorder().events().size();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(driver_->recorder().events().size(), before);
  EXPECT_THAT(notify_calls(), IsEmpty());
  // Its thread ended at the gate without clearing the flag, as it must.
  core().event_pump_running.store(false);
}

// The page's own notifications through the command: shown as asked and
// logged, or, without a notification service, the service's error as the
// answer (a null would read as success) and in the log.
TEST(NotifyCommand_markup, ShowsTheNoticeAsAskedAndLogsIt) {
  forget_notify_calls();
  test::CommandDriver driver;
  const auto profile = driver.folders().data() / "com.vorlith.app" / "profile";
  std::filesystem::create_directories(profile);
  const test::Reply reply = driver.call("notify", R"({"title":"Ada","body":"a <b>bold</b> move","sound":false})");
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.json(), "null");
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("Ada", "a &lt;b&gt;bold&lt;/b&gt; move", false)));
  EXPECT_THAT(test::log_texts(profile / "notify.log"), ElementsAre("shown"));
}

TEST(NotifyCommand_none, AnswersAndLogsTheServicesError) {
  test::CommandDriver driver;
  const auto profile = driver.folders().data() / "com.vorlith.app" / "profile";
  std::filesystem::create_directories(profile);
  const test::Reply reply = driver.call("notify", R"({"title":"Ada","body":"the door code is 4711","sound":true})");
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.error(), StartsWith("notification service: "));
  EXPECT_THAT(test::log_texts(profile / "notify.log"), ElementsAre(StartsWith("not shown: notification service")));
  EXPECT_THAT(test::log_texts(profile / "notify.log"), Each(Not(HasSubstr("4711"))));
}

// The pump with the windows it reads and opens: Alice's main window in real
// Chromium, the commands of its pages through the real dispatcher.
class EventPumpWindows : public ShellFixture {
 protected:
  static void SetUpTestSuite() { pair_ = signed_in_pair().release(); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    server().control("POST", "/messaging/long-poll", {{"ms", 300}});
    server().control("DELETE", "/faults");
    forget_notify_calls();
    driver_ = std::make_unique<test::CommandDriver>();
    std::filesystem::create_directories(driver_->folders().data() / "com.vorlith.app" / "profile");
    driver_->core().connection.set(pair_->alice.link);
    driver_->core().session.set(pair_->alice.messenger);
    commands_ = &dispatching_.emplace(driver_->dispatcher());
    also_on_window_event_ = [this](const shell::WindowEvent& e) { app::on_window_event(app(), e); };
    ShellFixture::SetUp();
    app().shell = shell_.get();
  }
  void TearDown() override {
    // The pump ends before the shell it asks goes.
    driver_->core().session.set(nullptr);
    for (int i = 0; i < 600 && driver_->core().event_pump_running.load(); ++i) std::this_thread::sleep_for(50ms);
    ShellFixture::TearDown();
    app().shell = nullptr;
    process_ring().stop();
    driver_.reset();
  }
  const TestServer& server() const { return pair_->world->server(); }
  App& app() { return driver_->dispatcher().app(); }
  std::vector<test::RecordedEvent> events(std::string_view name) const { return driver_->events_named(name); }
  bool wait_for(std::string_view name, std::size_t count) {
    return driver_->recorder().wait_for(name, count, 20s);
  }
  void start_and_wait_first_round() {
    start_event_pump(app());
    ASSERT_TRUE(wait_for("connection", 1));
  }
  void send_from_bob(const std::string& body) {
    auto sent = pair_->bob.messenger->send_text_message(pair_->conversation, body, std::nullopt);
    ASSERT_TRUE(sent) << sent.error().to_string();
  }
  bool gone(const std::string& label) {
    return eventually([&] { return !shell_->has_window(label); });
  }

  static PeerPair* pair_;
  std::unique_ptr<test::CommandDriver> driver_;
  std::optional<app::DispatchingHandler> dispatching_;
};
PeerPair* EventPumpWindows::pair_ = nullptr;

// Asked of the main window itself: focused and shown keeps messages quiet
// (they still reach the page), minimised they are notified.
TEST_F(EventPumpWindows, MessagesAreNotifiedOnlyWhileTheMainWindowIsNotInFront) {
  ASSERT_TRUE(eventually([&] { return eval("main", "document.hasFocus()").get<bool>(); }));
  start_and_wait_first_round();
  send_from_bob("seen in the window");
  ASSERT_TRUE(wait_for("incoming", 1));
  EXPECT_THAT(notify_calls(), IsEmpty());

  shell::WindowBounds minimized;
  minimized.state = "minimized";
  ASSERT_TRUE(shell_->set_window_bounds("main", minimized));
  // Asked again every 2 s while it isn't so: on a loaded two-core machine
  // the first request once did not take within 20 s.
  int looks = 0;
  ASSERT_TRUE(eventually([&] {
    auto bounds = shell_->window_bounds("main");
    if (bounds && bounds->state == "minimized") return true;
    if (++looks % 20 == 0) shell_->set_window_bounds("main", minimized);
    return false;
  }));
  send_from_bob("while away");
  ASSERT_TRUE(wait_for("incoming", 2));
  EXPECT_THAT(notify_calls(), ElementsAre(notify_line("bob D", "New message", true)));
}

// Bob's call rings in a window of its own, which the call's end closes.
TEST_F(EventPumpWindows, ACallOpensTheIncomingWindowAndItsEndClosesIt) {
  start_and_wait_first_round();
  auto offer = core::post_call_join(*pair_->bob.link, pair_->conversation, "v=0\r\no=bob calls\r\n");
  ASSERT_TRUE(offer) << offer.error().to_string();
  ASSERT_TRUE(wait_for("call-event", 1));
  const Json seen = Json::parse(events("call-event")[0].payload);
  const CallEvent call{CallEvent::Type::incoming, seen["conversation"], seen["call_id"], seen["from"], seen["kind"],
                       seen["title"]};
  ASSERT_TRUE(eventually([&] { return shell_->has_window("incoming"); }));
  wait_for_page("incoming");
  const std::string url = incoming_window_url(call);
  EXPECT_EQ(eval("incoming", "location.hash").get<std::string>(), url.substr(url.find('#')));
  EXPECT_NE(url.find("&f=bob%20D&k=direct&"), std::string::npos) << url;
  EXPECT_TRUE(eventually([&] { return eval("incoming", "document.title").get<std::string>() == "Incoming call"; }));
  EXPECT_TRUE(process_ring().ringing());

  ASSERT_TRUE(core::post_call_leave(*pair_->bob.link, pair_->conversation, offer->participant));
  ASSERT_TRUE(wait_for("call-event", 2));
  EXPECT_TRUE(gone("incoming"));
  EXPECT_FALSE(process_ring().ringing());
}

// A session that the server ends takes its windows along: the administration
// pages close at once, the call is hung up and its window goes 4 s later.
TEST_F(EventPumpWindows, ASessionEndingErrorClosesTheAdminAndCallWindows) {
  ASSERT_TRUE(open_admin_window(app()));
  wait_for_page("admin");
  ASSERT_TRUE(open_call_window(app(), pair_->conversation, "bob D", "direct", false));
  wait_for_page("call");
  start_and_wait_first_round();
  server().fault({{"method", "GET"}, {"path", "/sync"}, {"status", 401}, {"json", {{"error", "session_expired"}}}});
  ASSERT_TRUE(wait_for("signed-out", 1));
  EXPECT_TRUE(gone("admin"));
  EXPECT_EQ(events("call-hangup").size(), 1u);
  EXPECT_TRUE(gone("call"));
  EXPECT_EQ(driver_->core().session.get(), nullptr);
}

}  // namespace
}  // namespace vor::app
