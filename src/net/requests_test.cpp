/*
 * Checks how HTTP answers become values or errors, and the exact text those errors show. The
 * helper answer() builds an HttpAnswer in memory, and the decoding functions turn it into a
 * Greeting, an empty value or an error. Refusals by the server, such as 401 or 502, carry an
 * ApiError, whereas a 2xx answer with an unusable body gives an error whose api_error() is null.
 * The last two tests cover cutting text by characters and the limits on session tokens.
 */
#include "net/requests.h"

#include <gtest/gtest.h>

namespace vor::net {
namespace {

struct Greeting {
  std::string text;
};
// Both strings surface in the expected messages below: "struct Greeting" in the invalid length
// error and `text` in the missing field error. Renaming either one changes those texts.
constexpr auto json_record(const Greeting*) {
  using namespace vor::json;
  return record<Greeting>("struct Greeting", field("text", &Greeting::text));
}

HttpAnswer answer(std::uint16_t status, std::string_view body) { return HttpAnswer{status, {}, to_bytes(body)}; }

TEST(AnswerTest, ServerErrorsCarryCodeFieldAndCutReason) {
  std::string long_reason;
  for (int i = 0; i < 350; ++i) long_reason += "aé";  // 700 characters, 1050 bytes
  struct Row { std::uint16_t status; std::string body; ApiError error; std::string display; };
  // Members of the wrong type count as absent, so {"error":7,...} falls back to "internal", as do
  // HTML, an empty body and a JSON array. An empty reason also becomes no reason, which keeps a
  // bare colon out of the display text. The field is kept in the error but not displayed.
  const Row rows[] = {
      {400, R"({"error":"bad_request","field":"name"})", {400, "bad_request", "name", std::nullopt}, "bad_request (HTTP 400)"},
      {500, "<html><body>Bad gateway</body></html>", {500, "internal", std::nullopt, std::nullopt}, "internal (HTTP 500)"},
      {403, R"({"error":7,"field":1,"reason":false})", {403, "internal", std::nullopt, std::nullopt}, "internal (HTTP 403)"},
      {401, R"({"error":"session_expired","reason":""})", {401, "session_expired", std::nullopt, std::nullopt},
       "session_expired (HTTP 401)"},
      {409, R"({"error":"epoch_conflict","reason":"stale"})", {409, "epoch_conflict", std::nullopt, "stale"},
       "epoch_conflict (HTTP 409): stale"},
      {502, "", {502, "internal", std::nullopt, std::nullopt}, "internal (HTTP 502)"},
      {404, R"(["error","x"])", {404, "internal", std::nullopt, std::nullopt}, "internal (HTTP 404)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto decoded = decode_answer<Greeting>(answer(row.status, row.body));
    ASSERT_FALSE(decoded);
    // Has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(decoded.error().api_error(), nullptr);
    EXPECT_EQ(*decoded.error().api_error(), row.error);
    EXPECT_EQ(decoded.error().to_string(), row.display);
  }

  // The two-byte "é" tells the units apart: a limit of 600 bytes would keep only 400 of these
  // characters.
  auto cut = api_error_of(answer(400, R"({"error":"x","reason":")" + long_reason + R"("})"));
  ASSERT_TRUE(cut.reason);
  EXPECT_EQ(*cut.reason, long_reason.substr(0, 900));  // 600 characters: 300 of each
}

TEST(AnswerTest, SuccessBodiesDecodeOrSayWhy) {
  auto good = decode_answer<Greeting>(answer(200, R"({"text":"hi"})"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->text, "hi");

  struct Row { std::uint16_t status; std::string body; std::string error; };
  // The columns count from 1 and point at the character where reading stopped: the 5 in {"text":5}
  // is the 9th, the closing brace of {"words":"hi"} the 14th, and the stray x the 15th. An empty
  // 204 and an empty 200 fail differently, since only the latter is parsed as JSON.
  const Row rows[] = {
      {204, "", "unexpected empty answer"},
      {200, "", "invalid answer from the server: EOF while parsing a value at line 1 column 0"},
      {200, "<html>", "invalid answer from the server: expected value at line 1 column 1"},
      {200, R"({"text":5})", "invalid answer from the server: invalid type: integer `5`, expected a string at line 1 column 9"},
      {200, R"({"words":"hi"})", "invalid answer from the server: missing field `text` at line 1 column 14"},
      {201, R"({"text":"hi"} x)", "invalid answer from the server: trailing characters at line 1 column 15"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto decoded = decode_answer<Greeting>(answer(row.status, row.body));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_string(), row.error);
    EXPECT_EQ(decoded.error().api_error(), nullptr);
  }

  // A value that may be null takes the empty answer.
  auto none = decode_answer<std::optional<Greeting>>(answer(204, ""));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto document = decode_answer<json::Document>(answer(204, ""));
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->is_null());
}

TEST(AnswerTest, RecordReadersGetTheTextOrNull) {
  auto reader = [](std::string_view text) { return json::from_text<Greeting>(text); };
  auto good = decode_answer_with<Greeting>(answer(200, R"({"text":"hi"})"), reader);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->text, "hi");
  EXPECT_EQ(decode_answer_with<Greeting>(answer(204, ""), reader).error().to_string(), "unexpected empty answer");
  // An array is read as the record's fields in order, so "[]" fails for its length and not for its
  // type.
  EXPECT_EQ(decode_answer_with<Greeting>(answer(200, "[]"), reader).error().to_string(),
            "invalid answer from the server: invalid length 0, expected struct Greeting with 1 element at line 1 column 2");
  EXPECT_EQ(decode_answer_with<Greeting>(answer(401, R"({"error":"unauthenticated"})"), reader).error().to_string(),
            "unauthenticated (HTTP 401)");
}

TEST(AnswerTest, ExpectSuccessIgnoresTheBodyOfAnySuccess) {
  EXPECT_TRUE(expect_success(answer(200, "not json")));
  EXPECT_TRUE(expect_success(answer(204, "")));
  auto refused = expect_success(answer(403, R"({"error":"user_disabled"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(api_error_code(refused.error()), "user_disabled");
}

TEST(AnswerTest, CutCountsCharactersNotBytes) {
  // The four characters kept take 1, 2, 3 and 4 bytes, so a cut by bytes would stop after "aé".
  EXPECT_EQ(cut_to_chars("aé€😀b", 4), "aé€😀");
  EXPECT_EQ(cut_to_chars("abc", 10), "abc");
  EXPECT_EQ(cut_to_chars("", 3), "");
}

TEST(SessionTokenTest, OnlyVisibleAsciiOfBoundedLength) {
  struct Row { std::string token; bool ok; };
  // "!" and "~" are the two ends of the accepted range, and 4096 and 4097 sit on either side of
  // the length limit. The NUL row passes its length explicitly, because a plain literal would end
  // at "a".
  const Row rows[] = {
      {"abc-DEF_123.~!", true}, {std::string(4096, 'x'), true}, {std::string(4097, 'x'), false}, {"", false},
      {"a b", false}, {"abc\r\nX-Evil: 1", false}, {"tab\t", false}, {"é", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_session_token(row.token), row.ok) << row.token.substr(0, 20);
}

}  // namespace
}  // namespace vor::net
