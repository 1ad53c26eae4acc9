// The tunnel: a user-space WireGuard peer with its own TCP/IP stack on a
// thread of its own, offering the server's ports as loopback sockets. A TCP
// connection to a local forward becomes a connection inside the tunnel to the
// same port of the gateway; a datagram to a local UDP forward is relayed the
// same way. Also: WireGuard key generation and the enrollment link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "tunnel/enrollment_link.h"
#include "tunnel/netstack/netstack.h"
#include "tunnel/socket_address.h"

namespace vor::tunnel {

using netstack::Ipv4Address;

struct TunnelConfig {
  std::vector<std::string> endpoints;  // "host:port", the host a name, IPv4 or [IPv6]
  std::string server_key;              // standard Base64 of 32 bytes
  std::string private_key;             // secret
  std::string preshared_key;           // secret
  std::vector<std::uint16_t> tcp_ports;
  std::vector<std::uint16_t> udp_ports;
  Ipv4Address address;  // ours inside the tunnel
  Ipv4Address gateway;  // the server's inside the tunnel
};

struct TcpForward {
  std::uint16_t port = 0;
  SocketAddress addr;  // 127.0.0.1 and a port the system chose
};

struct UdpForward {
  std::uint16_t port = 0;
  SocketAddress addr;  // 127.0.0.1 or the LAN address, and a port the system chose
};

// What the handle and the worker thread share: three atomic cells, no lock,
// and an event the handle signals with `stop` to end the worker's wait.
struct SharedCells {
  static constexpr std::size_t kNone = SIZE_MAX;
  std::atomic<std::size_t> active{kNone};
  std::atomic<bool> stop{false};
  std::atomic<bool> up{false};
  Fd stop_signal;
};

struct EndpointSocket;
// How the endpoint sockets are opened (worker.h): the system's way, or a test's.
using EndpointOpener = std::function<Result<EndpointSocket>(const std::string& endpoint)>;

// A running tunnel. Dropping the last holder stops the worker and joins it;
// every socket of the tunnel is closed by then.
class TunnelHandle {
 public:
  ~TunnelHandle();
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;

  // True once a WireGuard session exists; polls every 20 ms until the time-out.
  bool wait_for_handshake(std::uint64_t seconds, std::uint32_t nanoseconds) const;
  // The local listener of the first forward of that server port.
  std::optional<SocketAddress> tcp_forward_addr(std::uint16_t port) const;
  // Loopback first, then the LAN socket when there is one.
  std::vector<SocketAddress> udp_forward_addrs(std::uint16_t port) const;
  // The endpoint last heard from; none before the first accepted datagram.
  std::optional<std::string> active_endpoint() const;
  bool is_up() const;

  const std::vector<TcpForward>& tcp_forwards() const { return tcp_forwards_; }
  const std::vector<UdpForward>& udp_forwards() const { return udp_forwards_; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  friend Result<std::shared_ptr<TunnelHandle>> start_tunnel_with(const TunnelConfig& config,
                                                                 const EndpointOpener& open);
  TunnelHandle() = default;

  std::vector<TcpForward> tcp_forwards_;
  std::vector<UdpForward> udp_forwards_;
  std::vector<std::string> endpoints_;
  std::shared_ptr<SharedCells> cells_;
  std::optional<std::thread> thread_;
};

// Opens the endpoint sockets and local forwards, decodes the keys, makes the
// tunnel's interface of the TCP/IP stack and starts the worker thread, which
// sends the first handshake initiation at once.
Result<std::shared_ptr<TunnelHandle>> start_tunnel(const TunnelConfig& config);

struct WireguardKeyPair {
  std::string private_key;  // standard Base64, 44 characters; secret
  std::string public_key;
};
// A new X25519 key pair; the private text holds the raw random bytes.
Result<WireguardKeyPair> generate_keypair();

// A key text: trimmed, standard Base64 with canonical padding, 32 bytes. The
// error names the key: "{name}: not base64" over the decoder's error, or
// "{name}: not 32 bytes".
Result<SecretBytes> decode_key(std::string_view text, std::string_view name);

}  // namespace vor::tunnel
