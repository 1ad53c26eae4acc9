/*
 * Pins the decisions taken on server texts, session data and window state: which errors end a
 * session or a connection, how long messages are kept, when a message is notified, and the exact
 * window addresses and notification words. Most tests walk a table of inputs and expected results
 * and print the failing input or case name. The window test feeds scripted answers through lambdas
 * and also records the order of the queries. Small builders below make notices and preferences, so
 * a case names only what it varies.
 */
#include "app/pump_rules/pump_rules.h"

#include <gtest/gtest.h>

#include <optional>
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
  // A code counts only when it is the whole text: an added detail, a trailing space or a capital
  // letter makes both answers false. The literal with \x1f is split in two because a hex escape
  // takes every hex digit after it, and the "e" of "expired" is one. Two codes end the session but
  // leave the connection; the other two end both.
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
  // Numbers above the cap give the cap, not 0: 100000 and the largest 64-bit value both become
  // 36500. A value of another type, a negative or fractional number, a missing key, or an array
  // where an object belongs gives 0 without throwing.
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
  // One letter per query in the order asked: e for exists, f for focused, m for minimized, v for
  // visible. "ef" means the decision was reached at the focus query and the other two were not
  // made.
  std::string asked;
};

class ShouldNotifyMessages : public testing::TestWithParam<WindowAnswers> {};

TEST_P(ShouldNotifyMessages, FollowsTheQueriesInOrder) {
  const WindowAnswers& a = GetParam();
  std::string asked;
  // The letter is noted before the answer is worked out, so a query that fails still shows up as
  // asked.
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
  // This call fills `asked` through the lambdas, so it has to come before the comparison of the
  // order.
  EXPECT_EQ(should_notify_messages(window), a.notify);
  EXPECT_EQ(asked, a.asked);
}

// Only a window that is focused, not minimized and visible keeps a notification back. A failed
// query is read differently at each step: focus counts as not focused and notifies at once,
// minimized counts as not minimized and the visibility query follows, and visibility counts as
// visible, so nothing is shown. The case name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique.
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
  // Encoding goes byte by byte: "é" is the two UTF-8 bytes C3 A9 and gives two escapes.
  EXPECT_EQ(percent_encode_step("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(percent_encode_step("AZaz09"), "AZaz09");
  // Stricter than usual URL encoding, which leaves "-", ".", "_" and "~" as they are.
  EXPECT_EQ(percent_encode_step("-._~&#=%"), "%2D%2E%5F%7E%26%23%3D%25");
  // The length is passed because the text starts with a zero byte, at which a plain literal would
  // end. FF has to come out as two digits, so a byte must not be sign-extended on the way.
  EXPECT_EQ(percent_encode_step(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
}

TEST(WindowUrls, EveryFieldIsEncodedSoNoneCanAddAnother) {
  CallEvent call;
  call.conversation = "c1";
  // Unencoded, this caller name would put a second "k" field into the address. Encoded, it stays
  // inside "f", and "k" keeps the real kind, direct.
  call.from = "Ann&k=channel";
  call.kind = "direct";
  call.title = "#x y";
  EXPECT_EQ(incoming_window_url(call), "index.html#incoming&c=c1&f=Ann%26k%3Dchannel&k=direct&t=%23x%20y");
  EXPECT_EQ(call_window_url("c1", "Team · Q3", "channel", true),
            "index.html#call&c=c1&t=Team%20%C2%B7%20Q3&k=channel&v=1");
  // An empty title still writes its key, as "t=", and the flag is written as 0 rather than left
  // out.
  EXPECT_EQ(call_window_url("c1", "", "direct", false), "index.html#call&c=c1&t=&k=direct&v=0");
}

using notifications::Notification;

// The values fill the notice by position, so their order here must follow the order of its
// members. The conversation is "c1" throughout, as no expectation depends on it.
MessageNotice notice(std::string kind, std::string name, std::string sender, std::string body,
                     std::string message_kind = "text", std::optional<std::string> file_name = std::nullopt) {
  return {"c1", std::move(kind), std::move(name), std::move(sender), std::move(body), std::move(message_kind),
          std::move(file_name)};
}

Prefs prefs(std::string language, bool preview, bool sounds = true) {
  Prefs p;
  p.language = std::move(language);
  p.notification_preview = preview;
  p.sounds = sounds;
  return p;
}

// Looks at title, body and sound only. The size check comes first because the loop indexes both
// lists by the length of the first.
bool same(const std::vector<Notification>& a, const std::vector<Notification>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].title != b[i].title || a[i].body != b[i].body || a[i].sound != b[i].sound) return false;
  return true;
}

// Counts pieces, not bytes: 140 times "é" is 280 bytes long.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A channel's title joins "#", its name and the sender; direct and group messages show the sender
// alone, so the group's name "g" appears nowhere. With sounds switched off the first notification
// is silent too.
TEST(MessageNotifications, ThreeOneEachWithSoundOnTheFirstOnly) {
  const std::vector<MessageNotice> three{notice("channel", "ops", "Ann", "hi"), notice("direct", "Bob", "Bob", "yo"),
                                         notice("group", "g", "Cy", "hey")};
  EXPECT_TRUE(same(message_notifications(three, prefs("en", true)),
                   {{"#ops · Ann", "hi", true}, {"Bob", "yo", false}, {"Cy", "hey", false}}));
  EXPECT_TRUE(same(message_notifications(three, prefs("en", true, false)),
                   {{"#ops · Ann", "hi", false}, {"Bob", "yo", false}, {"Cy", "hey", false}}));
}

// Four is the smallest number that is summed up in one notification. Only the exact code "fr"
// gives French; an empty language and "FR" both fall back to English. The summary sounds if the
// preference allows it.
TEST(MessageNotifications, FourOrMoreOneSummaryInTheLanguage) {
  const std::vector<MessageNotice> four(4, notice("direct", "Bob", "Bob", "yo"));
  EXPECT_TRUE(same(message_notifications(four, prefs("", true)), {{"Vorlith", "4 new messages", true}}));
  EXPECT_TRUE(same(message_notifications(four, prefs("fr", true, false)), {{"Vorlith", "4 nouveaux messages", false}}));
  EXPECT_TRUE(same(message_notifications(four, prefs("FR", true)), {{"Vorlith", "4 new messages", true}}));
}

TEST(MessageNotifications, BodiesByPreviewAndKind) {
  struct Case {
    const char* name;
    MessageNotice notice;
    Prefs prefs;
    std::string body;
  };
  // 280 bytes but 140 characters, so a limit counted in bytes would wrongly cut this text.
  const std::string exactly140 = repeat("é", 140);
  // With the preview off, a fixed phrase replaces the content. A file shows its text if it has
  // one, else the clip sign and its name; without a name, the sign and its space remain. An
  // undecryptable message shows its own phrase and not the body "x". The limit is 140 characters:
  // one more cuts the text to 140 and adds the ellipsis, which makes 141.
  const std::vector<Case> cases{
      {"NoPreview", notice("direct", "B", "B", "secret"), prefs("en", false), "New message"},
      {"NoPreviewFrench", notice("direct", "B", "B", "secret"), prefs("fr", false), "Nouveau message"},
      {"FileWithBody", notice("direct", "B", "B", "see this", "file", "a.pdf"), prefs("en", true), "see this"},
      {"FileWithoutBody", notice("direct", "B", "B", "", "file", "a.pdf"), prefs("en", true), "📎 a.pdf"},
      {"FileWithoutName", notice("direct", "B", "B", "", "file"), prefs("en", true), "📎 "},
      {"Undecryptable", notice("direct", "B", "B", "x", "undecryptable"), prefs("en", true),
       "Message that could not be decrypted"},
      {"UndecryptableFrench", notice("direct", "B", "B", "x", "undecryptable"), prefs("fr", true),
       "Message impossible à déchiffrer"},
      {"Exactly140Characters", notice("direct", "B", "B", exactly140), prefs("en", true), exactly140},
      {"141Characters", notice("direct", "B", "B", exactly140 + "x"), prefs("en", true), exactly140 + "…"},
  };
  for (const Case& c : cases) {
    const auto shown = message_notifications({c.notice}, c.prefs);
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].body, c.body) << c.name;
  }
}

// The 140-character limit applies to bodies, not titles: a sender name of 10000 characters is kept
// whole. Markup also goes through unchanged at this stage.
TEST(MessageNotifications, MarkupAndLongNamesPassAsText) {
  const std::string long_name = repeat("n", 10000);
  const auto shown = message_notifications({notice("channel", "<b>x</b>", long_name, "<i>hi</i>")}, prefs("en", true));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "#<b>x</b> · " + long_name);
  EXPECT_EQ(shown[0].body, "<i>hi</i>");  // escaped for the service by the notification layer
}

TEST(IncomingCallNotification, DirectAndGroupInBothLanguages) {
  // Filled by position; the last three values are the caller, the kind and the title. A direct
  // call's body names only the caller, while a channel call adds "#" and the title, here "#ops".
  CallEvent direct{CallEvent::Type::incoming, "c1", "call1", "Ann", "direct", "Ann"};
  CallEvent channel{CallEvent::Type::incoming, "c2", "call2", "Ann", "channel", "ops"};
  const auto en_direct = incoming_call_notification(direct, Language::English);
  EXPECT_EQ(en_direct.title, "Incoming call");
  EXPECT_EQ(en_direct.body, "Ann is calling you");
  EXPECT_FALSE(en_direct.sound);
  EXPECT_EQ(incoming_call_notification(channel, Language::English).body, "Ann started a call in #ops");
  EXPECT_EQ(incoming_call_notification(direct, Language::French).title, "Appel entrant");
  EXPECT_EQ(incoming_call_notification(direct, Language::French).body, "Ann vous appelle");
  EXPECT_EQ(incoming_call_notification(channel, Language::French).body, "Ann a lancé un appel dans #ops");
  EXPECT_EQ(incoming_window_title(Language::French), "Appel entrant");
}

}  // namespace
}  // namespace vor::app
