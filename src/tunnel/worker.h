// The worker thread "vor-wireguard": one loop of non-blocking passes that
// moves datagrams between the endpoints, the WireGuard peer, the stack and the
// local forwards, and runs the timers. Only the worker touches these records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tunnel/forwards.h"
#include "tunnel/tunnel.h"
#include "tunnel/wireguard/wireguard.h"

namespace vor::tunnel {

struct EndpointSocket {
  Fd socket;
  SocketAddress address;  // resolved
};

struct TunnelWorker {
  std::unique_ptr<wireguard::Peer> peer;
  std::vector<EndpointSocket> endpoints;
  std::vector<TcpListener> listeners;
  std::vector<UdpRelay> relays;
  std::optional<std::size_t> last_index;
  std::optional<SocketAddress> last_source;
  std::shared_ptr<SharedCells> cells;
  Ipv4Address address;
  Ipv4Address gateway;
};

void wireguard_thread_main(TunnelWorker worker);

// Sends by the endpoint rule: to every endpoint until one answered and for
// every handshake initiation; else to where the last answer came from.
void send_to_endpoints(TunnelWorker& worker, ByteView datagram);

// For tests of the loop's handling of socket errors the system here never
// reports: when set, it is asked before each receive on an endpoint socket
// and a non-zero answer is taken as that receive's error number.
void set_endpoint_receive_fault(std::function<int(std::size_t endpoint)> fault);

}  // namespace vor::tunnel
