// A real wireguard-go peer in a network namespace of its own, reached over a
// veth pair, with its tunnel address inside the namespace. Names and
// addresses are unique among the live peers of all processes; teardown
// always runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "tunnel/socket_address.h"

namespace vor::tunnel::testing {

// Runs a program and waits for it; true when it exited with 0.
bool run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// A counter of /proc/net/snmp in network namespace `ns`, such as "Tcp:"
// "RetransSegs" or "Udp:" "RcvbufErrors"; 0 when it can't be read.
std::uint64_t namespace_snmp_counter(const std::string& ns, const std::string& group, const std::string& name);
// Segments the kernel TCP of network namespace `ns` has sent again.
std::uint64_t namespace_tcp_retransmissions(const std::string& ns);

// Ends a child process: SIGTERM, then SIGKILL when it is still there after
// 3 s; reaps it and sets `pid` to -1. Nothing for a pid of -1.
void end_child(pid_t& pid);

class WireguardPeer {
 public:
  // `client_public_key` is the tunnel's key; `preshared_key` shared with it.
  // `extra_peers` are more client keys (with the same preshared key), given
  // the tunnel addresses after the first client's. With a `name` (at most 12
  // characters) the namespace is called so, and its interface, the veth
  // ends and the folder under /tmp are that name with "w", "h", "p" and
  // "-wg" after it, so that a program can find its own leftovers.
  WireguardPeer(std::string client_public_key, std::string preshared_key, std::vector<std::string> extra_peers = {},
                std::string name = {});
  ~WireguardPeer();
  WireguardPeer(const WireguardPeer&) = delete;
  WireguardPeer& operator=(const WireguardPeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  // Ends the wireguard-go process and starts a new one with the same keys
  // and every peer the running one had (those added since start included).
  bool restart();
  const std::string& namespace_name() const { return ns_; }
  pid_t pid() const { return pid_; }  // wireguard-go's, -1 when it is not running
  const std::string& public_key() const { return public_key_; }
  const std::string& private_key() const { return private_key_; }
  std::string endpoint() const;              // "198.18.x.2:51820"
  std::uint32_t endpoint_address() const;    // host order
  std::uint32_t gateway() const;             // the peer's tunnel address, host order
  std::uint32_t client_address() const;      // ours inside the tunnel, host order
  // A socket of the given type made inside the peer's namespace.
  Fd socket_inside(int domain, int type) const;
  // Starts a program inside the peer's namespace, its output and errors to
  // `out_fd` (when not -1); its pid, or -1 when it can't start.
  pid_t spawn_inside(const std::vector<std::string>& argv, int out_fd) const;

 private:
  bool start_process();
  void stop_process();
  bool configure();

  int id_ = -1;
  int id_lock_ = -1;  // held while the peer lives
  std::string ns_, interface_, veth_host_, veth_peer_, dir_;
  std::string client_public_key_, preshared_key_, private_key_, public_key_;
  std::vector<std::string> extra_peers_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string failure_;
};

}  // namespace vor::tunnel::testing
