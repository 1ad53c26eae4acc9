// The call commands through the real dispatcher and the test server behind
// its tunnels, without windows (the window paths are tried in Chromium).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/call_windows.h"
#include "log_texts.h"
#include "signed_in_driver.h"

namespace vor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// A file that can't be opened gives an empty text, so a missing log shows up as a failed match
// below rather than an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CallCommands : public SignedInCommandsTest {
 protected:
  // The base set-up has to come first, since profile() goes through driver_.
  void SetUp() override {
    SignedInCommandsTest::SetUp();
    std::filesystem::create_directories(profile());
  }
  // The ring belongs to the process, not to the fixture, so it is stopped here even when a test
  // fails midway; otherwise it could ring on into the next test.
  void TearDown() override {
    app::process_ring().stop();
    SignedInCommandsTest::TearDown();
  }
  std::filesystem::path profile() const { return driver_->folders().data() / "com.vorlith.app" / "profile"; }
  json call(std::string_view command, const json& arguments, std::string_view window = "main") {
    return answer(driver().call(command, arguments.dump(), window));
  }
  // For calls that must fail: a call that succeeds is reported with its answer, but the test goes
  // on with whatever error text the reply holds.
  std::string error_of(std::string_view command, const json& arguments, std::string_view window = "main") {
    auto reply = driver().call(command, arguments.dump(), window);
    EXPECT_FALSE(reply.ok) << reply.json();
    return reply.error();
  }
  std::size_t server_requests() const { return server_->requests().size(); }
};

TEST_F(CallCommands, KeyIsStandardBase64OfThirtyTwoBytes) {
  json key = call("call_key", {{"conversation", *conversation_}});
  const std::string text = key["key"];
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, which give three
  // more and one '=': 44 in all.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_TRUE(key["epoch"].is_number_unsigned());
}

TEST_F(CallCommands, JoinStatusSignalAndLeave) {
  json offer = call("call_join", {{"conversation", *conversation_}, {"sdp", "v=0\r\no=alice\r\n"}}, "call");
  // The signal and the leave below both pass this id back; once this one participant has left, the
  // status shows no call.
  const std::string participant = offer["participant"];
  EXPECT_FALSE(participant.empty());
  json state = call("call_status", {{"conversation", *conversation_}});
  EXPECT_EQ(state["call"]["started_by"], alice_->user_id());
  EXPECT_TRUE(call("call_answer", {{"conversation", *conversation_}, {"participant", participant}, {"sdp", "v=0\r\n"}})
                  .is_null());
  EXPECT_TRUE(call("call_leave", {{"conversation", *conversation_}, {"participant", participant}}, "call").is_null());
  EXPECT_TRUE(call("call_status", {{"conversation", *conversation_}})["call"].is_null());
}

// The call page joined, then its window went without a goodbye: the program
// leaves the call for it, and the call ends for the others.
TEST_F(CallCommands, ACallWindowGoneWhileJoinedLeavesTheCall) {
  call("call_join", {{"conversation", *conversation_}, {"sdp", "v=0\r\no=alice\r\n"}}, "call");
  app::on_window_event(driver().dispatcher().app(), {shell::WindowEvent::Kind::Closed, "call", ""});
  EXPECT_EQ(driver().events_named("call-state").size(), 1u);
  bool ended = false;
  // The leave may reach the server after the event handler has returned, so the status is polled
  // for up to 100 times 50 ms, about five seconds.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = call("call_status", {{"conversation", *conversation_}})["call"].is_null();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  // A window that left the call itself leaves nothing to do.
  const auto before = server_requests();
  app::on_window_event(driver().dispatcher().app(), {shell::WindowEvent::Kind::Closed, "call", ""});
  // A leave sent in the background would arrive a little late; counting at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_requests(), before);
}

TEST_F(CallCommands, BadIdsAreRefusedBeforeARequest) {
  const std::string long_id(129, 'a');
  const auto before = server_requests();
  // Both ends of the allowed length, each just outside it: no bytes and 129.
  for (const std::string& id : {std::string(), long_id}) {
    EXPECT_EQ(error_of("call_status", {{"conversation", id}}), "bad_request");
    EXPECT_EQ(error_of("call_join", {{"conversation", id}, {"sdp", "v=0"}}), "bad_request");
    // The conversation is a real one here, so the refusal can only come from the participant id.
    EXPECT_EQ(error_of("call_signal", {{"conversation", *conversation_}, {"participant", id}}), "bad_request");
    EXPECT_EQ(error_of("call_leave", {{"conversation", id}, {"participant", "p"}}), "bad_request");
    EXPECT_EQ(error_of("call_decline", {{"conversation", id}}), "bad_request");
    EXPECT_EQ(error_of("call_key", {{"conversation", id}}), "bad_request");
    EXPECT_EQ(error_of("call_open", {{"conversation", id}, {"title", ""}, {"kind", "direct"}, {"video", false}}),
              "bad_request");
  }
  EXPECT_EQ(server_requests(), before);
  // 128 bytes is still an id (one the server does not know).
  EXPECT_NE(error_of("call_status", {{"conversation", std::string(128, 'a')}}), "bad_request");
}

TEST_F(CallCommands, WindowCommandsWithoutWindows) {
  EXPECT_EQ(error_of("call_open", {{"conversation", *conversation_}, {"title", "t"}, {"kind", "direct"}, {"video", true}}),
            "call_window_failed");
  EXPECT_THAT(test::log_texts(profile() / "notify.log"), ElementsAre("call window not shown: no window system"));

  // The ring is started so that the check below means something: accepting stops it and announces
  // call-accept even though no window opens.
  app::process_ring().start();
  EXPECT_EQ(error_of("call_accept", {{"conversation", *conversation_}, {"title", "t"}, {"kind", "direct"}}),
            "call_window_failed");
  EXPECT_FALSE(app::process_ring().ringing());
  ASSERT_EQ(driver().events_named("call-accept").size(), 1u);
  EXPECT_EQ(driver().events_named("call-accept")[0].payload, json(*conversation_).dump());
  // The ring's own line (no sound output here) aside, the accept's lines.
  std::vector<std::string> log = test::log_texts(profile() / "call.log");
  std::erase_if(log, [](const std::string& line) { return line.find(" ring: no sound output: ") != line.npos; });
  const std::string version(app::kVersion);
  EXPECT_THAT(log, ElementsAre(version + " accept: " + conversation_->substr(0, 8),
                               version + " accept: call window not opened: call_window_failed"));
  EXPECT_THAT(test::log_texts(profile() / "notify.log"),
              ElementsAre("call window not shown: no window system", "call window not shown: no window system"));

  // The argument is missing here as well, yet the answer is "forbidden": the refusal of the window
  // wins over the missing argument.
  EXPECT_EQ(error_of("call_fullscreen", json::object()), "forbidden");
  EXPECT_EQ(error_of("call_fullscreen", {{"on", true}}, "incoming"), "forbidden");
  for (const char* command : {"call_ringing", "call_ring_stop", "call_hangup", "call_show", "call_close"})
    EXPECT_TRUE(call(command, json::object()).is_null()) << command;
}

TEST_F(CallCommands, CallLogLinesAreCutAndCannotForgeLines) {
  EXPECT_TRUE(call("call_log", {{"line", std::string(2500, 'x')}}).is_null());
  EXPECT_TRUE(call("call_log", {{"line", "a\r\n1 0.2.40 forged"}}).is_null());
  // The explicit length keeps the NUL and the four letters after it; built from the literal alone,
  // the string would end at "nul".
  EXPECT_TRUE(call("call_log", {{"line", std::string("nul\0here", 8)}}).is_null());
  const std::string log = read_file(profile() / "call.log");
  // The space before and the newline after pin the run to exactly 2000, so 500 of the 2500
  // characters must be gone.
  std::string whole_cut(" ");
  whole_cut.append(2000, 'x');
  whole_cut += '\n';
  EXPECT_THAT(log, HasSubstr(whole_cut));
  EXPECT_THAT(log, Not(HasSubstr(std::string(2001, 'x'))));
  EXPECT_THAT(log, Not(HasSubstr("\n1 0.2.40 forged")));
  // Three calls, three newlines: the CR and LF inside the second text did not start a line of
  // their own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_EQ(driver().call("call_log", R"({"line":1})").ok, false);
}

}  // namespace
}  // namespace vor::testing
