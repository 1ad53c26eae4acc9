/*
 * Checks the session state and the reading of login answers with JSON written in place, so no
 * server takes part. The link tests run establish, set_prf_slot and clear on a link without a
 * client and read the fields back. The step tests feed parse_login_step and add_prf_request
 * answers with missing, mistyped or surplus members. Together they fix which gaps are filled with
 * defaults and which are errors.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>

namespace vor::session {
namespace {

// The link's session fields without any request: no client is needed.
SessionLink unconnected() { return SessionLink("https://vor.test:1/v1", nullptr, nullptr); }

TEST(SessionLinkTest, EstablishStoresAllOrNothing) {
  struct Row { const char* name; json::Document answer; std::string error; };
  // The error texts are compared exactly, so rewording one in establish or in the user's parser
  // breaks a row.
  const Row rows[] = {
      {"no token", {{"user", {{"id", "u"}, {"username", "a"}, {"display_name", "A"}}}}, "no session"},
      {"token not text", {{"session_token", 5}, {"user", {{"id", "u"}, {"username", "a"}, {"display_name", "A"}}}},
       "no session"},
      {"token with a line break", {{"session_token", "a\r\nb"}, {"user", {{"id", "u"}, {"username", "a"}, {"display_name", "A"}}}},
       "invalid session token"},
      {"no user", {{"session_token", "t"}}, "invalid type: null, expected struct SessionUser"},
      {"user id a number", {{"session_token", "t"}, {"user", {{"id", 1}, {"username", "a"}, {"display_name", "A"}}}},
       "invalid type: integer `1`, expected a string"},
      {"not an object", json::Document::array(), "no session"},
  };
  auto link = unconnected();
  // Gives the link a session to lose: every refused row must leave token "old" and user "u0" in
  // place. The rows share this link, so damage by one would show in the next.
  ASSERT_TRUE(link.establish({{"session_token", "old"}, {"user", {{"id", "u0"}, {"username", "z"}, {"display_name", "Z"}}}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto user = link.establish(row.answer);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().to_string(), row.error);
    EXPECT_EQ(link.token(), "old");
    EXPECT_EQ(link.user()->id, "u0");
  }
}

TEST(SessionLinkTest, PrfOutputKeptAtAnySizeAndDroppedBySignInAndSignOut) {
  auto link = unconnected();
  json::Document answer = {{"session_token", "t"}, {"user", {{"id", "u"}, {"username", "a"}, {"display_name", "A"}}}};
  ASSERT_TRUE(link.establish(answer));
  // Kept, so that the backup can say what is wrong with it.
  link.set_prf_slot("cred", SecretBytes(Bytes(31, 1)));
  ASSERT_TRUE(link.prf_slot());
  EXPECT_EQ(link.prf_slot()->output.size(), 31u);
  link.set_prf_slot("cred", SecretBytes(Bytes(32, 1)));
  ASSERT_TRUE(link.prf_slot());
  EXPECT_EQ(link.prf_slot()->credential_id, "cred");
  // Signing in again with the same answer must still drop the key output of the earlier sign-in.
  ASSERT_TRUE(link.establish(answer));
  EXPECT_FALSE(link.prf_slot());
  link.set_prf_slot("", SecretBytes(Bytes(32, 2)));
  link.clear();
  EXPECT_FALSE(link.prf_slot());
  EXPECT_FALSE(link.user());
  EXPECT_FALSE(link.is_signed_in());
}

TEST(LoginStepTest, AnswersBecomeSteps) {
  auto step = [](json::Document answer) { return parse_login_step(answer); };
  auto totp = step({{"status", "totp_required"}});
  ASSERT_TRUE(totp);
  EXPECT_EQ(std::get<TotpRequired>(*totp).token, "");

  // The text "yes" is no JSON boolean, so needs_password stays false, and the missing method
  // becomes "key".
  auto setup = step({{"status", "setup_required"}, {"needs_password", "yes"}});
  ASSERT_TRUE(setup);
  EXPECT_EQ(std::get<SetupRequired>(*setup).setup_token, "");
  EXPECT_FALSE(std::get<SetupRequired>(*setup).needs_password);
  EXPECT_EQ(std::get<SetupRequired>(*setup).method, "key");

  // The server's own "vorPrf" value, 1, gives way to the object holding the salt, while
  // "challenge" survives.
  auto key = step({{"status", "key_required"}, {"options", {{"challenge", "c"}, {"vorPrf", 1}}}, {"token", "t"},
                   {"history_salt", "s"}, {"setup_token", "st"}});
  ASSERT_TRUE(key);
  const auto& required = std::get<KeyRequired>(*key);
  EXPECT_EQ(required.options, (json::Document{{"challenge", "c"}, {"vorPrf", {{"salt", "s"}}}}));
  EXPECT_EQ(required.token, "t");
  EXPECT_EQ(required.setup_token, "st");

  // Without "options" the salt alone creates them. A missing token reads as empty, but a missing
  // setup token stays absent.
  auto bare = step({{"status", "key_required"}, {"history_salt", "s"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<KeyRequired>(*bare).options, (json::Document{{"vorPrf", {{"salt", "s"}}}}));
  EXPECT_EQ(std::get<KeyRequired>(*bare).token, "");
  EXPECT_FALSE(std::get<KeyRequired>(*bare).setup_token);

  // A salt that is a number is ignored and the options pass through untouched.
  auto unsalted = step({{"status", "key_required"}, {"options", {{"a", 1}}}, {"history_salt", 7}});
  EXPECT_EQ(std::get<KeyRequired>(*unsalted).options, (json::Document{{"a", 1}}));

  // Covers a null answer, an unknown status and a status that is no text; all three end in the
  // same error.
  for (json::Document odd : {json::Document(), json::Document{{"status", "done"}}, json::Document{{"status", 1}}}) {
    auto refused = step(odd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "unexpected answer from the server");
  }
  EXPECT_EQ(add_prf_request(json::Document()), (json::Document{{"vorPrf", json::Document::object()}}));
  // An existing salt is replaced by the empty object, not merged with it.
  EXPECT_EQ(add_prf_request({{"vorPrf", {{"salt", "x"}}}}), (json::Document{{"vorPrf", json::Document::object()}}));
}

}  // namespace
}  // namespace vor::session
