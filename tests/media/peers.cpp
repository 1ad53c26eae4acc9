/*
 * Builds signed-in test devices step by step: a profile is written, a link is connected from it,
 * somebody signs in over that link, and only then is a messenger opened. Each later step works on
 * what the earlier one left in the Peer, so the order is fixed. A step that fails throws, which
 * ends the setup with its reason. The suite fixture at the end keeps one pair of such peers in
 * static pointers.
 */
#include "peers.h"

namespace vor::testing {
namespace {

Peer peer_for(TestProfile files) {
  Peer peer;
  // The files move in first because both the key store pointer and the link are taken from
  // peer.files.
  peer.files = std::move(files);
  // The server owns the store; the peer only borrows it.
  peer.keys = std::shared_ptr<platform::MasterKeyStore>(std::shared_ptr<platform::MasterKeyStore>(),
                                                        peer.files.secrets);
  peer.link = connect(peer.files);
  return peer;
}

}  // namespace

Peer::~Peer() {
  // The messenger was opened over the link, so it is closed and released before it. A moved-from
  // peer, or one that never opened a messenger, has a null pointer here.
  if (messenger) messenger->close();
  messenger.reset();
  link.reset();
}

Peer signed_in_peer(TunnelTestServer& world, std::size_t tunnel, const std::string& username) {
  Peer peer = peer_for(world.write_profile(password_user(username, tunnel)));
  sign_in_with_password(world.server(), *peer.link, peer.user_id());
  open_peer_messenger(peer);
  return peer;
}

Peer new_device(TunnelTestServer& world, std::size_t tunnel, const std::string& user_id) {
  ProfileRequest request;
  request.user_id = user_id;
  request.tunnel = tunnel;
  return peer_for(world.write_profile(request));
}

void sign_in_with_key(Peer& peer, webauthn::SecurityKeyBackend& key) {
  auto step = value_or_throw(session::login_quick(*peer.link));
  // Any outcome other than a key request makes std::get throw. The reference points into step,
  // which has to outlive the login call.
  const auto& required = std::get<session::KeyRequired>(step);
  value_or_throw(session::login_security_key(*peer.link, required.token, required.options, key));
  if (!peer.link->prf_slot()) throw std::runtime_error("the key gave no PRF output");
}

Peer key_signed_in_peer(TunnelTestServer& world, std::size_t tunnel, const std::string& username,
                        webauthn::SecurityKeyBackend& key) {
  ProfileRequest request;
  request.user = {{"username", username}, {"passwordless", true}, {"history_salt", "aGbplF9pkCKhGMj0"}};
  request.tunnel = tunnel;
  Peer peer = peer_for(world.write_profile(request));
  auto step = value_or_throw(session::login_password(*peer.link, ""));
  value_or_throw(session::setup_account(*peer.link, std::get<session::SetupRequired>(step).setup_token,
                                        std::string(kTestPassword), "cross-platform", "test key", key));
  // Logging out ends the setup's session, so the one handed to the test comes from the key login.
  session::logout(*peer.link);
  sign_in_with_key(peer, key);
  return peer;
}

void open_peer_messenger(Peer& peer) {
  if (!peer.link->user()) throw std::runtime_error("the peer is not signed in");
  peer.messenger = value_or_throw(core::open_messenger(peer.link, peer.profile(), {peer.keys}));
}

std::string direct_conversation(Peer& a, Peer& b) {
  std::string id = value_or_throw(a.messenger->new_conversation("direct", "", "", {b.user_id()}));
  value_or_throw(b.messenger->sync_conversations(false));
  value_or_throw(a.messenger->sync_conversations(false));
  return id;
}

std::unique_ptr<PeerPair> signed_in_pair() {
  auto pair = std::make_unique<PeerPair>();
  pair->world = std::make_unique<TunnelTestServer>(2);
  pair->alice = signed_in_peer(*pair->world, 0, "alice");
  pair->bob = signed_in_peer(*pair->world, 1, "bob");
  pair->conversation = direct_conversation(pair->alice, pair->bob);
  return pair;
}

PeerPair* PeerPairTest::pair_ = nullptr;
const TestServer* PeerPairTest::server_ = nullptr;
Peer* PeerPairTest::alice_ = nullptr;
Peer* PeerPairTest::bob_ = nullptr;
std::string* PeerPairTest::conversation_ = nullptr;

void PeerPairTest::SetUpTestSuite() {
  pair_ = signed_in_pair().release();
  server_ = &pair_->world->server();
  // These pointers lead into the pair and are valid only until TearDownTestSuite deletes it.
  alice_ = &pair_->alice;
  bob_ = &pair_->bob;
  conversation_ = &pair_->conversation;
}

void PeerPairTest::TearDownTestSuite() {
  delete pair_;
  pair_ = nullptr;
}

}  // namespace vor::testing
