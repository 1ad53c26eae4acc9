// Every sign-in path, the session it leaves, and the account operations,
// through the real tunnel to the test server (which checks the WebAuthn
// answers with its own library), with the software security key.
#include <gtest/gtest.h>

#include "core/connection/connection.h"
#include "core/session/session.h"
#include "identity/authenticator/soft_authenticator.h"
#include "tunnel_test_server.h"

namespace vor::session {
namespace {

using namespace std::chrono_literals;
using vor::testing::TestProfile;
using vor::testing::TestServer;
using vor::testing::TunnelTestServer;

// One server serves the whole suite, and each test creates its own user on it. Fixture helpers are
// static because they touch only this shared state.
class SessionTest : public ::testing::Test {
 protected:
  // The server pointer refers into world_, which owns it, so world_ has to be built first.
  static void SetUpTestSuite() {
    world_ = new TunnelTestServer();
    server_ = &world_->server();
  }
  static void TearDownTestSuite() { delete world_; }
  // If the suite setup did not finish, world_ is still null and the test stops before using the
  // server. Clearing the log lets tests look at the last request, or at all of them, without
  // meeting those of an earlier test.
  void SetUp() override {
    ASSERT_NE(world_, nullptr);
    server_->clear_requests();
  }

  // A device of a new user with its connection open through the tunnel.
  struct Signed {
    TestProfile device;
    // Declared after the profile, so the connection is destroyed before the profile it was opened
    // from.
    std::shared_ptr<core::Connection> link;
  };
  // Creates the user at the server, then connects with the profile written for it. Failure throws
  // because a gtest ASSERT can only be used in a function that returns void.
  static Signed device(const nlohmann::json& user) {
    TestProfile profile = world_->write_user_profile(user);
    auto connection = core::open_connection(profile.dir, profile.key_options());
    if (!connection) throw std::runtime_error(connection.error().to_string());
    // The profile is moved only now, since opening the connection needed its directory and key
    // options.
    return {std::move(profile), std::move(*connection)};
  }
  // The server computes the current code from the user id, so a test need not know the secret.
  static std::string code_for(const TestProfile& device) {
    return server_->control("POST", "/totp", {{"user_id", device.user_id}})["code"];
  }
  // For a setup in progress, where the test holds the secret it was just given.
  static std::string code_for_secret(const std::string& secret) {
    return server_->control("POST", "/totp", {{"secret", secret}})["code"];
  }
  static SessionUser sign_in_with_totp(Signed& d, const std::string& password) {
    return testing::sign_in_with_password(*server_, *d.link, d.device.user_id, password);
  }

  static TunnelTestServer* world_;
  static const TestServer* server_;
};
TunnelTestServer* SessionTest::world_ = nullptr;
const TestServer* SessionTest::server_ = nullptr;

TEST_F(SessionTest, PasswordAndTotpSignInAndSignOut) {
  auto d = device({{"username", "tom"}, {"display_name", "Tom T"}, {"password", "long enough"}, {"totp", true}});
  auto state = fetch_auth_state(*d.link);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_TRUE(state->has_totp);
  EXPECT_EQ(state->rp_id, "vor.test");

  auto wrong = login_password(*d.link, "not the one");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid_credentials (HTTP 401)");

  // The answer is a variant of possible next steps. The std::get below throws if the server asked
  // for anything but a code, which fails the test.
  auto step = login_password(*d.link, "long enough");
  ASSERT_TRUE(step) << step.error().to_string();
  auto bad_code = login_totp(*d.link, std::get<TotpRequired>(*step).token, "000000");
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(api_error_code(bad_code.error()), "invalid_code");
  EXPECT_FALSE(d.link->is_signed_in());

  // The same step token is used again: one wrong code must not use it up.
  auto user = login_totp(*d.link, std::get<TotpRequired>(*step).token, code_for(d.device));
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_EQ(*user, (SessionUser{d.device.user_id, "tom", "Tom T"}));
  EXPECT_EQ(d.link->user(), *user);
  // A sign-in without a security key leaves no PRF output behind.
  EXPECT_FALSE(d.link->prf_slot());
  auto session = fetch_session(*d.link);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ((*session)["user"]["username"], "tom");

  logout(*d.link);
  EXPECT_FALSE(d.link->is_signed_in());
  EXPECT_FALSE(d.link->user());
  // The old token is dead at the server too.
  d.link->set_token(server_->requests().back()["headers"]["authorization"].get<std::string>().substr(11)).value();
  EXPECT_EQ(api_error_code(delete_avatar(*d.link).error()), "unauthenticated");

  auto requests = server_->requests();
  for (const auto& request : requests) {
    bool authorised = request["headers"].contains("authorization");
    std::string path = request["path"];
    // Checked in both directions: these two paths must carry the token, and no other request in
    // this test may.
    EXPECT_EQ(authorised, path == "/v1/auth/logout" || path == "/v1/me/avatar") << path;
  }
  // A second sign-out without a session sends nothing.
  d.link->clear();
  // Counted after the clear, which dropped the token put back above; with it still set, logout
  // would have a session to end.
  auto before = server_->requests().size();
  logout(*d.link);
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(SessionTest, FirstSignInSetsPasswordAndTotp) {
  auto d = device({{"username", "nina"}, {"setup_method", "totp"}});
  // The account has no password yet, so an empty one leads to the setup step.
  auto step = login_password(*d.link, "");
  ASSERT_TRUE(step) << step.error().to_string();
  // A reference into step, which therefore has to stay alive and unchanged while the setup token
  // is in use.
  const auto& setup = std::get<SetupRequired>(*step);
  EXPECT_TRUE(setup.needs_password);
  EXPECT_EQ(setup.method, "totp");

  auto weak = begin_totp_setup(*d.link, setup.setup_token, "short");
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().to_string(), "weak_password (HTTP 400): at least 8 characters");
  // The setup token survives the refused password and is used for a second try.
  auto secret = begin_totp_setup(*d.link, setup.setup_token, "a good password");
  ASSERT_TRUE(secret) << secret.error().to_string();
  EXPECT_TRUE(secret->uri.starts_with("otpauth://totp/"));
  // The code comes from the secret just handed out, proving that the client received it. Finishing
  // the setup also signs the user in.
  auto user = finish_totp_setup(*d.link, setup.setup_token, code_for_secret(secret->secret));
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_EQ(user->username, "nina");

  logout(*d.link);
  // A fresh sign-in shows that the password and the secret were both stored at the server.
  EXPECT_EQ(sign_in_with_totp(d, "a good password").username, "nina");
}

TEST_F(SessionTest, SecurityKeySetUpThenPasswordAndKeyThenKeyAlone) {
  // The same in-memory key object is used throughout, because the credential made in the setup has
  // to be there for both later sign-ins.
  auto key = authenticator::memory_soft_authenticator();
  auto d = device({{"username", "kai"}, {"passwordless", true}, {"history_salt", "aGbplF9pkCKhGMj0"}});
  auto step = login_password(*d.link, "");
  ASSERT_TRUE(step) << step.error().to_string();
  const auto& setup = std::get<SetupRequired>(*step);
  EXPECT_EQ(setup.method, "key");
  auto user = setup_account(*d.link, setup.setup_token, "a good password", "cross-platform", "blue key", *key);
  ASSERT_TRUE(user) << user.error().to_string();
  // Setting up with a key signs in but leaves no PRF output; that needs a later sign-in with the
  // salt.
  EXPECT_FALSE(d.link->prf_slot());
  auto finish = server_->requests().back();
  ASSERT_EQ(finish["path"], "/v1/auth/setup/finish");
  auto posted = nlohmann::json::parse(finish["body"].get<std::string>());
  // The PRF fields are taken out of the credential before it is posted, so they do not reach the
  // server.
  EXPECT_FALSE(posted["credential"].contains("vorPrf"));
  EXPECT_FALSE(posted["credential"].contains("vorPrfEnabled"));
  EXPECT_EQ(posted["name"], "blue key");

  // Password, then the key the server names; the PRF output on the history salt stays.
  logout(*d.link);
  auto key_step = login_password(*d.link, "a good password");
  ASSERT_TRUE(key_step) << key_step.error().to_string();
  const auto& required = std::get<KeyRequired>(*key_step);
  // The server hands out the user's history salt with the key options, and the key computes its
  // PRF output on it.
  EXPECT_EQ(required.options["vorPrf"]["salt"], "aGbplF9pkCKhGMj0");
  auto by_key = login_security_key(*d.link, required.token, required.options, *key);
  ASSERT_TRUE(by_key) << by_key.error().to_string();
  // Held past the sign-out, to be compared with the output of the next sign-in.
  auto slot = d.link->prf_slot();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->output.size(), kPrfOutputSize);
  EXPECT_FALSE(slot->credential_id.empty());

  // The key alone gives the same PRF output for the same salt.
  logout(*d.link);
  // Sign-out drops the PRF output together with the session.
  EXPECT_FALSE(d.link->prf_slot());
  auto quick = login_quick(*d.link);
  ASSERT_TRUE(quick) << quick.error().to_string();
  const auto& quick_step = std::get<KeyRequired>(*quick);
  ASSERT_TRUE(login_security_key(*d.link, quick_step.token, quick_step.options, *key));
  ASSERT_TRUE(d.link->prf_slot());
  // Same credential and same salt give the same bytes, whether or not a password came first.
  EXPECT_EQ(d.link->prf_slot()->output.bytes(), slot->output.bytes());
  auto login = server_->requests().back();
  ASSERT_EQ(login["path"], "/v1/auth/login/key");
  EXPECT_FALSE(nlohmann::json::parse(login["body"].get<std::string>())["credential"].contains("vorPrf"));
}

TEST_F(SessionTest, QuickSignInOnlyTakesAKeyStep) {
  auto d = device({{"username", "quinn"}, {"password", "long enough"}, {"totp", true}});
  // The faked answer is well formed and would be fine after a password, but a quick sign-in must
  // accept nothing other than a key step.
  server_->fault({{"path", "/auth/login/quick"}, {"status", 200}, {"json", {{"status", "totp_required"}, {"token", "t"}}}});
  auto refused = login_quick(*d.link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "unexpected answer from the server");
  // A success status with an empty body has no step to read and has to become an error, not a
  // sign-in.
  server_->fault({{"path", "/auth/login"}, {"status", 204}, {"body", ""}});
  auto empty = login_password(*d.link, "long enough");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "unexpected answer from the server");
}

TEST_F(SessionTest, SessionEndingCodesAndTheSessionLeftAlone) {
  auto d = device({{"username", "sam"}, {"password", "long enough"}, {"totp", true}});
  sign_in_with_totp(d, "long enough");
  auto token = d.link->token();
  // A success answer that names a user but brings no session. It must be refused without touching
  // the session already open, which the unchanged token shows.
  server_->fault({{"path", "/auth/login/totp"}, {"status", 200}, {"json", {{"user", {{"id", "x"}}}}}});
  auto no_session = login_totp(*d.link, "t", "123456");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().to_string(), "no session");
  EXPECT_EQ(d.link->token(), token);

  // Sessions end at the server while the client still holds its token, so the next call is the one
  // to find out.
  server_->control("POST", "/sessions/expire");
  auto expired = update_password(*d.link, "another password");
  ASSERT_FALSE(expired);
  EXPECT_EQ(api_error_code(expired.error()), "session_expired");
}

TEST_F(SessionTest, PasswordChangeAfterVerification) {
  auto d = device({{"username", "pat"}, {"password", "long enough"}, {"totp", true}});
  sign_in_with_totp(d, "long enough");
  auto key = authenticator::memory_soft_authenticator();
  // Being signed in is not enough to change the password; the account has to be verified first.
  auto unverified = update_password(*d.link, "a new password");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(api_error_code(unverified.error()), "verification_required");
  // No key is registered for this user, so password and code do the work and the key object is
  // only passed along.
  ASSERT_TRUE(run_account_verification(*d.link, "long enough", code_for(d.device), *key));
  ASSERT_TRUE(update_password(*d.link, "a new password"));
  logout(*d.link);
  EXPECT_EQ(sign_in_with_totp(d, "a new password").username, "pat");
}

TEST_F(SessionTest, KeyRegistrationAndRemoval) {
  auto d = device({{"username", "reg"}, {"password", "long enough"}, {"totp", true}});
  sign_in_with_totp(d, "long enough");
  auto key = authenticator::memory_soft_authenticator();
  ASSERT_TRUE(run_account_verification(*d.link, "long enough", code_for(d.device), *key));
  auto added = register_security_key(*d.link, "green key", false, *key);
  ASSERT_TRUE(added) << added.error().to_string();
  std::string id = (*added)["id"];
  // Registration ends with two requests, begin and finish, so begin is the last but one.
  auto begin = server_->requests()[server_->requests().size() - 2];
  // The false given to register_security_key arrives as the platform field.
  EXPECT_EQ(begin["body"], R"({"platform":false})");
  EXPECT_EQ(fetch_auth_state(*d.link)->key_count, 1u);

  // With a key the verification asks for it.
  ASSERT_TRUE(run_account_verification(*d.link, "long enough", std::nullopt, *key));
  ASSERT_TRUE(delete_security_key(*d.link, id));
  EXPECT_EQ(fetch_auth_state(*d.link)->key_count, 0u);
  // Key ids are base64url without padding. These are empty or contain a slash, an equals sign or a
  // dot; a slash, for one, would change the request path.
  for (const char* bad : {"", "a/b", "a=", "a.b"}) {
    auto refused = delete_security_key(*d.link, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid key id");
  }
}

TEST_F(SessionTest, AdministrationAccessByCodeAndByKey) {
  auto d = device({{"username", "ada"}, {"password", "long enough"}, {"totp", true}, {"admin", true}});
  sign_in_with_totp(d, "long enough");
  auto key = authenticator::memory_soft_authenticator();
  // Access is not granted yet. The 403 comes back as an ordinary response, not as an error, since
  // the proxy passes on whatever the administration pages answer.
  auto closed = proxy_admin_request(*d.link, "GET", "/", {}, std::nullopt, 1u << 20);
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(closed->status, 403);

  auto ask = request_admin_access(*d.link, std::nullopt, *key);
  ASSERT_FALSE(ask);
  ASSERT_NE(ask.error().api_error(), nullptr);
  // Without a code the caller gets totp_required as an API error, so it can ask the user and call
  // again with the code, as the next step does.
  EXPECT_EQ(*ask.error().api_error(), (ApiError{0, "totp_required", "code", std::nullopt}));
  ASSERT_TRUE(request_admin_access(*d.link, code_for(d.device), *key));

  auto page = proxy_admin_request(*d.link, "GET", "/", {{"accept", "text/html"}}, std::nullopt, 1u << 20);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->status, 200);
  // The whole header list is compared, so one more header let through would fail the test.
  EXPECT_EQ(page->headers, (net::Headers{{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"},
                                         {"x-frame-options", "DENY"}}));
  // The path given to the proxy is relative: a single slash is sent as /v1/admin/.
  EXPECT_EQ(server_->requests().back()["path"], "/v1/admin/");
  // Paths that are not absolute, could name another host, climb out of the administration area or
  // smuggle in control characters. Percent-encoded forms count like plain ones: %2E%2e is two dots
  // in mixed case, so /a/%2E%2e/me climbs just as /../me does.
  for (const char* bad : {"", "x", "//evil.test/", "/a//b", "/../me", "/a/%2E%2e/me", "/a b", "/a#b", "/a%2fb", "/a%5Cb",
                          "/%00", "/a%0d%0ab", "/a%7F"}) {
    auto refused = proxy_admin_request(*d.link, "GET", bad, {}, std::nullopt, 1u << 20);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(), "invalid path");
  }

  // With a registered key the server asks for the key instead.
  ASSERT_TRUE(run_account_verification(*d.link, "long enough", code_for(d.device), *key));
  // The verification just before still used a code, because the account has no key until this
  // call.
  ASSERT_TRUE(register_security_key(*d.link, "admin key", true, *key));
  // No code is given, as in the refused call earlier, but now the key answers for the user.
  ASSERT_TRUE(request_admin_access(*d.link, std::nullopt, *key));
}

TEST_F(SessionTest, AvatarsAndUpdates) {
  auto d = device({{"username", "ava"}, {"password", "long enough"}, {"totp", true}});
  sign_in_with_totp(d, "long enough");
  auto at = upload_avatar(*d.link, to_bytes("image"));
  ASSERT_TRUE(at) << at.error().to_string();
  // Two layers: the Result tells whether the request worked, the optional inside whether the
  // answer held a value.
  EXPECT_TRUE(at->has_value());
  auto mine = fetch_user_avatar(*d.link, d.device.user_id);
  ASSERT_TRUE(mine) << mine.error().to_string();
  EXPECT_EQ(*mine, std::optional<Bytes>(to_bytes("image")));
  ASSERT_TRUE(delete_avatar(*d.link));
  // A user without an avatar is a success with no value, not an error.
  EXPECT_EQ(fetch_user_avatar(*d.link, d.device.user_id).value(), std::nullopt);
  EXPECT_EQ(fetch_user_avatar(*d.link, "g0").error().to_string(), "invalid user id");

  // No release is on offer yet, which is also a success with no value.
  EXPECT_EQ(fetch_update_info(*d.link, "linux").value(), std::nullopt);
  // Release, signature and file contents are given in base64; the checks below expect them
  // decoded, as release and data.
  server_->control("POST", "/update", {{"platform", "linux x64"}, {"release", "cmVsZWFzZQ=="}, {"signature", "c2ln"},
                                       {"files", {{"app.tar", "ZGF0YQ=="}}}});
  auto info = fetch_update_info(*d.link, "linux x64");
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->release, to_bytes("release"));
  // The space in the platform name is sent as a plus sign in the query.
  EXPECT_EQ(server_->requests().back()["query"], "platform=linux+x64");
  // The user is signed in, yet the update request goes out without the session token.
  EXPECT_FALSE(server_->requests().back()["headers"].contains("authorization"));
  // The size limit is inclusive: the file has 4 bytes, so a limit of 4 lets it pass and 3 does
  // not.
  EXPECT_EQ(download_update_file(*d.link, "app.tar", "linux x64", 4).value(), to_bytes("data"));
  EXPECT_EQ(download_update_file(*d.link, "app.tar", "linux x64", 3).error().to_string(), "answer too large");
  // A leading dot, a slash, a space and an empty name are each refused.
  for (const char* bad : {".hidden", "a/b", "", "..", "a b"}) {
    EXPECT_EQ(download_update_file(*d.link, bad, "linux", 4).error().to_string(), "invalid update file name") << bad;
  }
  // A release that does not decode is an error, unlike the missing release above, so a damaged
  // answer cannot pass for having no update.
  server_->control("POST", "/update", {{"platform", "linux"}, {"release", "not base64!"}, {"signature", ""}});
  EXPECT_FALSE(fetch_update_info(*d.link, "linux"));
}

}  // namespace
}  // namespace vor::session
