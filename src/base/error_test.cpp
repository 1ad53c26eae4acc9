/*
 * Pins down the exact texts errors turn into, with and without contexts, and that a typed cause
 * can still be found once wrapped. The command texts are checked from a table, one row for each
 * shape of cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vor {
namespace {

TEST(Error, PrintsContextsOutermostFirst) {
  Error error("tunnel down");
  error.context("connecting").context("sending the message");
  EXPECT_EQ(error.to_string(), "sending the message: connecting: tunnel down");
  EXPECT_EQ(Error("bad", "detail").to_string(), "bad: detail");
}

TEST(Error, TypedCausesAreFoundThroughContexts) {
  Error api(ApiError{409, "epoch_conflict", std::nullopt, std::nullopt});
  api.context("sending the message");
  EXPECT_EQ(api_error_code(api), "epoch_conflict");
  EXPECT_EQ(api.to_string(), "sending the message: epoch_conflict (HTTP 409)");
  // A plain error with the same text as a server code is not taken for a server error.
  EXPECT_EQ(api_error_code(Error("epoch_conflict")), std::nullopt);
}

struct CommandTextCase {
  const char* name;
  Error error;
  std::string expected;
};

TEST(Error, CommandErrorText) {
  // A hex escape runs on as long as hex digits follow. "\x1ftoo" works because t is none; a reason
  // starting with a digit or a to f would need a split literal.
  const CommandTextCase cases[] = {
      {"server code without reason", Error(ApiError{400, "totp_required", "code", std::nullopt}).context("signing in"),
       "totp_required"},
      {"server code with reason", Error(ApiError{400, "invalid_code", std::nullopt, "too old"}), "invalid_code\x1ftoo old"},
      {"empty reason is still a reason", Error(ApiError{400, "x", std::nullopt, ""}), "x\x1f"},
      {"cancel drops its detail", Error(KeyError{"key_cancelled", "user pressed escape"}).context("signing in"),
       "key_cancelled"},
      {"key error keeps an empty detail", Error(KeyError{"key_timeout", ""}), "key_timeout\x1f"},
      {"plain chain", Error("tunnel down").context("sending the message"), "sending the message: tunnel down"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_error_text(c.error), c.expected) << c.name;
}

TEST(Error, DiagnosticForms) {
  EXPECT_EQ((ApiError{404, "bad_request", std::nullopt, "x"}.diagnostic()),
            R"(ApiError { status: 404, code: "bad_request", field: None, reason: Some("x") })");
  // In the raw string the backslashes are literal: the newline in the detail is expected as the
  // two characters \n.
  EXPECT_EQ((KeyError{"key_error", "a \"b\"\nc"}.diagnostic()), R"(KeyError { code: "key_error", detail: "a \"b\"\nc" })");
}

}  // namespace
}  // namespace vor
