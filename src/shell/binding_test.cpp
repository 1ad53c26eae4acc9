/*
 * Checks the envelope reader and the builders of replies and events as text. One test covers
 * accepted calls, a table covers refusals and the id each can be answered with, and the last two
 * parse or compare the built parameters to show that valid JSON arrives unchanged while other text
 * is replaced.
 */
#include "shell/binding.h"

#include <gtest/gtest.h>

namespace vor::shell {
namespace {

TEST(BindingCall, ReadsTheEnvelopeAndKeepsArgsAsSent) {
  auto call = read_binding_call(R"({"id":7,"cmd":"app_info","args":{"a": [1, 2]}})");
  ASSERT_TRUE(call) << call.error().error;
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "app_info");
  EXPECT_EQ(call->args_json, R"({"a": [1, 2]})");
  // The id is 2^53, the highest accepted, and it follows cmd to show that member order does not
  // matter.
  auto bare = read_binding_call(R"({"cmd":"x","id":9007199254740992})");
  ASSERT_TRUE(bare) << bare.error().error;
  EXPECT_EQ(bare->args_json, "null");
  // An array or a repeated key inside args is the dispatcher's to refuse.
  auto array = read_binding_call(R"({"id":1,"cmd":"x","args":[1]})");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->args_json, "[1]");
}

// One row of the table; name becomes the suffix of the generated test's name, so it must be unique
// and keep to letters and digits.
struct Refused {
  const char* name;
  std::string payload;
  std::optional<std::uint64_t> answered_id;  // none: dropped
  const char* error;
};

class BindingRefusals : public ::testing::TestWithParam<Refused> {};

TEST_P(BindingRefusals, AnswerWhenTheyCanAndDropOtherwise) {
  auto call = read_binding_call(GetParam().payload);
  // Must stop the test on failure, because error() may be used only when the result holds no
  // value.
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().id, GetParam().answered_id);
  EXPECT_EQ(call.error().error, GetParam().error);
}

// Rows differ in how far reading got before it failed. "RepeatedId" had stored 1 when the second
// id came, so 1 is answered; "IdAbove2To53" is one past the limit and stores nothing.
// "TwoMebibytes" holds a valid id 8, yet the size check comes before any reading.
INSTANTIATE_TEST_SUITE_P(
    Table, BindingRefusals,
    ::testing::Values(Refused{"NotJson", "app_info", std::nullopt, "bad_request"},
                      Refused{"NoId", R"({"cmd":"app_info"})", std::nullopt, "bad_request"},
                      Refused{"IdZero", R"({"id":0,"cmd":"app_info"})", std::nullopt, "bad_request"},
                      Refused{"IdFraction", R"({"id":1.5,"cmd":"app_info"})", std::nullopt, "bad_request"},
                      Refused{"IdText", R"({"id":"7","cmd":"app_info"})", std::nullopt, "bad_request"},
                      Refused{"IdAbove2To53", R"({"id":9007199254740993,"cmd":"x"})", std::nullopt, "bad_request"},
                      Refused{"RepeatedId", R"({"id":1,"id":2,"cmd":"x"})", 1, "bad_request"},
                      Refused{"RepeatedCmd", R"({"id":3,"cmd":"x","cmd":"y"})", 3, "bad_request"},
                      Refused{"NoCmd", R"({"id":4,"args":null})", 4, "bad_request"},
                      Refused{"CmdNotText", R"({"id":5,"cmd":5})", 5, "bad_request"},
                      Refused{"TrailingText", R"({"id":6,"cmd":"x"} x)", 6, "bad_request"},
                      Refused{"TwoMebibytes",
                              R"({"id":8,"cmd":"x","args":")" + std::string(2u << 20, 'a') + R"("})",
                              std::nullopt, "payload_too_large"}),
    [](const auto& info) { return std::string(info.param.name); });

// The params as Chromium reads them: one JSON object.
json::Document params_of(const std::string& text) {
  auto params = json::parse_document(text);
  EXPECT_TRUE(params) << text;
  // EXPECT_TRUE lets the test go on, so a failed parse yields an empty document instead of
  // dereferencing an error.
  return params ? *params : json::Document();
}

TEST(BindingCalls, HandTheJsonValueToThePageAsGiven) {
  // Compared as text, not parsed, so that a change in the value's spacing, key order or escapes
  // would show.
  const std::string reply = reply_call(7, 3, true, R"({"b":1, "a":["x\u2028"]})");
  EXPECT_EQ(reply, R"({"executionContextId":7,"functionDeclaration":"function(i,o,v){vorlithReceive.reply(i,o,v)}",)"
                   R"("arguments":[{"value":3},{"value":true},{"value":{"b":1, "a":["x\u2028"]}}]})");
  EXPECT_EQ(params_of(reply)["arguments"][2]["value"]["a"][0], "x\u2028");
  // The error is plain text rather than JSON, so it is quoted on the way: the quote mark is
  // escaped and the invalid byte \xff comes out as U+FFFD.
  auto error = params_of(error_reply_call(7, 4, "a\"b</script>\xff"));
  EXPECT_EQ(error["arguments"], json::Document::parse(R"([{"value":4},{"value":false},{"value":"a\"b</script>\ufffd"}])"));
  std::uint64_t handlers[] = {2, 5};
  auto event = params_of(event_call(9, handlers, "prefs-changed", R"({"x":1})"));
  EXPECT_EQ(event["executionContextId"], 9);
  EXPECT_EQ(event["functionDeclaration"], "function(h,m){for(const i of h)vorlithReceive.event(i,m)}");
  EXPECT_EQ(event["arguments"],
            json::Document::parse(R"([{"value":[2,5]},{"value":{"event":"prefs-changed","payload":{"x":1}}}])"));
}

// Text that is not exactly one JSON value never reaches the page: a reply
// says "internal" instead, an event carries null.
TEST(BindingCalls, NeverHandOverTextThatIsNotOneJsonValue) {
  const std::uint64_t handler[] = {1};
  // Several texts would alter the surrounding call if pasted in unchecked: the last closes its own
  // argument and the list, then opens another object. Others are near misses, such as empty text,
  // a trailing comma, a comment, an invalid byte or a lone surrogate.
  for (std::string_view text : {"1);alert(1", "", "{} x", "[1]]", "{\"a\":1,}", "\"\xff\"", R"("\ud800")", "'a'",
                                "[1,/*x*/2]", "1}]},{\"value\":2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(checked_json(text));
    // Even with ok set to true, the result must equal the error reply byte for byte.
    EXPECT_EQ(reply_call(7, 3, true, text), error_reply_call(7, 3, "internal"));
    EXPECT_EQ(params_of(event_call(7, handler, "e", text))["arguments"][1]["value"]["payload"], nullptr);
  }
  // Outer spaces are allowed and kept, and a complete surrogate pair passes where the lone half
  // above did not.
  EXPECT_EQ(checked_json(" [1, \"\\ud83d\\ude00\"] "), " [1, \"\\ud83d\\ude00\"] ");
}

}  // namespace
}  // namespace vor::shell
