// Enrollment from a real link through the real tunnel to the test server's
// relay, with the device key in a software TPM or in a key file; then the
// device connection opened from the stored files and a sign-in.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <set>

#include "base/base64.h"
#include "core/connection/connection.h"
#include "core/session/session.h"
#include "enrollment_world.h"
#include "identity/enrollment/enrollment.h"
#include "swtpm.h"
#include "tunnel_test_server.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;
using testing::enrollment_world;

test::Swtpm& software_tpm() {
  static test::Swtpm tpm;
  return tpm;
}

// The files in the folder besides its lock, which stays with the folder.
std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> out;
  if (fs::exists(dir))
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  out.erase(std::string(profile::kProfileLockFile));
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bodies of the enrollment requests the relay received, in order.
std::vector<nlohmann::json> enroll_bodies() {
  std::vector<nlohmann::json> out;
  for (const auto& record : enrollment_world().server().requests())
    if (record["path"] == "/enroll/v1/enroll") out.push_back(nlohmann::json::parse(record["body"].get<std::string>()));
  return out;
}

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    enrollment_world().reset();
    profile_ = enrollment_world().new_profile();
  }

  DeviceKeyOptions key_options() const {
    DeviceKeyOptions options;
    options.tcti = software_tpm().tcti();
    options.secrets = &enrollment_world().secrets();
    return options;
  }

  EnrollOptions options(std::string link, KeyStorageChoice choice) {
    EnrollOptions o;
    o.link = std::move(link);
    o.profile = profile_;
    o.device_name = "test laptop";
    o.key_choice = choice;
    o.key_options = key_options();
    o.progress = [this](std::string_view word) { progress_.emplace_back(word); };
    return o;
  }

  // Opens the device connection from the stored files and signs in with a
  // password and a TOTP code.
  void sign_in(const testing::LinkFor& user, const std::string& username) {
    auto connection = core::open_connection(profile_, key_options());
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto signed_in = testing::sign_in_with_password(enrollment_world().server(), **connection, user.user_id,
                                                    "a long password");
    EXPECT_EQ(signed_in.username, username);
  }

  static nlohmann::json user(const std::string& name) {
    return {{"username", name}, {"password", "a long password"}, {"totp", true}};
  }

  fs::path profile_;
  std::vector<std::string> progress_;
};

TEST_F(Enrollment, TpmKeyIsAttestedAndTheDeviceSignsIn) {
  auto link = enrollment_world().link_for(user("tara"));
  std::uint64_t before = unix_now();
  auto state = enroll_device(options(link.link, KeyStorageChoice::Default));
  ASSERT_TRUE(state) << state.error().to_string();

  EXPECT_EQ(progress_, (std::vector<std::string>{"tunnel", "key", "attestation", "certificate", "done"}));
  const auto* key = std::get_if<NcryptKeyStorage>(&state->key_storage);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->provider, NcryptProvider::Tpm);
  EXPECT_EQ(state->key_protection, "tpm-attested");  // the relay checked the proof
  EXPECT_EQ(state->user, "tara");
  EXPECT_EQ(state->server_name, "Test Org");
  EXPECT_EQ(state->rp_id, "vor.test");
  EXPECT_EQ(state->device_name, "test laptop");
  EXPECT_EQ(state->endpoints, std::vector<std::string>{enrollment_world().peer().endpoint()});
  EXPECT_EQ(state->server_key, enrollment_world().peer().public_key());
  EXPECT_EQ(state->ca_pem, enrollment_world().server().ca_pem());
  EXPECT_GE(static_cast<std::uint64_t>(state->enrolled_at), before);
  EXPECT_EQ(profile::load_device_state(profile_)->value(), *state);

  auto bodies = enroll_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["os"], "Linux");
  EXPECT_EQ(bodies[0]["client_version"], VOR_VERSION);
  EXPECT_EQ(bodies[0]["hostname"], "test laptop");
  EXPECT_EQ(bodies[0]["key_storage"], "tpm");
  EXPECT_TRUE(bodies[0].contains("attestation"));
  EXPECT_FALSE(bodies[0].contains("attestation_error"));
  EXPECT_NE(read_text(profile_ / "enroll.log").find(" TPM: credential activated with the "), std::string::npos);

  sign_in(link, "tara");

  // Forgetting removes the TPM key's files with the device files.
  ASSERT_TRUE(forget_device_files(profile_));
  EXPECT_EQ(file_names(profile_), std::set<std::string>{"enroll.log"});
}

TEST_F(Enrollment, SoftwareKeySendsNoAttestation) {
  auto link = enrollment_world().link_for(user("sven"));
  auto state = enroll_device(options(link.link, KeyStorageChoice::Software));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(progress_, (std::vector<std::string>{"tunnel", "key", "certificate", "done"}));
  EXPECT_TRUE(std::holds_alternative<FileKeyStorage>(state->key_storage));
  EXPECT_EQ(state->key_protection, "software");
  auto bodies = enroll_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["key_storage"], "software");
  EXPECT_FALSE(bodies[0].contains("attestation"));
  EXPECT_FALSE(bodies[0].contains("attestation_error"));
  EXPECT_EQ(file_names(profile_), (std::set<std::string>{"device.json", "device.key", "wireguard.secret"}));
  sign_in(link, "sven");
}

TEST_F(Enrollment, APendingDeviceIsStoredAsPendingAndSignsInOnceApproved) {
  auto link = enrollment_world().link_for(user("pat"), 0, "pending");
  auto state = enroll_device(options(link.link, KeyStorageChoice::Software));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->status, "pending");
  EXPECT_EQ(profile::load_device_state(profile_)->value().status, "pending");

  const auto& server = enrollment_world().server();
  nlohmann::json device;
  const nlohmann::json known = server.control("GET", "/state");
  for (const auto& d : known["devices"])
    if (d["user_id"] == link.user_id) device = d;
  ASSERT_EQ(device["status"], "pending");
  server.control("POST", "/devices/" + device["device_id"].get<std::string>(), {{"status", "active"}});
  sign_in(link, "pat");
}

TEST_F(Enrollment, FailedAttestationIsExplainedAndARefusalRetriedWithoutIt) {
  const auto& server = enrollment_world().server();
  // A long reason that names a file of this machine: what is sent is cut
  // and names no local path.
  const std::string reason = "reading /home/someone/.local/share/vorlith/device.key: refused " + std::string(550, 'x');
  server.fault({{"path", "/attest-start"}, {"status", 500}, {"json", {{"error", "internal"}, {"reason", reason}}}});
  server.fault({{"path", "/enroll"}, {"status", 400}, {"json", {{"error", "bad_request"}, {"field", "attestation_error"}}}});
  auto link = enrollment_world().link_for(user("ada"));
  auto state = enroll_device(options(link.link, KeyStorageChoice::Tpm));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(progress_, (std::vector<std::string>{"tunnel", "key", "attestation", "attestation_failed", "certificate", "done"}));
  EXPECT_EQ(state->key_protection, "tpm");

  auto bodies = enroll_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_TRUE(bodies[0].contains("attestation_error"));
  const std::string sent = bodies[0]["attestation_error"];
  EXPECT_NE(sent.find("internal (HTTP 500): reading device.key: refused xxx"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("/home/"), std::string::npos) << sent;
  EXPECT_LE(sent.size(), kAttestationErrorChars);
  EXPECT_LT(sent.size(), reason.size() - 100);
  EXPECT_FALSE(bodies[1].contains("attestation_error"));
  EXPECT_FALSE(bodies[1].contains("attestation"));
  bodies[0].erase("attestation_error");
  bodies[0].erase("csr_pem");
  bodies[1].erase("csr_pem");
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(read_text(profile_ / "enroll.log").find(" TPM proof could not be produced: "), std::string::npos);
}

// Each failure after the device key was made leaves no key and no device
// files behind: only the log stays.
TEST_F(Enrollment, FailuresAfterTheKeyLeaveNothingBehind) {
  struct Case {
    const char* name;
    KeyStorageChoice choice;
    std::vector<nlohmann::json> faults;
    const char* answer;  // the relay's authority answer
    std::string error;
    std::size_t requests;
  };
  const nlohmann::json bad_request = {{"path", "/enroll"}, {"status", 400}, {"json", {{"error", "bad_request"}}}};
  nlohmann::json twice = bad_request;
  twice["times"] = 2;
  const nlohmann::json attestation_down = {{"path", "/attest-start"}, {"status", 503}, {"json", {{"error", "unavailable"}}}};
  const Case cases[] = {
      {"bad_request without attestation", KeyStorageChoice::Software, {bad_request}, "good",
       "enrollment request failed: bad_request (HTTP 400)", 1},
      {"bad_request to the retry", KeyStorageChoice::Tpm, {attestation_down, twice}, "good",
       "enrollment request failed: bad_request (HTTP 400)", 2},
      {"pin mismatch", KeyStorageChoice::Software, {}, "other_first",
       "the enrollment answer carries an unexpected certificate authority", 1},
      {"authority that is no PEM", KeyStorageChoice::Tpm, {}, "not_pem", "no CERTIFICATE in PEM", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enrollment_world().reset();
    profile_ = enrollment_world().new_profile();
    for (const auto& fault : c.faults) enrollment_world().server().fault(fault);
    enrollment_world().server().control("POST", "/enrollment/answer", {{"ca_pem", c.answer}});
    auto link = enrollment_world().link_for(user(std::string("u") + std::to_string(&c - cases)));
    auto state = enroll_device(options(link.link, c.choice));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().to_string(), c.error);
    EXPECT_EQ(enroll_bodies().size(), c.requests);
    EXPECT_TRUE(file_names(profile_).empty() || file_names(profile_) == std::set<std::string>{"enroll.log"})
        << "left behind: " << ::testing::PrintToString(file_names(profile_));
  }
}

// A WireGuard secret that can't be written (a folder with a file in its
// place) fails the enrollment, and the new key is deleted with it.
TEST_F(Enrollment, AKeyWhoseSecretsCantBeWrittenIsDeleted) {
  fs::create_directories(profile_ / profile::kWireguardSecretsFile / "x");
  auto link = enrollment_world().link_for(user("wes"));
  auto state = enroll_device(options(link.link, KeyStorageChoice::Software));
  ASSERT_FALSE(state);
  EXPECT_EQ(enroll_bodies().size(), 1u);
  EXPECT_EQ(file_names(profile_), std::set<std::string>{"wireguard.secret"});  // no device.key
  EXPECT_FALSE(profile::load_device_state(profile_)->has_value());
}

// While it stands, files in this process can't grow past `bytes`: their
// writes fail as on a full disk (EFBIG, with SIGXFSZ ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = nullptr;
};

// A device.json that can't be written (the WireGuard secret and the key file
// fit below the limit, the state with its certificates does not) fails the
// enrollment with the write error: no state, no temporary file, no key. The
// enrollment can be tried again and then works.
TEST_F(Enrollment, ADeviceStateThatCantBeWrittenLeavesNoStateAndTheEnrollmentCanBeRetried) {
  auto link = enrollment_world().link_for(user("dora"));
  Result<DeviceState> state = fail("not run");
  {
    FileSizeLimit limit(1024);
    state = enroll_device(options(link.link, KeyStorageChoice::Software));
  }
  ASSERT_FALSE(state);
  const std::string error = state.error().to_string();
  EXPECT_NE(error.find("device.json"), std::string::npos) << error;
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  // What the Part allows to stay: the secret written before, removed by the next try.
  EXPECT_EQ(file_names(profile_), std::set<std::string>{"wireguard.secret"});
  EXPECT_FALSE(profile::load_device_state(profile_)->has_value());

  auto again = enrollment_world().link_for(user("dora2"));
  auto retried = enroll_device(options(again.link, KeyStorageChoice::Software));
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(file_names(profile_), (std::set<std::string>{"device.json", "device.key", "wireguard.secret"}));
  sign_in(again, "dora2");
}

// The link as an administrator's tool might write it: the pin in upper case
// and an endpoint that this network can't reach, replaced by the override.
TEST_F(Enrollment, OverrideIsTheOnlyStoredEndpointAndThePinIgnoresCase) {
  auto link = enrollment_world().link_for(user("pia"));
  const std::string prefix = "vorlith://enroll/vre1.";
  auto payload = nlohmann::json::parse(to_text(*decode_base64url_strict(link.link.substr(prefix.size()))));
  std::string pin = payload["ca"];
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  payload["ca"] = pin;
  const std::string reachable = enrollment_world().peer().endpoint();
  payload["e"] = {"unreachable.invalid:51820", reachable};
  auto o = options(prefix + encode_base64url(as_bytes(payload.dump())), KeyStorageChoice::Software);
  o.endpoint_override = reachable;
  auto state = enroll_device(o);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->endpoints, std::vector<std::string>{reachable});
}

TEST_F(Enrollment, UnreachableRelayNamesTheEndpointAndPort) {
  // Files of an earlier enrollment that never finished go before it starts.
  for (auto name : {profile::kWireguardSecretsFile, profile::kMlsStateFile, profile::kLocalStoreFile})
    std::ofstream(profile_ / name) << "left over";
  auto link = enrollment_world().link_for(user("una"));
  auto o = options(link.link, KeyStorageChoice::Software);
  // The peer's own address, a port nobody answers on.
  const std::string endpoint = netstack::Ipv4Address{enrollment_world().peer().endpoint_address()}.to_string() + ":51821";
  o.endpoint_override = endpoint;
  auto state = enroll_device(o);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().to_string(), "the server cannot be reached through WireGuard (" + endpoint +
                                           "); check the address and that UDP 51821 is forwarded");
  EXPECT_EQ(progress_, std::vector<std::string>{"tunnel"});
  EXPECT_TRUE(file_names(profile_).empty());
}

// The answer's further authorities are not trusted by the device connection:
// only the one the link pinned is its root.
TEST_F(Enrollment, OnlyThePinnedAuthorityBecomesARoot) {
  const auto& server = enrollment_world().server();
  server.control("POST", "/enrollment/answer", {{"ca_pem", "with_other"}});
  auto link = enrollment_world().link_for(user("otto"));
  auto state = enroll_device(options(link.link, KeyStorageChoice::Software));
  ASSERT_TRUE(state) << state.error().to_string();

  server.use_certificate("other_authority");
  {
    auto connection = core::open_connection(profile_, key_options());
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto step = session::login_password(**connection, "a long password");
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code(), "server certificate refused") << step.error().to_string();
  }
  server.use_certificate("good");
  sign_in(link, "otto");
}

}  // namespace
}  // namespace vor::identity
