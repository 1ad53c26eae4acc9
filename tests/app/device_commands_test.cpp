// The device and connection commands through the real dispatcher: first
// setup on the test server's console, enrollment from a link through the
// real tunnel with the device key in a software TPM, connecting (a pending
// device only once the administrator has approved it), the organisation's
// policies and forgetting the device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "command_driver.h"
#include "enrollment_world.h"
#include "profile/profile.h"
#include "swtpm.h"
#include "tunnel_test_server.h"
#include "crypto/ec.h"
#include "update/test_signing.h"
#include "update/update.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

test::Swtpm& software_tpm() {
  static test::Swtpm tpm;
  return tpm;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    world().reset();
    world().server().control("DELETE", "/session-members");
    use_driver(std::make_unique<test::CommandDriver>());
  }
  void use_updating_driver();
  void use_driver(std::unique_ptr<test::CommandDriver> driver) {
    driver_ = std::move(driver);
    driver_->core().device_keys.tcti = software_tpm().tcti();
    driver_->core().device_keys.secrets = &world().secrets();
  }

  static EnrollmentWorld& world() { return enrollment_world(); }
  test::CommandDriver& driver() { return *driver_; }
  fs::path profile() const { return driver_->folders().data() / "com.vorlith.app" / "profile"; }

  static json answer(const test::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.error();
    return reply.ok ? json::parse(reply.json()) : json();
  }
  static json user(const std::string& name) {
    return {{"username", name}, {"password", std::string(kTestPassword)}, {"totp", true}};
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> words;
    for (const auto& e : driver_->events_named("enroll-progress")) words.push_back(json::parse(e.payload));
    return words;
  }
  // The GET requests whose path (without its query) ends so.
  static std::size_t requests_to(std::string_view route) {
    std::size_t n = 0;
    for (const auto& r : world().server().requests()) {
      const std::string path = r["path"].get<std::string>();
      if (r["method"] == "GET" && path.substr(0, path.find('?')).ends_with(route)) ++n;
    }
    return n;
  }
  // Counts once the requests under way have arrived.
  static std::size_t settled_requests_to(std::string_view route) {
    for (std::size_t seen = requests_to(route);;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (std::size_t now = requests_to(route); now != seen) seen = now;
      else return now;
    }
  }
  static std::size_t settled_session_requests() { return settled_requests_to("/session"); }
  json approve(const LinkFor& link) {
    const json state = world().server().control("GET", "/state");
    json device;
    for (const auto& d : state["devices"])
      if (d["user_id"] == link.user_id) device = d;
    world().server().control("POST", "/devices/" + device["device_id"].get<std::string>(), {{"status", "active"}});
    return device;
  }
  // Enrolled from a new user's link, then connected: the device's world.
  LinkFor enrolled_and_connected(const std::string& name) {
    LinkFor link = world().link_for(user(name));
    answer(driver().call("enroll", json{{"link", link.link}}.dump()));
    answer(driver().call("connect"));
    return link;
  }

  std::unique_ptr<test::CommandDriver> driver_;
};

TEST_F(DeviceCommands, FirstSetupOnTheConsoleThenEnrollWithItsLink) {
  EXPECT_EQ(driver().call("setup_owner", R"({"owner":{"display_name":"Olga","username":"olga",)"
                                         R"("email":"olga@example.test","password":"a long owner password",)"
                                         R"("language":"en"}})").error(),
            "setup_not_checked");
  json info = answer(driver().call("setup_check", json{{"address", world().setup_address()},
                                                       {"code", world().setup_code()}}.dump()));
  EXPECT_EQ(info, (json{{"server_name", "Test Org"}, {"rp_id", "vor.test"}, {"version", "test-1"},
                        {"resuming", false}, {"password_min", 14}}));
  // A failed second check keeps the first.
  EXPECT_EQ(driver().call("setup_check", json{{"address", world().setup_address()}, {"code", "AAAA-BBBB-CCCC"}}.dump())
                .error(),
            "setup_code_mismatch");
  // A failed owner creation can be tried again without a new check.
  world().server().fault({{"method", "POST"}, {"path", "/app"}, {"status", 500}, {"json", {{"error", "internal"}}}});
  const std::string owner = R"({"owner":{"display_name":"Olga","username":"olga","email":"olga@example.test",)"
                            R"("password":"a long owner password","language":"en"}})";
  EXPECT_EQ(driver().call("setup_owner", owner).error(), "internal");
  json link = answer(driver().call("setup_owner", owner));
  ASSERT_TRUE(link.is_string());
  EXPECT_EQ(world().server().control("GET", "/setup/owner")["username"], "olga");

  // Blank by Unicode White_Space: this computer's name.
  json status = answer(driver().call("enroll", json{{"link", link}, {"deviceName", "\u3000 "}}.dump()));
  EXPECT_EQ(progress(), (std::vector<std::string>{"tunnel", "key", "attestation", "certificate", "done"}));
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["user"], "olga");
  EXPECT_EQ(status["device_name"], app::default_device_name());
  EXPECT_EQ(status["key_protection"], "tpm-attested");
  EXPECT_EQ(status["connected"], false);
  status = answer(driver().call("connect"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["status"], "active");
}

TEST_F(DeviceCommands, APendingDeviceConnectsOnlyOnceApproved) {
  LinkFor link = world().link_for(user("pia"), 0, "pending");
  json status = answer(driver().call("enroll", json{{"link", link.link}, {"deviceName", " a "}}.dump()));
  EXPECT_EQ(status["device_name"], " a ");  // used as given
  EXPECT_EQ(status["status"], "pending");
  ASSERT_TRUE(status["verification_code"].is_string());
  EXPECT_EQ(driver().call("enroll", json{{"link", link.link}}.dump()).error(), "this device is already enrolled");

  // The handshake completes, but the server does not accept the device yet:
  // nothing is stored and device.json stays as enrolled.
  const std::string enrolled = read_text(profile() / profile::kDeviceStateFile);
  EXPECT_EQ(driver().call("connect").error(), "device_not_active");
  world().server().fault({{"path", "/session"}, {"status", 403}, {"json", {{"error", "device_not_active"}}}});
  EXPECT_EQ(driver().call("connect").error(), "device_not_active");
  EXPECT_EQ(read_text(profile() / profile::kDeviceStateFile), enrolled);
  EXPECT_FALSE(driver().core().connection.get());
  EXPECT_EQ(answer(driver().call("app_info"))["status"], "pending");

  approve(link);
  status = answer(driver().call("connect"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["status"], "active");
  EXPECT_TRUE(status["verification_code"].is_null());
  EXPECT_EQ(answer(driver().call("app_info")), status);
  auto stored = profile::load_device_state(profile());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "active");
  EXPECT_FALSE((*stored)->verification_code);

  // Connected already: the same connection, and one more policy refresh.
  auto connection = driver().core().connection.get();
  settled_session_requests();
  world().server().clear_requests();
  EXPECT_EQ(answer(driver().call("connect"))["connected"], true);
  EXPECT_EQ(driver().core().connection.get(), connection);
  EXPECT_EQ(settled_session_requests(), 1u);
}

// A driver whose updater is supported, so its first connect starts the
// update scheduler; the scheduler runs in a process of its own for the
// tests below (ctest runs them apart), started once per Core.
void DeviceCommands::use_updating_driver() {
  update::UpdaterConfig config;
  config.layout = update::linux_layout();
  config.version = "0.2.40";
  config.release_key_pem = update::testing::release_key_pem(crypto::ed25519_generate().public_key);
  config.code_signing_roots_pem = update::testing::make_root().pem();
  config.publisher_name = "Vorlith Test Publisher";
  driver_.reset();  // one driver at a time: each sets the user folders for its life
  use_driver(std::make_unique<test::CommandDriver>(config));
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data_home && driver().folders().data() == data_home);
  world().server().clear_requests();
}

// The update scheduler checks at once when it starts.
TEST_F(DeviceCommands, UpdateScheduler_OnePerProcess) {
  use_updating_driver();
  LinkFor link = world().link_for(user("uma"));
  answer(driver().call("enroll", json{{"link", link.link}}.dump()));
  EXPECT_EQ(settled_requests_to("/client/update"), 0u);  // enrolling starts none
  answer(driver().call("connect"));
  for (int i = 0; i < 100 && requests_to("/client/update") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(settled_requests_to("/client/update"), 1u);
  // Connected again, and after a new connection: still the one scheduler.
  answer(driver().call("connect"));
  driver().core().connection.set(nullptr);
  answer(driver().call("connect"));
  EXPECT_EQ(settled_requests_to("/client/update"), 1u);
  // As the program leaves: the scheduler's thread lets go of Core here.
  driver().dispatcher().app().exit_gate->close();
}

// Leaving while the scheduler's check waits on the server: when the answer
// comes, the check sends no event and touches nothing of the program's,
// which has freed its objects by then.
TEST_F(DeviceCommands, UpdateScheduler_AnsweredAfterTheExitTouchesNothing) {
  use_updating_driver();
  LinkFor link = world().link_for(user("una"));
  answer(driver().call("enroll", json{{"link", link.link}}.dump()));
  world().server().fault({{"method", "GET"}, {"path", "/client/update"}, {"delay_ms", 3000}});
  answer(driver().call("connect"));
  for (int i = 0; i < 100 && requests_to("/client/update") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(requests_to("/client/update"), 1u);
  driver().dispatcher().app().exit_gate->close();
  const std::size_t before = driver().events_named("update").size();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(driver().events_named("update").size(), before);
}

TEST_F(DeviceCommands, OverlappingConnectsOpenOneTunnel) {
  // Each opening of a pending device's connection asks the server first.
  LinkFor link = world().link_for(user("otto"), 0, "pending");
  answer(driver().call("enroll", json{{"link", link.link}}.dump()));
  approve(link);
  world().server().clear_requests();
  std::optional<test::Reply> first, second;
  std::thread a([&] { first = driver().call("connect"); });
  std::thread b([&] { second = driver().call("connect"); });
  a.join();
  b.join();
  EXPECT_TRUE(first->ok) << first->error();
  EXPECT_TRUE(second->ok) << second->error();
  // One opening and its check, and a policy refresh per call.
  EXPECT_EQ(settled_session_requests(), 3u);
}

TEST_F(DeviceCommands, OrgPoliciesReadTheirMembersWithDefaults) {
  EXPECT_EQ(driver().call("org_policies").error(), "not_connected");
  enrolled_and_connected("paula");
  const json defaults = {{"screen_capture_protection", true}, {"idle_lock_minutes", 0},
                         {"message_retention_days", 0},       {"allow_ephemeral", false},
                         {"watermark", false},                {"allow_external_clipboard", true}};
  auto with = [&](json changes) {
    json out = defaults;
    out.update(changes);
    return out;
  };
  struct Case {
    const char* name;
    json members;
    json expected;
  };
  const Case cases[] = {
      {"idle lock from sessions alone", {{"policies", nullptr}, {"sessions", {{"idle_lock_minutes", 15}}}},
       with({{"idle_lock_minutes", 15}})},
      {"idle lock from policies when sessions has none",
       {{"policies", {{"idle_lock_minutes", 5}}}, {"sessions", nullptr}}, with({{"idle_lock_minutes", 5}})},
      {"sessions over policies",
       {{"policies", {{"idle_lock_minutes", 5}}}, {"sessions", {{"idle_lock_minutes", 15}}}},
       with({{"idle_lock_minutes", 15}})},
      {"policies null", {{"policies", nullptr}}, defaults},
      {"policies a text", {{"policies", "false"}}, defaults},
      {"policies a number", {{"policies", 1}}, defaults},
      {"every member set",
       {{"policies", {{"screen_capture_protection", false}, {"message_retention_days", 30}, {"allow_ephemeral", true},
                      {"watermark", true}, {"allow_external_clipboard", false}}}},
       {{"screen_capture_protection", false}, {"idle_lock_minutes", 0}, {"message_retention_days", 30},
        {"allow_ephemeral", true}, {"watermark", true}, {"allow_external_clipboard", false}}},
      {"booleans of other types", {{"policies", {{"screen_capture_protection", "false"}, {"watermark", 1}}}}, defaults},
      {"negative", {{"policies", {{"message_retention_days", -5}}}}, defaults},
      {"fractional", {{"policies", {{"message_retention_days", 2.5}}}}, defaults},
      {"past 64 bits", {{"policies", {{"message_retention_days", 18446744073709551616.0}}}}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world().server().control("DELETE", "/session-members");
    world().server().control("POST", "/session-members", c.members);
    EXPECT_EQ(answer(driver().call("org_policies")), c.expected);
  }
}

TEST_F(DeviceCommands, ForgetDeviceEndsTheConnectionAndRemovesTheFiles) {
  EXPECT_EQ(driver().call("forget_device").json(), "null");  // nothing to forget
  LinkFor link = enrolled_and_connected("fred");
  auto connection = driver().core().connection.get();
  sign_in_with_password(world().server(), *connection, link.user_id);
  connection.reset();
  EXPECT_EQ(answer(driver().call("app_info"))["signed_in"], true);
  driver().core().avatar_cache.insert("u", "1", Bytes(3, 1));
  world().server().clear_requests();

  EXPECT_EQ(driver().call("forget_device").json(), "null");
  json status = answer(driver().call("app_info"));
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_FALSE(fs::exists(profile() / profile::kDeviceStateFile));
  // Another organisation's device may follow.
  EXPECT_EQ(driver().core().avatar_cache.bytes_held(), 0u);
  EXPECT_EQ(world().server().requests().size(), 0u);
}

TEST_F(DeviceCommands, ForgettingWhileConnectingLeavesNoConnection) {
  LinkFor link = world().link_for(user("rita"));
  answer(driver().call("enroll", json{{"link", link.link}}.dump()));
  std::optional<test::Reply> connected;
  std::thread connecting([&] { connected = driver().call("connect"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(driver().call("forget_device").json(), "null");
  connecting.join();
  // Whichever came first, no connection of a forgotten device is left.
  EXPECT_FALSE(driver().core().connection.get());
  EXPECT_FALSE(fs::exists(profile() / profile::kDeviceStateFile));
}

}  // namespace
}  // namespace vor::testing
