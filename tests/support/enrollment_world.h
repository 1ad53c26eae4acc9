// The organisation's side of enrollment for the tests: the test server in
// the network namespace of a real wireguard-go peer, with its API on port
// 443 and its enrollment relay on port 8443 of the tunnel's gateway address,
// its setup console on the namespace's outside address, and enrollment links
// whose WireGuard profile is a client of that peer. One world serves a whole
// test program; each test resets its faults and answers first. The local
// organisation of `make run` is one too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/data_protection/data_protection.h"
#include "test_server.h"
#include "wireguard_peer.h"

namespace vor::testing {

struct LinkFor {
  std::string link;
  std::string user_id;
};

struct EnrollmentWorldOptions {
  // The network namespace's name (see WireguardPeer); empty: a test's own.
  std::string name;
};

class EnrollmentWorld {
 public:
  // Throws (failing the test) when the namespace or the server can't be made.
  explicit EnrollmentWorld(const EnrollmentWorldOptions& options = {});
  ~EnrollmentWorld();
  EnrollmentWorld(const EnrollmentWorld&) = delete;
  EnrollmentWorld& operator=(const EnrollmentWorld&) = delete;

  const TestServer& server() const { return *server_; }
  const tunnel::testing::WireguardPeer& peer() const { return *peer_; }
  tunnel::testing::WireguardPeer& peer() { return *peer_; }
  platform::MasterKeyStore& secrets() const { return *secrets_; }

  // A new user (the control route's JSON) and a link for them; a device
  // enrolled with it is `status` ("active" or "pending") until the control
  // route POST /devices/:id changes it.
  LinkFor link_for(const nlohmann::json& user, std::int64_t expires = 0, std::string_view status = "active") const;
  // "198.18.x.2:port" of the setup console, and the code it printed.
  std::string setup_address() const;
  std::string setup_code() const;
  // A new, empty profile folder path (not created).
  std::filesystem::path new_profile();
  // No faults, the good server certificate and authority answer, no records.
  void reset() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<tunnel::testing::WireguardPeer> peer_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<platform::MasterKeyStore> secrets_;
  int profiles_ = 0;
};

// The world of this test program, made on first use.
EnrollmentWorld& enrollment_world();

}  // namespace vor::testing
