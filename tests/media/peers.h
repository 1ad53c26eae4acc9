// Signed-in messengers of the test server for the attachment, history and
// call tests: each peer is a device with its own profile, connected through
// its own slot of the server's WireGuard tunnels, and two peers can share a
// direct conversation whose MLS group both have joined.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "core/session/session.h"
#include "platform/data_protection/data_protection.h"
#include "tunnel_test_server.h"

namespace vor::testing {

struct Peer {
  TestProfile files;  // the profile folder goes with the server
  std::shared_ptr<platform::MasterKeyStore> keys;
  std::shared_ptr<core::Connection> link;
  std::shared_ptr<core::Messenger> messenger;

  Peer() = default;
  Peer(Peer&&) = default;
  Peer& operator=(Peer&&) = default;
  // Closes the messenger and the connection: the tunnel slot is free again.
  ~Peer();
  const std::filesystem::path& profile() const { return files.dir; }
  const std::string& user_id() const { return files.user_id; }
};

// A new user with password and TOTP, signed in on a new device that uses
// tunnel slot `tunnel`, with its messenger open.
Peer signed_in_peer(TunnelTestServer& world, std::size_t tunnel, const std::string& username);

// A new device of an existing user on tunnel slot `tunnel`, connected but
// nobody signed in and no messenger yet.
Peer new_device(TunnelTestServer& world, std::size_t tunnel, const std::string& user_id);

// A new user whose account is set up with the security key (the server
// asks the key for its PRF output on the history salt), then signed in with
// the key alone: the link holds the PRF slot. No messenger yet.
Peer key_signed_in_peer(TunnelTestServer& world, std::size_t tunnel, const std::string& username,
                        webauthn::SecurityKeyBackend& key);
// Signs a peer in with the key alone.
void sign_in_with_key(Peer& peer, webauthn::SecurityKeyBackend& key);

// Opens the peer's messenger over its signed-in link.
void open_peer_messenger(Peer& peer);

// A direct conversation of a and b whose group both are in: its id.
std::string direct_conversation(Peer& a, Peer& b);

// A test server behind its tunnels with Alice (slot 0) and Bob (slot 1)
// signed in and sharing a direct conversation; the peers go before their
// server.
struct PeerPair {
  std::unique_ptr<TunnelTestServer> world;
  Peer alice;
  Peer bob;
  std::string conversation;
};
std::unique_ptr<PeerPair> signed_in_pair();

// A suite whose tests share one such pair.
class PeerPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static PeerPair* pair_;
  static const TestServer* server_;
  static Peer* alice_;
  static Peer* bob_;
  static std::string* conversation_;
};

}  // namespace vor::testing
