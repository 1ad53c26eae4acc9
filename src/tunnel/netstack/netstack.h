// A small interface over the process's user-space TCP/IP stack, shaped like the
// operations the tunnel's forwarding loop needs: a packet device, a socket set,
// TCP sockets that connect out (the stack never listens) and UDP sockets.
//
// The process has one stack. Each tunnel owns one Interface (its address, its
// packet queues and its sockets); every connection of an Interface is bound to
// it, so several tunnels with the same address can run side by side. All calls
// take one process-wide lock; only the tunnel's worker thread calls them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base.h"

namespace vor::netstack {

struct Ipv4Address {
  std::uint32_t value = 0;  // host byte order: 10.0.0.1 is 0x0a000001

  static std::optional<Ipv4Address> parse(std::string_view dotted);
  std::string to_string() const;
  bool operator==(const Ipv4Address&) const = default;
};

inline constexpr std::size_t kMtu = 1380;
inline constexpr std::size_t kTcpBufferSize = 262144;
inline constexpr std::size_t kUdpPacketSlots = 256;
inline constexpr std::size_t kUdpPayloadBytes = 384000;

enum class TcpState : std::uint8_t {
  Closed, Listen, SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait,
};
std::string_view tcp_state_name(TcpState state);

// A socket of one Interface's set; never reused while the Interface lives.
struct SocketHandle {
  std::uint32_t id = 0;
  bool operator==(const SocketHandle&) const = default;
};

struct UdpReceived {
  std::size_t size = 0;  // bytes written into the caller's buffer
  Ipv4Address address;
  std::uint16_t port = 0;
};

// How often the process's TCP has sent segments again since it started.
struct TcpRetransmissions {
  std::uint64_t timeouts = 0;  // after a retransmission time-out
  std::uint64_t fast = 0;      // on duplicate or partial acknowledgements
};
TcpRetransmissions tcp_retransmissions();

class Interface {
 public:
  // A new interface with the single address `address`/32 whose traffic goes to
  // `gateway`. Fails only when the stack has no room for another interface.
  static Result<std::unique_ptr<Interface>> create(Ipv4Address address, Ipv4Address gateway);
  // Drops every socket without sending anything and removes the interface.
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Packet device. An IP packet for the stack joins the receive queue; the
  // next poll hands it over. Packets the stack sends wait in send_queue();
  // a packet taken from it can be given back once used, so that the next
  // ones reuse its memory.
  void receive_packet(ByteView ip_packet);
  std::deque<Bytes>& send_queue() { return send_queue_; }
  void give_back(Bytes packet);

  // Runs the stack: hands over received packets, runs its timers, sends the
  // queued UDP datagrams and refreshes the connections' states.
  void poll();
  // How long the stack's timers can wait for the next poll; none when nothing
  // is due soon. While no connection has anything to send, acknowledge or
  // time, the stack's timers are left waiting (reassembly counts in seconds,
  // the TCP ticks would only count idle time): they would wake an idle tunnel
  // every few milliseconds.
  std::optional<std::chrono::milliseconds> timers_due_in() const;
  // For when the path is known to be back: each connection waiting out a
  // retransmission time-out, backed off through the outage, sends again now
  // with its time-out back at its base. Without it a request open across a
  // 15 s outage went on waiting for up to another 12 s.
  void retransmit_timed_out();

  // TCP. A new socket has 256 KiB buffers each way and Nagle off.
  SocketHandle tcp_socket();
  // Starts connecting from `local_port`; false when the stack refuses.
  bool tcp_connect(SocketHandle socket, Ipv4Address remote, std::uint16_t remote_port, std::uint16_t local_port);
  TcpState tcp_state(SocketHandle socket) const;
  bool tcp_can_send(SocketHandle socket) const;
  // How many bytes the send buffer took (0 when it is full or the socket can't send).
  std::size_t tcp_send(SocketHandle socket, ByteView data);
  // Ends the sending direction with a FIN; data still arrives until the peer closes.
  void tcp_close(SocketHandle socket);
  // Forgets the connection without telling the peer.
  void tcp_abort(SocketHandle socket);
  bool tcp_receive_empty(SocketHandle socket) const;
  std::size_t tcp_receive(SocketHandle socket, std::span<std::uint8_t> out);

  // UDP: a socket bound to `local_port` with 256 packet slots and 384000
  // payload bytes in each direction; none when the port can't be bound.
  std::optional<SocketHandle> udp_socket(std::uint16_t local_port);
  // Queues a datagram for the next poll; false when the send buffer is full.
  bool udp_send(SocketHandle socket, ByteView data, Ipv4Address remote, std::uint16_t remote_port);
  // The next received datagram, cut to `out`; none when nothing is waiting.
  std::optional<UdpReceived> udp_receive(SocketHandle socket, std::span<std::uint8_t> out);

  // Takes a socket out of the set and frees it; a live TCP connection is
  // dropped without a reset.
  void remove(SocketHandle socket);

  std::size_t socket_count() const;

  struct State;

 private:
  explicit Interface(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::deque<Bytes> send_queue_;
};

}  // namespace vor::netstack
