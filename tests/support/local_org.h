// A whole organisation on this machine, for `make run` and the end-to-end
// tests: the test server (API, enrollment relay, setup console) and a TURN
// relay in a wireguard-go namespace, a demo user with a password and TOTP
// and a fresh enrollment link, and the bot "Robin", who shares a direct
// conversation and the channel "#welcome" with the demo user, greets the
// demo user's device when it joins them and answers every message.
//
//   remove_local_org_leftovers();          // earlier runs that were killed
//   vor::testing::LocalOrg org(local_org_name(getpid()));
//   std::cout << org.ready().dump();       // the link, the user, the password
//
// Everything (namespace, veth, processes, folders) goes with the object.
// The constructor throws when any part can't be made. Root is needed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "enrollment_world.h"
#include "turn_relay.h"

namespace vor::testing {

// The namespace of the local organisation of process `pid`: the prefix
// "vorlo", then the pid, which tells whether a run is still alive.
std::string local_org_name(pid_t pid);

// Ends the processes in the namespaces of earlier local organisations whose
// process is gone, and removes those namespaces, their veth ends, wireguard-go
// sockets and folders. Nothing without the prefix is touched. Gives how many.
int remove_local_org_leftovers();

struct DemoUser {
  std::string id;
  std::string username;
  std::string password;
};

class LocalOrg {
 public:
  explicit LocalOrg(const std::string& name);
  ~LocalOrg();
  LocalOrg(const LocalOrg&) = delete;
  LocalOrg& operator=(const LocalOrg&) = delete;

  const EnrollmentWorld& world() const { return *world_; }
  const DemoUser& user() const { return user_; }
  const std::string& link() const { return link_; }
  // The demo user's TOTP code now, as their phone would show it.
  std::string totp_code() const;
  // The server's wireguard-go ended and started again with the same keys,
  // as a server restart does to clients in the middle of a session.
  bool restart_tunnel();

  // What a program that started this one needs: {"link", "username",
  // "password", "user_id", "totp", "control" (the server's control socket),
  // "namespace", "endpoint", "turn", "bot": {"user_id", "device_id"},
  // "conversations": {"direct", "welcome"}}.
  nlohmann::json ready() const;

 private:
  std::unique_ptr<EnrollmentWorld> world_;
  std::unique_ptr<TurnRelay> relay_;
  DemoUser user_;
  std::string link_;
  std::string bot_user_, bot_device_, direct_, welcome_;
};

}  // namespace vor::testing
