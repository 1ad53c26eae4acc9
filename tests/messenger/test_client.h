// The parties of a conversation on the test server: one of our clients (a
// user and an enrolled device profile, connected through its own WireGuard
// tunnel, signed in by password and TOTP, with its messenger) and a ts-mls
// bot of another user, which the server runs on the test's word.
// Failures throw std::runtime_error: a test or benchmark that needs them
// fails, never passes without them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "test_server.h"
#include "tunnel_test_server.h"

namespace vor::testing {

class TestClient {
 public:
  // A new user `name` whose device uses tunnel slot `tunnel` of `world`.
  TestClient(TunnelTestServer& world, std::size_t tunnel, const std::string& name);

  // As a new start of the program: messenger and connection go, then the
  // connection is opened and signed in again and the messenger opened from
  // the profile's files.
  void restart();
  // Drops the messenger (the connection stays); `open` brings it back, with
  // its files protected by `keys` when given.
  void close() { messenger_.reset(); }
  void open(std::shared_ptr<platform::MasterKeyStore> keys = nullptr);

  core::Messenger& operator*() { return *messenger_; }
  core::Messenger* operator->() { return messenger_.get(); }
  const std::string& user_id() const { return profile_.user_id; }
  const std::string& device_id() const { return profile_.device_id; }
  const std::filesystem::path& profile() const { return profile_.dir; }
  const std::shared_ptr<platform::MasterKeyStore>& keys() const { return keys_; }
  const core::Connection& link() const { return *connection_; }

  // One round without waiting.
  void sync();
  // A copy of the stored conversation, taken now.
  const LocalConversation& conversation(const std::string& id);

 private:
  void connect();

  const TunnelTestServer& world_;
  TestProfile profile_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
  std::shared_ptr<core::Connection> connection_;
  std::shared_ptr<core::Messenger> messenger_;
  LocalStore snapshot_;
};

class TestBot {
 public:
  TestBot(const TestServer& server, const std::string& name);
  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }

  // One of the bot's control actions ("join", "send", "remove", ...).
  nlohmann::json act(const std::string& action, nlohmann::json body) const;
  nlohmann::json join(const std::string& conversation) const { return act("join", {{"conversation", conversation}}); }
  // Sends a payload (v, id and ts are added); gives its id.
  std::string send(const std::string& conversation, nlohmann::json payload) const;
  // What the bot opened so far, its group's member identities and epoch.
  nlohmann::json received(const std::string& conversation) const;
  // The plaintexts it opened, as JSON; throws on a message it could not open.
  std::vector<nlohmann::json> opened(const std::string& conversation) const;

 private:
  const TestServer& server_;
  std::string user_id_;
  std::string device_id_;
};

// A conversation of `owner` with the others: the owner's round makes the
// group, every other client and bot joins it by external commit.
std::string make_team(TestClient& owner, const std::vector<TestClient*>& clients, const std::vector<const TestBot*>& bots);

}  // namespace vor::testing
