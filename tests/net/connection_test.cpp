// The device's connection through the real tunnel: the test server runs in
// the network namespace of a real wireguard-go peer, so every request below
// travels through our WireGuard tunnel and its loopback forward.
#include <gtest/gtest.h>

#include <chrono>

#include "base/file_io.h"
#include "core/connection/connection.h"
#include "tunnel_test_server.h"

namespace vor::core {
namespace {

using vor::testing::ProfileRequest;
using vor::testing::TestProfile;
using vor::testing::TunnelTestServer;

// Linux lists each thread of the process as one directory entry here. The tests take the count
// before and after a failed open, so other threads must not start or end in between.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The server is built once for the suite and shared by its tests, so whatever a test changes on
  // it outlives that test unless SetUp puts it back.
  static void SetUpTestSuite() { world_ = new TunnelTestServer(2); }
  static void TearDownTestSuite() { delete world_; }
  // Clears the two things that would leak between tests: the request log, whose length or first
  // entry some tests check, and the certificate, which one test replaces.
  void SetUp() override {
    ASSERT_NE(world_, nullptr);
    world_->server().clear_requests();
    world_->server().use_certificate("good");
  }

  static Result<std::shared_ptr<Connection>> open(const TestProfile& profile) {
    return open_connection(profile.dir, profile.key_options());
  }
  // Dereferences both the result and the optional inside it without a check, so it is meant for
  // profiles that were just written and whose device.json is intact.
  static DeviceState state_of(const TestProfile& profile) { return **profile::load_device_state(profile.dir); }
  static void save(const DeviceState& state, const TestProfile& profile) {
    // ASSERT returns only from this helper, which is also why it has to be void. The test is
    // marked as failed, but the caller goes on.
    ASSERT_TRUE(profile::save_device_state(state, profile.dir));
  }

  // Static because gtest makes a new fixture object for each test, while the server has to stay up
  // between them.
  static TunnelTestServer* world_;
};
TunnelTestServer* ConnectionTest::world_ = nullptr;

// First checks what an open connection knows before any request, then sends one and compares the
// answer with what the server saw.
TEST_F(ConnectionTest, OpensThroughTheTunnelAndIsAnsweredByItsCertificate) {
  TestProfile profile = world_->write_user_profile({{"username", "carol"}, {"display_name", "Carol C"}});
  auto connection = open(profile);
  ASSERT_TRUE(connection) << connection.error().to_string();
  const Connection& c = **connection;

  EXPECT_FALSE(c.is_signed_in());
  EXPECT_FALSE(c.user());
  const std::uint16_t port = c.tunnel().tcp_forward_addr(443)->port();
  EXPECT_NE(port, 443);
  EXPECT_EQ(c.base_url(), "https://vor.test:" + std::to_string(port) + "/v1");
  EXPECT_EQ(c.device().device_id, profile.device_id);
  EXPECT_EQ(c.active_endpoint_text(), world_->peer().endpoint());
  EXPECT_EQ(c.call_relay_forwards().size() >= 1, true);
  EXPECT_EQ(c.client().options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.poll_client().options().timeout, std::chrono::seconds(40));
  // Diagnostic forms name the check, the certificate and the kind of key, never key material.
  const auto& tls = *c.client().options().tls;
  EXPECT_EQ(tls.verifier_diagnostic(),
            R"(GatewayVerifier { inner: ChainVerifier { roots: [Certificate("CN=Test Authority")] }, name: DnsName("vor.test") })");
  EXPECT_EQ(tls.identity_diagnostic(), "ClientIdentity(CertifiedKey { cert: [Certificate(\"CN=" + profile.device_id +
                                           "\")], key: TlsKey(SoftwareKey), ocsp: None })");

  // No credentials are added to the request, so the certificate from the TLS handshake is all that
  // can tell the server which user and device this is. The missing authorization header is checked
  // at the end.
  auto session = net::get_json(c, "/session", net::Auth::None);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ((*session)["user"]["username"], "carol");
  EXPECT_EQ((*session)["device"]["id"], profile.device_id);

  auto seen = world_->server().requests();
  // ASSERT and not EXPECT, since the lines below read seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/session");
  EXPECT_EQ(seen[0]["client_cert"], profile.cert_fingerprint);
  EXPECT_EQ(seen[0]["headers"]["host"], "vor.test:" + std::to_string(port));
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Vorlith/" VOR_VERSION);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

// Two devices of one user, each with its own tunnel, connected at once.
TEST_F(ConnectionTest, TwoTunnelsAtOnceAreTwoDevices) {
  TestProfile first = world_->write_user_profile({{"username", "ivy"}});
  vor::testing::ProfileRequest second_request;
  // Reusing the user id makes this a second device of the same user and not a second user; the
  // tunnel number below gives it a tunnel of its own.
  second_request.user_id = first.user_id;
  second_request.tunnel = 1;
  TestProfile second = world_->write_profile(second_request);
  // Both are opened before either is used, so the requests in the loop run while two tunnels are
  // up. State shared between them by mistake would show as the wrong device id.
  auto one = open(first);
  auto two = open(second);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(two) << two.error().to_string();
  const std::pair<const TestProfile*, const Connection*> devices[] = {{&first, one->get()}, {&second, two->get()}};
  for (const auto& [profile, connection] : devices) {
    auto session = net::get_json(*connection, "/session", net::Auth::None);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ((*session)["device"]["id"], profile->device_id);
    EXPECT_EQ((*session)["user"]["username"], "ivy");
  }
  EXPECT_NE((*one)->device().address, (*two)->device().address);
}

TEST_F(ConnectionTest, ServerWithoutTheDeviceKeysSchemeGetsNoCertificate) {
  TestProfile profile = world_->write_user_profile({{"username", "dan"}});
  // Must be set before the request, as the handshake is what it affects. SetUp brings the usual
  // certificate back for the next test.
  world_->server().use_certificate("no_p256_client_scheme");
  auto connection = open(profile);
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto session = net::get_json(**connection, "/session", net::Auth::None);
  ASSERT_FALSE(session);
  // A TLS client with no key for the offered schemes may answer with an empty certificate list, so
  // the handshake still completes. The refusal comes from the server as an HTTP status, not as a
  // TLS error.
  EXPECT_EQ(session.error().to_string(), "client_certificate_required (HTTP 401)");
  EXPECT_TRUE(world_->server().requests().at(0)["client_cert"].is_null());
}

// Only the first certificate of ca_pem is trusted: the server's authority
// after another one is not an anchor.
TEST_F(ConnectionTest, TrustsOnlyTheFirstAuthorityOfTheState) {
  TestProfile profile = world_->write_user_profile({{"username", "erin"}});
  DeviceState state = state_of(profile);
  const std::string own = state.ca_pem;
  auto file = read_file(VOR_TEST_DATA "/net/unrelated-ca.pem");
  ASSERT_TRUE(file && *file);
  const std::string unrelated = to_text(**file);
  struct Row { std::string ca_pem; bool ok; };
  // Both rows hold the same two authorities and differ only in order, so the position alone
  // decides the outcome.
  const Row rows[] = {{own + unrelated, true}, {unrelated + own, false}};
  for (const auto& row : rows) {
    state.ca_pem = row.ca_pem;
    save(state, profile);
    auto connection = open(profile);
    // Opening succeeds in both rows, because the server's certificate is first judged when a
    // request makes a TLS connection.
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto session = net::get_json(**connection, "/session", net::Auth::None);
    EXPECT_EQ(session.has_value(), row.ok) << (session ? "" : session.error().to_string());
    if (!row.ok) {
      EXPECT_EQ(session.error().code(), "server certificate refused");
    }
  }
}

// Breaks the profile one way at a time, from a missing directory to a missing secret, and expects
// each error to name its own cause.
TEST_F(ConnectionTest, FailuresNameTheirCauseAndLeaveNothingRunning) {
  TestProfile profile = world_->write_user_profile({{"username", "fay"}});
  // Read before the file is damaged below. Each row starts from this copy, so the faults don't add
  // up.
  const DeviceState good = state_of(profile);
  const auto empty = profile.dir.parent_path() / "empty-profile";

  auto not_enrolled = open_connection(empty, profile.key_options());
  ASSERT_FALSE(not_enrolled);
  EXPECT_EQ(not_enrolled.error().to_string(), "this device is not enrolled");

  // Cuts the JSON off after the first key, so the file exists but can't be parsed; that has to be
  // told apart from a device that isn't enrolled.
  ASSERT_TRUE(write_file(profile.dir / "device.json", std::string_view("{\"server_name\": ")));
  auto damaged = open(profile);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().contexts().front(), "device.json is damaged");

  struct Row { const char* name; void (*change)(DeviceState&); std::string error; };
  const Row rows[] = {
      {"bad CA", [](DeviceState& s) { s.ca_pem = "no PEM here"; }, "invalid CA certificate: "},
      {"bad device certificate", [](DeviceState& s) { s.cert_pem = ""; }, "invalid device certificate: "},
      {"bad server name", [](DeviceState& s) { s.rp_id = "not a name"; }, "invalid server name \"not a name\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceState changed = good;
    row.change(changed);
    save(changed, profile);
    const std::size_t threads = thread_count();
    auto refused = open(profile);
    // Compared before the ASSERT below, so a thread left behind is reported even if the open
    // wrongly succeeds.
    EXPECT_EQ(thread_count(), threads);
    ASSERT_FALSE(refused);
    // Only the start is compared, because for the certificate rows the parser's own detail follows
    // the colon.
    EXPECT_TRUE(refused.error().to_string().starts_with(row.error)) << refused.error().to_string();
  }

  // The last row left a bad server name in device.json. With the good state back, the removed
  // secret is the only thing wrong.
  save(good, profile);
  std::filesystem::remove(profile.dir / "wireguard.secret");
  auto no_secrets = open(profile);
  ASSERT_FALSE(no_secrets);
  EXPECT_EQ(no_secrets.error().contexts().front(), "reading " + (profile.dir / "wireguard.secret").string());
}

// A key store that holds the key but refuses to sign with it.
class RefusingKey : public identity::DeviceKey {
 public:
  explicit RefusingKey(Bytes public_key) : public_key_(std::move(public_key)) {}
  std::string debug_name() const override { return "NcryptKey"; }
  const Bytes& public_key() const override { return public_key_; }
  // Fails with a cause and a context around it. The outer text is printed first, so the test below
  // sees "signing with the device key: the key store refused" after the TLS prefix.
  Result<Bytes> sign_digest(ByteView) const override {
    return fail(Error("the key store refused").context("signing with the device key"));
  }

 private:
  Bytes public_key_;
};

TEST_F(ConnectionTest, DeviceKeyThatCannotSignFailsTheRequestWithItsReason) {
  TestProfile profile = world_->write_user_profile({{"username", "hal"}});
  auto connection = open(profile);
  ASSERT_TRUE(connection) << connection.error().to_string();
  const DeviceState& state = (*connection)->device();
  auto real = identity::load_device_key(state, profile.dir, profile.key_options());
  ASSERT_TRUE(real) << real.error().to_string();
  // Carries the real public key, so it still fits the device certificate and building the client
  // succeeds. The failure then comes from signing and not from a mismatched key.
  auto refusing = std::make_shared<RefusingKey>((*real)->public_key());
  // The connection's own client holds the real key, so a second one is built with the refusing key
  // and sent through the forward of the tunnel that is already open.
  auto client = build_device_client(state.ca_pem, state.cert_pem, refusing, state.rp_id,
                                    (*connection)->tunnel().tcp_forward_addr(443)->to_string(), kRequestTimeout);
  ASSERT_TRUE(client) << client.error().to_string();
  net::HttpRequest request;
  request.url = (*connection)->request_url("/session");
  auto answer = (*client)->send(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "TLS handshake failed: signing with the device key: the key store refused");
  // The device key signs during the handshake, before any HTTP is sent, so the server has no
  // request to record.
  EXPECT_TRUE(world_->server().requests().empty());
}

// A server key the peer doesn't have: the handshake never completes.
TEST_F(ConnectionTest, SilentServerFailsAfterTheHandshakeDeadline) {
  TestProfile profile = world_->write_user_profile({{"username", "gus"}});
  DeviceState state = state_of(profile);
  // The public half of a new key pair is well formed but belongs to no peer, so the handshake
  // messages get no answer and opening has to run into its deadline.
  state.server_key = tunnel::generate_keypair()->public_key;
  // The error has to list both endpoints in this order, which shows that the text comes from the
  // whole list and not just from the first one.
  state.endpoints = {world_->peer().endpoint(), "127.0.0.1:9"};
  save(state, profile);
  const std::size_t threads = thread_count();
  auto started = std::chrono::steady_clock::now();
  auto silent = open(profile);
  EXPECT_EQ(thread_count(), threads);  // the tunnel's worker is gone again
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "the server does not answer on " + world_->peer().endpoint() + ", 127.0.0.1:9");
  // Only a lower bound, so a slow machine can't fail it; a shorter time would mean that opening
  // gave up before the deadline. The test itself takes at least these ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vor::core
