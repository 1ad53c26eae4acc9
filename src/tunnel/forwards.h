// The local forwards inside the worker loop: TCP connections accepted on
// loopback listeners become stack connections to the gateway's same port, and
// UDP datagrams on forward sockets become datagrams of per-peer stack sockets.
// Steps T1-T8 and U1-U6, run only by the worker thread on non-blocking sockets.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "tunnel/netstack/netstack.h"
#include "tunnel/socket_address.h"

namespace vor::tunnel {

using SteadyTime = std::chrono::steady_clock::time_point;

// Bytes waiting in one direction; taken from the front without moving the rest.
class ByteQueue {
 public:
  bool empty() const { return start_ == data_.size(); }
  std::size_t size() const { return data_.size() - start_; }
  std::span<const std::uint8_t> front() const { return std::span<const std::uint8_t>(data_).subspan(start_); }
  void append(std::span<const std::uint8_t> bytes);
  void consume(std::size_t n);

 private:
  Bytes data_;
  std::size_t start_ = 0;
};

// `readable` flags: what the worker's last wait saw, so a pass reads only
// sockets that have something (each starts true, as nothing was seen yet).
struct TcpListener {
  Fd socket;
  std::uint16_t port = 0;
  bool readable = true;
};

struct TcpBridge {
  ByteQueue to_remote;
  ByteQueue to_local;
  Fd local;
  netstack::SocketHandle handle;
  bool local_readable = true;
  bool local_eof = false;
  bool write_shut = false;
  bool closed = false;

  // What the worker waits for on the local socket: input while nothing read
  // waits for the stack, room while bytes wait for the local side.
  short wanted_events() const;
};

struct UdpMapping {
  SocketAddress source;
  netstack::SocketHandle handle;
  SteadyTime last_used;
};

struct UdpRelay {
  std::vector<UdpMapping> mappings;
  Fd socket;
  std::uint16_t port = 0;
  std::optional<SocketAddress> allowed_source;  // the LAN address, for the LAN socket
  bool readable = true;
};

// One counter per worker for TCP bridges and UDP mappings: 49153 up to 65000,
// then 49152 and round again.
class LocalPortCounter {
 public:
  std::uint16_t next() {
    value_ = value_ >= 65000 ? 49152 : static_cast<std::uint16_t>(value_ + 1);
    return value_;
  }

 private:
  std::uint16_t value_ = 49152;
};

inline constexpr std::size_t kToLocalLimit = 262144;
inline constexpr auto kUdpMappingIdle = std::chrono::seconds(60);

struct ForwardContext {
  netstack::Interface& stack;
  netstack::Ipv4Address gateway;
  LocalPortCounter& ports;
  std::span<std::uint8_t> copy_buffer;
};

// T1: accepts on every readable listener and starts a bridge per connection.
bool accept_tcp_connections(std::vector<TcpListener>& listeners, std::vector<TcpBridge>& bridges, ForwardContext& ctx);
// T2-T7 for every bridge.
bool move_tcp_bridges(std::vector<TcpBridge>& bridges, ForwardContext& ctx);
// T8: removes the finished bridges.
void prune_tcp_bridges(std::vector<TcpBridge>& bridges, netstack::Interface& stack);
// U1-U4: local datagrams into the tunnel, from the readable sockets.
bool relay_udp_to_tunnel(std::vector<UdpRelay>& relays, ForwardContext& ctx, SteadyTime now);
// U5: answers from the tunnel back to the local peers.
bool relay_udp_to_local(std::vector<UdpRelay>& relays, ForwardContext& ctx, SteadyTime now);
// U6: drops mappings idle for 60 s.
void expire_udp_mappings(std::vector<UdpRelay>& relays, netstack::Interface& stack, SteadyTime now);

}  // namespace vor::tunnel
