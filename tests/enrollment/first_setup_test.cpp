// First setup against the test server's setup console: the proof over a
// fresh nonce, the owner account over the pinned authority, and the owner's
// link enrolled through the tunnel.
#include <gtest/gtest.h>

#include "core/connection/connection.h"
#include "core/session/session.h"
#include "enrollment_world.h"
#include "identity/enrollment/enrollment.h"
#include "identity/first_setup/first_setup.h"

namespace vor::identity {
namespace {

using testing::enrollment_world;

// The tests share the one world that enrollment_world() returns, so each of them starts by
// resetting it.
class FirstSetup : public ::testing::Test {
 protected:
  void SetUp() override { enrollment_world().reset(); }

  // The next hello answer with these members replaced (null drops one).
  static void change_hello(const nlohmann::json& change) {
    // A change serves one answer only: BadCodesAndAnswersAreRefused posts a new one for each case
    // and finds the server answering normally after the last. An empty object leaves the answer as
    // it is.
    enrollment_world().server().control("POST", "/setup/hello", change);
  }
};

TEST_F(FirstSetup, CheckedCodeCreatesTheOwnerWhoseLinkEnrolls) {
  auto& world = enrollment_world();
  std::string code = world.setup_code();  // "ABCD-EFGH-2345"
  std::string spelled = normalize_setup_code(code);
  // The code is retyped in lower case with a space after the fourth character, so the check has to
  // accept a spelling other than the one displayed. The cast matters because std::tolower is
  // undefined for negative char values.
  for (char& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  spelled.insert(4, " ");

  auto check = check_setup_code(world.setup_address(), spelled);
  ASSERT_TRUE(check) << check.error().to_string();
  EXPECT_EQ(check->rp_id, "vor.test");
  EXPECT_EQ(check->ca_pin, world.server().ca_fingerprint());
  EXPECT_EQ(check->version, "test-1");
  EXPECT_EQ(check->server_name, "Test Org");
  EXPECT_EQ(check->auth_levels, (std::vector<std::string>{"key", "totp"}));
  EXPECT_EQ(check->password_min, 14u);
  EXPECT_FALSE(check->resuming);
  EXPECT_EQ(check->address.to_string(), world.setup_address());

  // Every text has a space at both ends: name, username and email must arrive trimmed, the
  // password unchanged. The last value, "webauthn", is not among the offered levels "key" and
  // "totp", so it must be left out of the request.
  Owner owner{" Olga Owner ", " olga ", " olga@example.test ", " a long owner password ", "de", "webauthn"};
  // This takes the code as displayed, while the check above took the loose spelling; both belong
  // to the same setup.
  auto link = create_owner(*check, code, owner);
  ASSERT_TRUE(link) << link.error().to_string();
  auto created = world.server().control("GET", "/setup/owner");
  EXPECT_EQ(created["username"], "olga");
  EXPECT_EQ(created["display_name"], "Olga Owner");
  EXPECT_EQ(created["email"], "olga@example.test");
  EXPECT_EQ(created["language"], "de");
  // The member has to be present and empty: a missing one would read as null, which is not equal
  // to "".
  EXPECT_EQ(created["theme"], "");
  EXPECT_FALSE(created.contains("auth_level"));  // not one the server offered
  auto sent = world.server().requests();
  ASSERT_FALSE(sent.empty());
  // The control call for the owner is not among the recorded requests, so the last entry is the
  // one create_owner sent.
  EXPECT_EQ(sent.back()["headers"]["x-vorlith"], "1");
  // The raw body is searched with the quotes included, so a password trimmed at either end would
  // not match.
  EXPECT_NE(sent.back()["body"].get<std::string>().find("\"password\":\" a long owner password \""), std::string::npos);

  EnrollOptions options;
  options.link = *link;
  options.profile = world.new_profile();
  options.device_name = "owner laptop";
  options.key_choice = KeyStorageChoice::Software;
  // The pointer only borrows the world's secret store. The same key_options go to open_connection
  // below, which has to find the key that enrolling made.
  options.key_options.secrets = &world.secrets();
  auto state = enroll_device(options);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->user, "olga");

  auto connection = core::open_connection(options.profile, options.key_options);
  ASSERT_TRUE(connection) << connection.error().to_string();
  // The login uses the password with its outer spaces, so it works only if setup stored exactly
  // those characters.
  auto step = session::login_password(**connection, owner.password);
  ASSERT_TRUE(step) << step.error().to_string();
  // A new owner sets up a security key next.
  ASSERT_TRUE(std::holds_alternative<session::SetupRequired>(*step));
}

TEST_F(FirstSetup, BadCodesAndAnswersAreRefused) {
  // The three key derivation cases share this text; "test-1" is the version the server reports in
  // its answer.
  const std::string proof_not_supported = "the server's setup proof is not supported (version \"test-1\")";
  const nlohmann::json kdf = {{"alg", "pbkdf2-sha256"}, {"salt", "vorlith-setup-v1"}, {"iterations", 200000}};
  // Builds a change that replaces the whole "kdf" member, with one value altered and the other two
  // kept. The refusal can then only come from that value: 199999 is one below the 200000 used
  // normally, and 20000001 is one above twenty million.
  auto with_kdf = [&](const char* key, nlohmann::json value) {
    nlohmann::json changed = kdf;
    changed[key] = std::move(value);
    return nlohmann::json{{"members", {{"kdf", changed}}}};
  };
  struct Case {
    const char* name;
    nlohmann::json change;  // of the next hello answer
    std::string code;       // empty: the right one
    std::string error;
  };
  // Each case spoils one thing. A wrong code, a proof of 31 bytes and a missing proof all end in
  // the same error, so the caller can't tell them apart. A missing authority and an unreadable one
  // have separate messages.
  const Case cases[] = {
      {"wrong code", nlohmann::json::object(), "AAAA-BBBB-CCCC", "setup_code_mismatch (HTTP 0)"},
      {"proof one byte short", {{"proof_bytes", 31}}, "", "setup_code_mismatch (HTTP 0)"},
      {"no proof", {{"members", {{"proof", nullptr}}}}, "", "setup_code_mismatch (HTTP 0)"},
      {"salt one character off", with_kdf("salt", "vorlith-setup-v2"), "", proof_not_supported},
      {"iterations below the limit", with_kdf("iterations", 199999), "", proof_not_supported},
      {"iterations above the limit", with_kdf("iterations", 20000001), "", proof_not_supported},
      {"missing authority", {{"members", {{"ca_pem", nullptr}}}}, "", "no authority in the answer"},
      {"authority that is no PEM", {{"members", {{"ca_pem", "MIIB"}}}}, "",
       "invalid authority certificate: no CERTIFICATE in PEM"},
      {"server name that is none", {{"members", {{"rp_id", "bad name!"}}}}, "", "invalid server name \"bad name!\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change_hello(c.change);
    auto check = check_setup_code(enrollment_world().setup_address(), c.code.empty() ? enrollment_world().setup_code() : c.code);
    // Without the early return, error() would be read from a result that holds a value.
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().to_string(), c.error);
  }
  // With the changes used up, the right code passes again.
  EXPECT_TRUE(check_setup_code(enrollment_world().setup_address(), enrollment_world().setup_code()));
}

// Unlike the proof, the authority and the server name, these three members never make the check
// fail. A missing or mistyped one falls back to 14, an empty list or false.
TEST_F(FirstSetup, OptionalHelloMembersThatCantBeUsedTakeTheirDefaults) {
  struct Case {
    const char* name;
    nlohmann::json members;  // of the hello answer
    std::uint32_t password_min;
    std::vector<std::string> auth_levels;
    bool resuming;
  };
  // What the server offers when a case leaves "auth_levels" alone.
  const std::vector<std::string> both = {"key", "totp"};
  // The row with 20 shows that the minimum is really read, since the fallback 14 is also what the
  // server sends. 4294967296 is 2^32, one more than std::uint32_t holds; cut to 32 bits it would
  // become 0, so the expected 14 proves a range check. In a mixed list only the entry that isn't
  // text is dropped: 3 and "totp" leave "totp".
  const Case cases[] = {
      {"all missing", {{"password_min", nullptr}, {"auth_levels", nullptr}, {"resuming", nullptr}}, 14, {}, false},
      {"all given", {{"password_min", 20}, {"auth_levels", {"totp"}}, {"resuming", true}}, 20, {"totp"}, true},
      {"minimum as text", {{"password_min", "20"}}, 14, both, false},
      {"negative minimum", {{"password_min", -1}}, 14, both, false},
      {"minimum past 32 bits", {{"password_min", 4294967296ull}}, 14, both, false},
      {"levels not a list", {{"auth_levels", "key"}}, 14, {}, false},
      {"levels with a number", {{"auth_levels", {3, "totp"}}}, 14, {"totp"}, false},
      {"resuming as text", {{"resuming", "true"}}, 14, both, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change_hello({{"members", c.members}});
    auto check = check_setup_code(enrollment_world().setup_address(), enrollment_world().setup_code());
    ASSERT_TRUE(check) << check.error().to_string();
    EXPECT_EQ(check->password_min, c.password_min);
    EXPECT_EQ(check->auth_levels, c.auth_levels);
    EXPECT_EQ(check->resuming, c.resuming);
  }
}

TEST_F(FirstSetup, TheOwnerGetsAnOfferedLevelAndAnAnswerWithoutALinkFails) {
  auto& world = enrollment_world();
  auto check = check_setup_code(world.setup_address(), world.setup_code());
  ASSERT_TRUE(check) << check.error().to_string();
  Owner owner{"Olga Owner", "olga", "olga@example.test", "a long owner password", "en", "totp"};
  ASSERT_TRUE(create_owner(*check, world.setup_code(), owner));
  // "totp" is one of the offered levels, so here the member is sent and stored, unlike "webauthn"
  // in the first test.
  EXPECT_EQ(world.server().control("GET", "/setup/owner")["auth_level"], "totp");

  // The canned answer has status 200 and a user but no link. A successful status alone must not
  // count as a created owner, because without the link no device can be enrolled.
  world.server().fault({{"method", "POST"}, {"path", "/app"}, {"status", 200}, {"json", {{"user", "olga"}}}});
  owner.username = "olga2";
  auto answer = create_owner(*check, world.setup_code(), owner);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "no enrollment link in the answer");
}

}  // namespace
}  // namespace vor::identity
