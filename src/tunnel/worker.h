// The worker thread "vor-wireguard": one loop of non-blocking passes that
// moves datagrams between the endpoints, the WireGuard peer, the stack and the
// local forwards, and runs the timers. Between passes that found nothing to do
// it waits in poll() on its sockets until the next timer is due; after one
// that took only a few datagrams it first pauses for 50 µs, so that a fast
// stream is taken in batches. Only the worker touches these records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/forwards.h"
#include "tunnel/tunnel.h"
#include "tunnel/wireguard/wireguard.h"

namespace vor::tunnel {

struct EndpointSocket {
  Fd socket;
  SocketAddress address;  // resolved
  bool readable = true;   // as the last wait saw it
};

struct TunnelWorker {
  std::unique_ptr<wireguard::Peer> peer;
  std::unique_ptr<netstack::Interface> stack;
  std::vector<EndpointSocket> endpoints;
  std::vector<TcpListener> listeners;
  std::vector<UdpRelay> relays;
  std::optional<std::size_t> last_index;
  std::optional<SocketAddress> last_source;
  std::shared_ptr<SharedCells> cells;
  Ipv4Address gateway;
};

void wireguard_thread_main(TunnelWorker worker);

// The endpoint rule: to every endpoint until one answered and for every
// handshake initiation; else to where the last answer came from.
void for_each_destination(TunnelWorker& worker, bool initiation,
                          const std::function<void(int socket, const SocketAddress& to)>& send);
// Sends one datagram by that rule.
void send_to_endpoints(TunnelWorker& worker, ByteView datagram);

// Resolves "host:port" and opens a non-blocking UDP socket for it with large
// buffers, so bursts are not dropped while the worker is busy.
Result<EndpointSocket> open_endpoint(const std::string& endpoint);

// start_tunnel with another way of opening the endpoint sockets: tests keep a
// hold of the sockets the worker uses.
Result<std::shared_ptr<TunnelHandle>> start_tunnel_with(const TunnelConfig& config, const EndpointOpener& open);

}  // namespace vor::tunnel
