// The test server behind a real wireguard-go peer: the server runs inside the
// peer's network namespace on its tunnel address, port 443, so a client
// reaches it only through the tunnel; its control socket is a Unix socket,
// reachable from the test. Device profiles written here open a real
// connection with core::open_connection.
//
//   vor::testing::TunnelTestServer world(2);          // room for two tunnels
//   auto alice = world.write_user_profile({{"username", "alice"}});
//   auto connection = vor::core::open_connection(alice.dir, alice.key_options());
//   world.server().requests();                        // what the client sent
//
// One tunnel slot holds one running connection at a time; a new profile on a
// slot may connect once the old connection is gone. Everything (namespace,
// processes, profiles) goes with the object. The constructor throws when the
// namespace or the server can't be made: a test that needs them fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connection/connection.h"
#include "core/session/session.h"
#include "test_server.h"
#include "wireguard_peer.h"

namespace vor::testing {

struct ProfileRequest {
  // The user to create (the control route's JSON); ignored with `user_id`.
  nlohmann::json user = {{"username", "alice"}};
  // A further device of a user made before.
  std::optional<std::string> user_id;
  std::size_t tunnel = 0;
  std::string status = "active";
};

struct TestProfile {
  std::filesystem::path dir;
  std::string user_id;
  std::string username;
  std::string device_id;
  std::string cert_fingerprint;
  platform::MasterKeyStore* secrets = nullptr;  // owned by the server object

  identity::DeviceKeyOptions key_options() const {
    identity::DeviceKeyOptions options;
    options.secrets = secrets;
    return options;
  }
};

// The value, or std::runtime_error with the error's text (after `what` and
// ": " when given).
template <class T>
T value_or_throw(Result<T> result, std::string_view what = {}) {
  if (!result) {
    const std::string text = result.error().to_string();
    throw std::runtime_error(what.empty() ? text : std::string(what) + ": " + text);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The password of the users the tests sign in with.
inline constexpr std::string_view kTestPassword = "long enough";

// A new user `name` with kTestPassword and TOTP, on tunnel slot `tunnel`.
ProfileRequest password_user(const std::string& name, std::size_t tunnel);

class TunnelTestServer {
 public:
  explicit TunnelTestServer(std::size_t tunnels = 1, std::string rp_id = "vor.test");
  ~TunnelTestServer();
  TunnelTestServer(const TunnelTestServer&) = delete;
  TunnelTestServer& operator=(const TunnelTestServer&) = delete;

  const TestServer& server() const { return *server_; }
  const tunnel::testing::WireguardPeer& peer() const { return *peer_; }
  platform::MasterKeyStore& secrets() const { return *secrets_; }

  // A complete profile folder: device.json, wireguard.secret, a software
  // device.key and its certificate from the server's test authority.
  TestProfile write_profile(const ProfileRequest& request = {});
  // The same for a new user (the control route's JSON), on tunnel slot 0.
  TestProfile write_user_profile(const nlohmann::json& user);

 private:
  std::filesystem::path dir_;
  std::vector<tunnel::WireguardKeyPair> clients_;
  std::string preshared_key_;
  std::unique_ptr<tunnel::testing::WireguardPeer> peer_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<platform::MasterKeyStore> secrets_;
  int profiles_ = 0;
};

// The profile's connection, opened through its tunnel; throws on failure.
std::shared_ptr<core::Connection> connect(const TestProfile& profile);

// Signs `link` in as `user_id` by the password and the user's current TOTP
// code; throws on failure.
SessionUser sign_in_with_password(const TestServer& server, session::SessionLink& link,
                                  const std::string& user_id, std::string_view password = kTestPassword);

}  // namespace vor::testing
