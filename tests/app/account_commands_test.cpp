// Sign-in and account commands through the real dispatcher over a device's
// connection to the test server; security keys are the software
// authenticator, checked by the server's WebAuthn library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "command_driver.h"
#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "identity/authenticator/soft_authenticator.h"
#include "tunnel_test_server.h"

namespace vor::testing {
namespace {

using nlohmann::json;

// One authenticator for every ceremony of a test, handed out as new backends.
class ForwardingKey : public webauthn::SecurityKeyBackend {
 public:
  // Takes a reference and owns nothing: the shared key must outlive each wrapper made over it. The
  // fixture ensures this, since `key_` is destroyed after TearDown has dropped the driver.
  explicit ForwardingKey(webauthn::SecurityKeyBackend& key) : key_(key) {}
  Result<webauthn::Json> make_credential(const webauthn::Json& options) override { return key_.make_credential(options); }
  Result<webauthn::Json> get_assertion(const webauthn::Json& options) override { return key_.get_assertion(options); }

 private:
  webauthn::SecurityKeyBackend& key_;
};

// Each test goes the same way: `connect_user` gives a connection with nobody signed in, the
// commands then fill `core().session`, and TearDown closes what is left. The server is shared by
// the suite, so each test that connects uses a username of its own.
class AccountCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new TunnelTestServer(1); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    key_ = authenticator::memory_soft_authenticator();
    driver_ = std::make_unique<test::CommandDriver>();
    driver_->core().device_keys.secrets = &world_->secrets();
    // Each request for a backend gets a new wrapper over the same `key_`. That is why a credential
    // made in `first_setup` is found again by a later `use_security_key`.
    driver_->core().security_key_source.set([this](auto) -> std::unique_ptr<webauthn::SecurityKeyBackend> {
      return std::make_unique<ForwardingKey>(*key_);
    });
  }
  void TearDown() override {
    // The messenger is closed while the driver and the link still exist. A test that ended signed
    // out has none, hence the condition.
    if (auto messenger = driver_->core().session.take()) messenger->close();
    driver_.reset();
    link_.reset();
  }

  // A device of a new user, connected and nobody signed in.
  void connect_user(const json& user) {
    // `profile_` is kept for the user id `totp_code` needs, and `link_` so tests can look at the
    // connection's own user beside the app's session.
    ProfileRequest request;
    request.user = user;
    profile_ = world_->write_profile(request);
    link_ = connect(profile_);
    driver_->core().connection.set(link_);
  }
  // Null arguments go out as an empty string, not as the text "null". A failed call records a test
  // failure and returns null, which is also the answer of commands without a result; so an
  // `is_null()` check in a test depends on the expectation in here.
  json call(std::string_view command, const json& args = nullptr) {
    auto reply = driver_->call(command, args.is_null() ? "" : args.dump());
    EXPECT_TRUE(reply.ok) << command << ": " << reply.error();
    return reply.ok ? json::parse(reply.json()) : json();
  }
  std::string error_of(std::string_view command, const json& args = nullptr) {
    auto reply = driver_->call(command, args.is_null() ? "" : args.dump());
    EXPECT_FALSE(reply.ok) << command;
    return reply.error();
  }
  // Asks the server by user id, so it works only after `connect_user` and for a user created with
  // TOTP.
  std::string totp_code() {
    return world_->server().control("POST", "/totp", {{"user_id", profile_.user_id}})["code"];
  }
  // Needs both the app's session and the connection's user. False therefore doesn't show that both
  // are gone; tests that care check `link_->user()` separately. Without a session, `link_` isn't
  // touched.
  bool signed_in() { return driver_->core().session.get() != nullptr && link_->user().has_value(); }

  static TunnelTestServer* world_;
  std::unique_ptr<authenticator::SoftAuthenticator> key_;
  std::unique_ptr<test::CommandDriver> driver_;
  TestProfile profile_;
  std::shared_ptr<core::Connection> link_;
};
TunnelTestServer* AccountCommands::world_ = nullptr;

TEST_F(AccountCommands, ContinuationsWithoutTheirStepExpire) {
  // No connection yet: `add_key_here` looks for its step first and answers "challenge_expired",
  // the other two miss the connection first. The comparison goes through std::string because
  // `command` is a plain pointer.
  for (const char* command : {"use_security_key", "totp_setup_begin", "add_key_here"})
    EXPECT_EQ(driver_->call(command).error(), command == std::string("add_key_here") ? "challenge_expired" : "not_connected");
  // Now the connection is there and only the step is missing, so all six continuations give the
  // same error, whatever their arguments.
  connect_user({{"username", "nora"}, {"password", std::string(kTestPassword)}, {"totp", true}});
  EXPECT_EQ(error_of("use_security_key"), "challenge_expired");
  EXPECT_EQ(error_of("sign_in_totp", {{"code", "1"}}), "challenge_expired");
  EXPECT_EQ(error_of("totp_setup_begin", {{"password", "x"}}), "challenge_expired");
  EXPECT_EQ(error_of("totp_setup_finish", {{"code", "1"}}), "challenge_expired");
  EXPECT_EQ(error_of("first_setup", {{"keyName", "k"}}), "challenge_expired");
  EXPECT_EQ(error_of("add_key_here"), "challenge_expired");
  // A TOTP step is not a key step: taken by use_security_key, then gone.
  EXPECT_EQ(call("sign_in", {{"password", std::string(kTestPassword)}})["step"], "totp");
  EXPECT_EQ(error_of("use_security_key"), "challenge_expired");
  EXPECT_EQ(error_of("sign_in_totp", {{"code", "1"}}), "challenge_expired");
}

TEST_F(AccountCommands, PasswordAndTotpThenTheAccountThenSignOut) {
  connect_user({{"username", "tom"}, {"password", std::string(kTestPassword)}, {"totp", true}});
  EXPECT_EQ(call("sign_in", {{"password", std::string(kTestPassword)}}),
            json({{"step", "totp"}, {"needs_password", false}, {"can_add_key", false}, {"method", ""}}));
  // A wrong code keeps the step for a corrected one.
  EXPECT_NE(error_of("sign_in_totp", {{"code", "000000x"}}), "challenge_expired");
  // The code is accepted without a second `sign_in`, which shows that the wrong one did not use up
  // the step.
  EXPECT_TRUE(call("sign_in_totp", {{"code", totp_code()}}).is_null());
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(driver_->core().event_pump_running.load());
  // The messenger's files are protected where the device's secrets are.
  EXPECT_EQ(&driver_->core().session.get()->master_keys(), &world_->secrets());

  json keys = call("my_keys");
  // A user without keys gets an empty array; null would not compare equal to it.
  EXPECT_EQ(keys["keys"], json::array());
  EXPECT_EQ(keys["has_totp"], true);
  // A separator, a parent folder name and a letter outside ASCII: each must give this same error.
  EXPECT_EQ(error_of("remove_security_key", {{"id", "a/b"}}), "invalid key id");
  EXPECT_EQ(error_of("remove_security_key", {{"id", ".."}}), "invalid key id");
  EXPECT_EQ(error_of("remove_security_key", {{"id", "é"}}), "invalid key id");
  // `change_password` carries only the new password; the present one and a fresh code are given to
  // `verify_account` just before it.
  EXPECT_TRUE(call("verify_account", {{"password", std::string(kTestPassword)}, {"code", totp_code()}}).is_null());
  EXPECT_TRUE(call("change_password", {{"new", "a longer password"}}).is_null());
  EXPECT_TRUE(call("auth_state").is_object());

  // Signing out clears the session and the connection's user but leaves the connection in place,
  // so another sign-in can follow without connecting again.
  EXPECT_TRUE(call("sign_out").is_null());
  EXPECT_FALSE(driver_->core().session.get());
  EXPECT_FALSE(link_->user());
  EXPECT_TRUE(driver_->core().connection.get());
  EXPECT_EQ(error_of("my_keys").find("not signed in") != std::string::npos, true);
}

TEST_F(AccountCommands, AMessengerThatCantOpenEndsTheServersSessionAgain) {
  connect_user({{"username", "una"}, {"password", std::string(kTestPassword)}, {"totp", true}});
  // A file where the profile folder belongs: the messenger can't open there.
  const auto folder = driver_->folders().data() / "com.vorlith.app";
  // Only the parent is created, because ofstream makes no folders. The temporary stream closes at
  // the end of its statement, so the blocking file is complete before the sign-in starts.
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "profile") << "not a folder";
  EXPECT_EQ(call("sign_in", {{"password", std::string(kTestPassword)}})["step"], "totp");
  // Cleared after the password step, so the logout found below can only come from the failed last
  // step.
  world_->server().clear_requests();
  EXPECT_FALSE(driver_->call("sign_in_totp", json({{"code", totp_code()}}).dump()).ok);
  EXPECT_FALSE(signed_in());
  // Checked on its own because `signed_in()` is already false when just the session is missing.
  // The server had accepted the code, so the connection's user must be undone too.
  EXPECT_FALSE(link_->user());
  const auto requests = world_->server().requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const json& r) {
    return r["method"] == "POST" && r["path"] == "/v1/auth/logout";
  }));
  EXPECT_EQ(call("app_info")["signed_in"], false);
}

// `connect_user` is not called on purpose: with no connection, "invalid_key_name" can only appear
// if the name is checked first.
TEST_F(AccountCommands, KeyNamesAreCheckedBeforeTheConnection) {
  // Builds 65 characters outside the basic plane, 260 bytes in UTF-8; they must be refused just as
  // 65 ASCII letters are.
  const std::string astral64 = [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += "\U0001F511";
    return s;
  }();
  // The first two names are blank, one with ASCII spaces and one with the ideographic space, so
  // trimming has to know Unicode blanks.
  for (const std::string& name : {std::string("   "), std::string("\u3000"), std::string(65, 'k'), astral64})
    EXPECT_EQ(driver_->call("add_security_key", json({{"name", name}, {"platform", false}}).dump()).error(),
              "invalid_key_name");
  // Blanks around a real name are no fault: this one passes the name check and fails at the
  // missing connection instead.
  EXPECT_EQ(driver_->call("add_security_key", json({{"name", " ok "}, {"platform", false}}).dump()).error(),
            "not_connected");
}

TEST_F(AccountCommands, FirstSetupWithAKeyThenSignInByTheKeyAlone) {
  connect_user({{"username", "kim"}, {"passwordless", true}, {"history_salt", "aGbplF9pkCKhGMj0"}});
  json step = call("sign_in", {{"password", ""}});
  EXPECT_EQ(step["step"], "setup");
  // A failed setup puts the step back: the same call succeeds after it.
  world_->server().fault({{"method", "POST"}, {"path", "/auth/setup/begin"}, {"status", 503}, {"json", {{"error", "busy"}}}});
  // The error in the server's 503 body comes through as the command's own. The fault serves one
  // request, so the identical call after it reaches the real setup.
  EXPECT_EQ(error_of("first_setup", {{"password", std::string(kTestPassword)}, {"keyName", "blue"}, {"platform", false}}), "busy");
  EXPECT_TRUE(call("first_setup", {{"password", std::string(kTestPassword)}, {"keyName", "blue"}, {"platform", false}}).is_null());
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(call("my_keys")["keys"][0]["name"], "blue");

  EXPECT_TRUE(call("sign_out").is_null());
  // No password is given here; the step is "key" because setup has enrolled one, and
  // `use_security_key` completes it with the credential held in `key_`.
  EXPECT_EQ(call("sign_in_quick")["step"], "key");
  EXPECT_TRUE(call("use_security_key").is_null());
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(link_->prf_slot());
  // The step was used up.
  EXPECT_EQ(error_of("use_security_key"), "challenge_expired");
}

TEST_F(AccountCommands, FirstSetupWithAnAuthenticatorApp) {
  // `setup_method` is what makes the step below name "totp" as its method.
  connect_user({{"username", "tia"}, {"passwordless", true}, {"setup_method", "totp"}});
  json step = call("sign_in", {{"password", ""}});
  ASSERT_EQ(step["step"], "setup");
  EXPECT_EQ(step["method"], "totp");
  json secret = call("totp_setup_begin", {{"password", std::string(kTestPassword)}});
  ASSERT_TRUE(secret["secret"].is_string());
  // Begun again: the step is still there.
  secret = call("totp_setup_begin", {{"password", std::string(kTestPassword)}});
  // Made from the secret itself, as setup isn't finished and `totp_code()` asks by user id. It has
  // to be the secret of the latest begin.
  const std::string code = world_->server().control("POST", "/totp", {{"secret", secret["secret"]}})["code"];
  EXPECT_TRUE(call("totp_setup_finish", {{"code", code}}).is_null());
  EXPECT_TRUE(signed_in());
  // The code that has just worked fails now: success used up the step, and that is reported rather
  // than a wrong code.
  EXPECT_EQ(error_of("totp_setup_finish", {{"code", code}}), "challenge_expired");
}

}  // namespace
}  // namespace vor::testing
