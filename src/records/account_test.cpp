/*
 * Pins down how the account records are read and written, including the exact error texts. Results
 * are reduced to one string by `outcome`, so a table can list good and bad input side by side.
 * Records read from text report a line and column, while the session user comes from a parsed
 * document and its errors carry no position. Many sign-in state cases start from one shared text
 * and alter a single key.
 */
#include "records/account.h"

#include <gtest/gtest.h>

#include <string>

namespace vor {
namespace {

// Says only that a read succeeded, not what it gave, so a row expecting "read" proves acceptance
// and nothing about the values.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "read" : result.error().to_string();
}

// Leaves out the four keys that may be missing. The closing brace stands at column 198, and many
// columns in the reading table follow from that, so changing a value here shifts them.
constexpr std::string_view kNineKeys =
    R"({"username":"alice","display_name":"Alice","has_password":true,"key_count":2,"registration_open":false,)"
    R"("rp_id":"chat.example.org","allowed_authenticators":"fido2_any","password_min":12,"min_keys":1})";

std::string nine_keys_with(std::string_view extra) {
  std::string text(kNineKeys);
  // The extra text goes in before the closing brace and has to bring its own leading comma. With
  // `,"username":"bob"` the comma lands on column 198 and the repeated key ends at 208, the column
  // its error names.
  return text.insert(text.size() - 1, extra);
}

TEST(AuthState, NineKeysTakeTheDefaults) {
  auto state = auth_state_from_json(kNineKeys);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(*state, (AuthState{"alice", "Alice", true, 2, false, "chat.example.org", "fido2_any", 12, 1, false, false,
                               std::nullopt, false}));
  // The user interface gets every key, `platform_allowed` as null.
  EXPECT_EQ(auth_state_to_json(*state),
            R"({"username":"alice","display_name":"Alice","has_password":true,"key_count":2,"registration_open":false,)"
            R"("rp_id":"chat.example.org","allowed_authenticators":"fido2_any","password_min":12,"min_keys":1,)"
            R"("has_totp":false,"password_must_change":false,"platform_allowed":null,"passwordless":false})");
}

TEST(AuthState, WrittenFormReadsBack) {
  // These values would expose a lossy form: a quote that needs escaping, an empty string, the
  // largest 32-bit number, and `platform_allowed` as false, which must not come back as null.
  AuthState state{"a\"b", "", false, 4294967295u, true, "r", "password_totp", 0, 3, true, true, false, true};
  auto read = auth_state_from_json(auth_state_to_json(state));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, state);
}

TEST(AuthState, ReadingTable) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // Each `replace` works on a fresh copy; 13 is the length of both `,"min_keys":1` and
  // `"key_count":2`. The array rows show the positional form: 9 elements leave four defaults, 8
  // are too few, and a 14th is refused where it stands, at column 58.
  for (const Case& c : {
           Case{R"({"username":"alice"})", "missing field `display_name` at line 1 column 20"},
           Case{std::string(kNineKeys).replace(kNineKeys.find(",\"min_keys\":1"), 13, ""),
                "missing field `min_keys` at line 1 column 185"},
           Case{R"({"username":"a","display_name":"A","has_password":true,"key_count":2,"registration_open":false,)"
                R"("allowed_authenticators":"x","password_min":1})",
                "missing field `rp_id` at line 1 column 141"},
           Case{nine_keys_with(R"(,"platform_allowed":null)"), "read"},
           Case{nine_keys_with(R"(,"has_totp":null)"), "invalid type: null, expected a boolean at line 1 column 213"},
           Case{std::string(kNineKeys).replace(kNineKeys.find("\"key_count\":2"), 13, "\"key_count\":4294967295"), "read"},
           Case{std::string(kNineKeys).replace(kNineKeys.find("\"key_count\":2"), 13, "\"key_count\":4294967296"),
                "invalid value: integer `4294967296`, expected u32 at line 1 column 85"},
           Case{std::string(kNineKeys).replace(kNineKeys.find("\"key_count\":2"), 13, "\"key_count\":-1"),
                "invalid value: integer `-1`, expected u32 at line 1 column 77"},
           Case{std::string(kNineKeys).replace(kNineKeys.find("\"key_count\":2"), 13, "\"key_count\":2.0"),
                "invalid type: floating point `2.0`, expected u32 at line 1 column 78"},
           Case{nine_keys_with(R"(,"future":{"deep":[{"x":null}],"username":5},"other":[])"), "read"},
           Case{nine_keys_with(R"(,"username":"bob")"), "duplicate field `username` at line 1 column 208"},
           Case{"null", "invalid type: null, expected struct AuthState at line 1 column 4"},
           Case{" [\"a\",\"A\",true,2,false,\"r\",\"x\",1,1]", "read"},
           Case{R"(["a","A",true,2,false,"r","x",1])", "invalid length 8, expected struct AuthState with 13 elements at line 1 column 32"},
           Case{R"(["a","A",true,2,false,"r","x",1,1,false,false,null,false,0])", "trailing characters at line 1 column 58"},
           Case{std::string(kNineKeys) + "\n{}", "trailing characters at line 2 column 1"},
       }) {
    EXPECT_EQ(outcome(auth_state_from_json(c.json)), c.expected) << c.json;
  }
}

TEST(TotpSecret, AllFourKeysRequired) {
  auto secret = totp_secret_from_json(R"({"secret":"JBSWY3DP","uri":"otpauth://totp/x","issuer":"","account":"alice"})");
  ASSERT_TRUE(secret) << secret.error().to_string();
  EXPECT_EQ(*secret, (TotpSecret{"JBSWY3DP", "otpauth://totp/x", "", "alice"}));
  EXPECT_EQ(totp_secret_to_json(*secret), R"({"secret":"JBSWY3DP","uri":"otpauth://totp/x","issuer":"","account":"alice"})");
  // Only absence is an error, as the empty `issuer` above was accepted. Column 38 is the closing
  // brace, where it becomes clear that the key will not come.
  EXPECT_EQ(outcome(totp_secret_from_json(R"({"secret":"s","uri":"u","account":"a"})")),
            "missing field `issuer` at line 1 column 38");
  EXPECT_EQ(outcome(totp_secret_from_json("null")), "invalid type: null, expected struct TotpSecret at line 1 column 4");
}

TEST(SessionUser, ReadFromADocumentValue) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // From a document, an array that is too long is reported with its full length, here 4, instead
  // of as trailing characters.
  for (const Case& c : {
           Case{R"({"id":"u1","username":"alice","display_name":"Alice","extra":{}})", "read"},
           Case{R"({"id":5,"username":"alice","display_name":"Alice"})", "invalid type: integer `5`, expected a string"},
           Case{R"({"id":"u1","username":"alice"})", "missing field `display_name`"},
           Case{R"(["u1","alice"])", "invalid length 2, expected struct SessionUser with 3 elements"},
           Case{R"(["u1","alice","Alice","x"])", "invalid length 4, expected fewer elements in array"},
           Case{R"("u1")", "invalid type: string \"u1\", expected struct SessionUser"},
           Case{R"(null)", "invalid type: null, expected struct SessionUser"},
       }) {
    auto document = json::parse_document(c.json);
    ASSERT_TRUE(document) << c.json;
    EXPECT_EQ(outcome(session_user_from_value(*document)), c.expected) << c.json;
  }
  // A key repeated in the answer's text keeps its last value.
  auto answer = json::parse_document(R"({"user":{"id":"u1","username":"old","display_name":"A","username":"new"}})");
  ASSERT_TRUE(answer);
  // The AuthState table refuses a repeated key because it reads text directly; here parsing has
  // reduced the two to one before the record reader runs.
  auto user = session_user_from_value((*answer)["user"]);
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_EQ(*user, (SessionUser{"u1", "new", "A"}));
}

}  // namespace
}  // namespace vor
