#include "peers.h"

#include <unistd.h>

#include <atomic>

#include "crypto/crypto.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "long enough";

fs::path new_folder() {
  static std::atomic<int> counter{0};
  fs::path dir = fs::temp_directory_path() /
                 ("vor-media-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::remove_all(dir);
  fs::create_directories(dir / "profile");
  return dir;
}

Peer peer_for(const TestServer& server, TestDevice device) {
  Peer peer;
  peer.device = std::move(device);
  peer.dir = new_folder();
  peer.keys = platform::key_file_store(peer.dir / "master.key");
  auto tls = device_tls(peer.device);
  // A connection straight to the loopback server, without a tunnel.
  DeviceState state;
  state.device_id = peer.device.device_id;
  peer.link = std::make_shared<core::Connection>(state, nullptr, server.base_url(), client_for(server, tls, 30s),
                                                 client_for(server, tls, 40s));
  return peer;
}

}  // namespace

Peer::~Peer() {
  if (messenger) messenger->close();
  if (!dir.empty()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

Peer signed_in_peer(const TestServer& server, const std::string& username) {
  Peer peer = peer_for(server, make_device(server, {{"username", username}, {"password", kPassword}, {"totp", true}}));
  auto step = value_or_throw(session::login_password(*peer.link, kPassword));
  const std::string code = server.control("POST", "/totp", {{"user_id", peer.user_id()}})["code"];
  value_or_throw(session::login_totp(*peer.link, std::get<session::TotpRequired>(step).token, code));
  open_peer_messenger(peer);
  return peer;
}

Peer new_device(const TestServer& server, const std::string& user_id) {
  auto pair = crypto::p256_generate();
  auto key = value_or_throw(crypto::p256_private_key_object(pair.private_key.view()));
  auto made = server.control("POST", "/devices", {{"user_id", user_id}, {"public_key_hex", to_hex(pair.public_key)}});
  TestDevice device{user_id, made.at("device_id"), made.at("fingerprint"), certificate_der(server.ca_pem()),
                    certificate_der(made.at("cert_pem").get<std::string>()), std::move(key)};
  return peer_for(server, std::move(device));
}

void sign_in_with_key(Peer& peer, webauthn::SecurityKeyBackend& key) {
  auto step = value_or_throw(session::login_quick(*peer.link));
  const auto& required = std::get<session::KeyRequired>(step);
  value_or_throw(session::login_security_key(*peer.link, required.token, required.options, key));
  if (!peer.link->prf_slot()) throw std::runtime_error("the key gave no PRF output");
}

Peer key_signed_in_peer(const TestServer& server, const std::string& username, webauthn::SecurityKeyBackend& key) {
  Peer peer = peer_for(server, make_device(server, {{"username", username},
                                                    {"passwordless", true},
                                                    {"history_salt", "aGlzdG9yeSBzYWx0"}}));
  auto step = value_or_throw(session::login_password(*peer.link, ""));
  value_or_throw(session::setup_account(*peer.link, std::get<session::SetupRequired>(step).setup_token,
                                        std::string(kPassword), "cross-platform", "test key", key));
  session::logout(*peer.link);
  sign_in_with_key(peer, key);
  return peer;
}

void open_peer_messenger(Peer& peer) {
  auto user = peer.link->user();
  if (!user) throw std::runtime_error("the peer is not signed in");
  peer.messenger = value_or_throw(
      core::open_messenger(peer.link, peer.profile(), {peer.keys}));
}

std::string direct_conversation(Peer& a, Peer& b) {
  std::string id = value_or_throw(a.messenger->new_conversation("direct", "", "", {b.user_id()}));
  value_or_throw(b.messenger->sync_conversations(false));
  value_or_throw(a.messenger->sync_conversations(false));
  return id;
}

std::unique_ptr<PeerPair> signed_in_pair() {
  auto pair = std::make_unique<PeerPair>();
  pair->server = std::make_unique<TestServer>();
  pair->alice = signed_in_peer(*pair->server, "alice");
  pair->bob = signed_in_peer(*pair->server, "bob");
  pair->conversation = direct_conversation(pair->alice, pair->bob);
  return pair;
}

PeerPair* PeerPairTest::pair_ = nullptr;
TestServer* PeerPairTest::server_ = nullptr;
Peer* PeerPairTest::alice_ = nullptr;
Peer* PeerPairTest::bob_ = nullptr;
std::string* PeerPairTest::conversation_ = nullptr;

void PeerPairTest::SetUpTestSuite() {
  pair_ = signed_in_pair().release();
  server_ = pair_->server.get();
  alice_ = &pair_->alice;
  bob_ = &pair_->bob;
  conversation_ = &pair_->conversation;
}

void PeerPairTest::TearDownTestSuite() {
  delete pair_;
  pair_ = nullptr;
}

}  // namespace vor::testing
