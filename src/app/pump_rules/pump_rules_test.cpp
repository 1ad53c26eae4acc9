#include "app/pump_rules/pump_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vor::app {
namespace {

TEST(EndsSession, OnlyTheFourWholeCodes) {
  struct Case {
    std::string text;
    bool session;
    bool connection;
  };
  const std::vector<Case> cases{
      {"session_expired", true, false},
      {"unauthenticated", true, false},
      {"user_disabled", true, true},
      {"device_not_active", true, true},
      {"session_expired\x1f" "expired at noon", false, false},
      {"user_disabled ", false, false},
      {"Session_expired", false, false},
      {"not_connected", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ends_session(c.text), c.session) << c.text;
    EXPECT_EQ(ends_connection(c.text), c.connection) << c.text;
  }
}

TEST(RetentionDays, UnsignedIntegersUpTo36500AndNothingElse) {
  struct Case {
    const char* session;
    std::uint32_t days;
  };
  const std::vector<Case> cases{
      {R"({"policies":{"message_retention_days":30}})", 30},
      {R"({"policies":{"message_retention_days":36500}})", 36500},
      {R"({"policies":{"message_retention_days":100000}})", 36500},
      {R"({"policies":{"message_retention_days":18446744073709551615}})", 36500},
      {R"({"policies":{"message_retention_days":0}})", 0},
      {R"({"policies":{"message_retention_days":-5}})", 0},
      {R"({"policies":{"message_retention_days":2.5}})", 0},
      {R"({"policies":{"message_retention_days":"30"}})", 0},
      {R"({"policies":{"message_retention_days":true}})", 0},
      {R"({"policies":{"message_retention_days":null}})", 0},
      {R"({"policies":{}})", 0},
      {R"({"policies":[30]})", 0},
      {R"({})", 0},
      {R"([])", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(retention_days(json::Document::parse(c.session)), c.days) << c.session;
}

// Each answer: 1 yes, 0 no, -1 the query fails; the queries asked are noted.
struct WindowAnswers {
  const char* name;
  bool exists;
  int focused, minimized, visible;
  bool notify;
  std::string asked;
};

class ShouldNotifyMessages : public testing::TestWithParam<WindowAnswers> {};

TEST_P(ShouldNotifyMessages, FollowsTheQueriesInOrder) {
  const WindowAnswers& a = GetParam();
  std::string asked;
  auto answer = [&](char name, int value) -> Result<bool> {
    asked += name;
    if (value < 0) return fail("window query failed");
    return value == 1;
  };
  const MainWindowQueries window{
      [&] { asked += 'e'; return a.exists; },
      [&] { return answer('f', a.focused); },
      [&] { return answer('m', a.minimized); },
      [&] { return answer('v', a.visible); },
  };
  EXPECT_EQ(should_notify_messages(window), a.notify);
  EXPECT_EQ(asked, a.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShouldNotifyMessages,
    testing::Values(WindowAnswers{"NoMainWindow", false, 1, 0, 1, true, "e"},
                    WindowAnswers{"NotFocused", true, 0, 0, 1, true, "ef"},
                    WindowAnswers{"FocusQueryFails", true, -1, 0, 1, true, "ef"},
                    WindowAnswers{"FocusedButMinimized", true, 1, 1, 1, true, "efm"},
                    WindowAnswers{"FocusedAndVisible", true, 1, 0, 1, false, "efmv"},
                    WindowAnswers{"MinimizedQueryFailsCountsAsNot", true, 1, -1, 1, false, "efmv"},
                    WindowAnswers{"FocusedButHidden", true, 1, 0, 0, true, "efmv"},
                    WindowAnswers{"VisibilityQueryFails", true, 1, 0, -1, false, "efmv"},
                    WindowAnswers{"BothLaterQueriesFail", true, 1, -1, -1, false, "efmv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PercentEncodeStep, KeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(percent_encode_step(""), "");
  EXPECT_EQ(percent_encode_step("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(percent_encode_step("AZaz09"), "AZaz09");
  EXPECT_EQ(percent_encode_step("-._~&#=%"), "%2D%2E%5F%7E%26%23%3D%25");
  EXPECT_EQ(percent_encode_step(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
}

TEST(WindowUrls, EveryFieldIsEncodedSoNoneCanAddAnother) {
  CallEvent call;
  call.conversation = "c1";
  call.from = "Ann&k=channel";
  call.kind = "direct";
  call.title = "#x y";
  EXPECT_EQ(incoming_window_url(call), "index.html#incoming&c=c1&f=Ann%26k%3Dchannel&k=direct&t=%23x%20y");
  EXPECT_EQ(call_window_url("c1", "Team · Q3", "channel", true),
            "index.html#call&c=c1&t=Team%20%C2%B7%20Q3&k=channel&v=1");
  EXPECT_EQ(call_window_url("c1", "", "direct", false), "index.html#call&c=c1&t=&k=direct&v=0");
}

}  // namespace
}  // namespace vor::app
