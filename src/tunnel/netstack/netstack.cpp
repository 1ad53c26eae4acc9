#include "tunnel/netstack/netstack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/byte_order.h"
#include "tunnel/netstack/internet_sum.h"
#include "tunnel/netstack/packet_blocks.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace vor::netstack {
namespace {

// The one lock around the process's stack.
std::mutex& stack_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::chrono::steady_clock::time_point stack_epoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

// lwIP numbers interfaces 0 to 254 and, with all of them taken, searches for
// a free number for ever: more are refused before that.
constexpr std::size_t kMaxInterfaces = 255;
std::size_t live_interfaces = 0;  // under the stack's lock
TcpRetransmissions retransmissions;  // under the stack's lock

void ensure_stack_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    stack_epoch();
    lwip_init();
  });
}

ip4_addr_t to_lwip(Ipv4Address address) {
  ip4_addr_t out;
  out.addr = lwip_htonl(address.value);
  return out;
}

Ipv4Address from_lwip(const ip4_addr_t& address) { return Ipv4Address{lwip_ntohl(address.addr)}; }

TcpState from_lwip(tcp_state state) {
  switch (state) {
    case CLOSED: return TcpState::Closed;
    case LISTEN: return TcpState::Listen;
    case SYN_SENT: return TcpState::SynSent;
    case SYN_RCVD: return TcpState::SynReceived;
    case ESTABLISHED: return TcpState::Established;
    case FIN_WAIT_1: return TcpState::FinWait1;
    case FIN_WAIT_2: return TcpState::FinWait2;
    case CLOSE_WAIT: return TcpState::CloseWait;
    case CLOSING: return TcpState::Closing;
    case LAST_ACK: return TcpState::LastAck;
    case TIME_WAIT: return TcpState::TimeWait;
  }
  return TcpState::Closed;
}

// lwIP frees a connection at or before its error callback, and moves it to
// TIME-WAIT (where it is freed later without telling anyone), so the wrapper
// keeps the state itself and lets go of the pcb as soon as either happens.
struct TcpSocket {
  tcp_pcb* pcb = nullptr;
  TcpState state = TcpState::Closed;
  std::deque<pbuf*> received;  // single pbufs of data not yet handed out
  std::size_t received_offset = 0;  // into received.front()
};

struct Datagram {
  Bytes data;
  Ipv4Address address;
  std::uint16_t port = 0;
};

// A bounded queue of datagrams: 256 slots and 384000 payload bytes.
struct DatagramQueue {
  std::deque<Datagram> items;
  std::size_t bytes = 0;

  bool push(Datagram datagram) {
    if (items.size() >= kUdpPacketSlots || bytes + datagram.data.size() > kUdpPayloadBytes) return false;
    bytes += datagram.data.size();
    items.push_back(std::move(datagram));
    return true;
  }
  std::optional<Datagram> pop() {
    if (items.empty()) return std::nullopt;
    Datagram front = std::move(items.front());
    items.pop_front();
    bytes -= front.data.size();
    return front;
  }
};

struct UdpSocket {
  udp_pcb* pcb = nullptr;
  DatagramQueue received;
  DatagramQueue to_send;
};

}  // namespace

struct Interface::State {
  netif nif{};
  Ipv4Address address;
  Ipv4Address gateway;
  std::deque<Bytes>* send_queue = nullptr;
  std::vector<Bytes> spare_packets;  // buffers given back, for the next packets sent
  std::deque<pbuf*> receive_queue;
  std::uint32_t next_id = 1;
  std::unordered_map<std::uint32_t, std::unique_ptr<TcpSocket>> tcp;
  std::unordered_map<std::uint32_t, std::unique_ptr<UdpSocket>> udp;

  TcpSocket* find_tcp(SocketHandle handle) const {
    auto it = tcp.find(handle.id);
    return it == tcp.end() ? nullptr : it->second.get();
  }
  UdpSocket* find_udp(SocketHandle handle) const {
    auto it = udp.find(handle.id);
    return it == udp.end() ? nullptr : it->second.get();
  }
};

namespace {

// Detaches our callbacks so lwIP never calls back into a freed TcpSocket.
void detach(TcpSocket& socket) {
  if (socket.pcb == nullptr) return;
  tcp_arg(socket.pcb, nullptr);
  tcp_recv(socket.pcb, nullptr);
  tcp_err(socket.pcb, nullptr);
  tcp_sent(socket.pcb, nullptr);
  socket.pcb = nullptr;
}

// Reads lwIP's state while the pcb is ours; a TIME-WAIT pcb belongs to lwIP
// from then on.
void refresh(TcpSocket& socket) {
  if (socket.pcb == nullptr) return;
  socket.state = from_lwip(socket.pcb->state);
  if (socket.state == TcpState::TimeWait) detach(socket);
}

void drop_without_reset(TcpSocket& socket) {
  if (socket.pcb != nullptr) {
    tcp_pcb* pcb = socket.pcb;
    detach(socket);
    tcp_abandon(pcb, 0);
  }
  socket.state = TcpState::Closed;
}

void free_received(TcpSocket& socket) {
  for (pbuf* p : socket.received) pbuf_free(p);
  socket.received.clear();
  socket.received_offset = 0;
}

err_t on_tcp_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* socket = static_cast<TcpSocket*>(arg);
  if (socket == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  if (p == nullptr || err != ERR_OK) {
    // The peer's FIN: the state now tells CloseWait, Closing or TimeWait.
    if (p != nullptr) pbuf_free(p);
    socket->state = from_lwip(pcb->state);
    if (socket->state == TcpState::TimeWait) detach(*socket);
    return ERR_OK;
  }
  // Each piece of the chain gets a reference of its own, so pieces can be
  // freed one by one as they are read.
  for (pbuf* q = p; q != nullptr; q = q->next) {
    if (q->len == 0) continue;
    pbuf_ref(q);
    socket->received.push_back(q);
  }
  pbuf_free(p);
  return ERR_OK;
}

void on_tcp_err(void* arg, err_t) {
  // The pcb is already freed.
  auto* socket = static_cast<TcpSocket*>(arg);
  if (socket == nullptr) return;
  socket->pcb = nullptr;
  socket->state = TcpState::Closed;
}

err_t on_tcp_connected(void* arg, tcp_pcb* pcb, err_t) {
  auto* socket = static_cast<TcpSocket*>(arg);
  if (socket != nullptr) socket->state = from_lwip(pcb->state);
  return ERR_OK;
}

void on_udp_recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* socket = static_cast<UdpSocket*>(arg);
  if (socket != nullptr && p != nullptr) {
    Datagram datagram;
    datagram.data.resize(p->tot_len);
    pbuf_copy_partial(p, datagram.data.data(), p->tot_len, 0);
    datagram.address = from_lwip(*ip_2_ip4(addr));
    datagram.port = port;
    socket->received.push(std::move(datagram));  // a full buffer drops it
  }
  if (p != nullptr) pbuf_free(p);
}

// A TCP segment that carries nothing but its acknowledgement and window: no
// data, SYN, FIN or RST.
struct PureAck {
  std::array<std::uint8_t, 12> flow{};  // both addresses and both ports
  std::uint32_t ack = 0;
  std::uint16_t window = 0;  // as sent, before scaling
  bool options = false;      // SACK blocks, say
};

std::optional<PureAck> pure_ack(ByteView packet) {
  if (packet.size() < 40 || (packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t ip_header = (packet[0] & 15u) * 4u;
  const std::size_t total = load_be16(packet.data() + 2);
  const bool fragment = ((packet[6] & 0x3fu) | packet[7]) != 0;
  if (packet[9] != IP_PROTO_TCP || fragment || total != packet.size() || ip_header + 20 > total) return std::nullopt;
  const std::uint8_t* tcp = packet.data() + ip_header;
  const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
  const std::uint8_t flags = tcp[13];
  if (ip_header + tcp_header != total || (flags & TCP_ACK) == 0 || (flags & (TCP_SYN | TCP_FIN | TCP_RST)) != 0) {
    return std::nullopt;
  }
  PureAck out;
  std::memcpy(out.flow.data(), packet.data() + 12, 8);
  std::memcpy(out.flow.data() + 8, tcp, 4);
  out.ack = load_be32(tcp + 8);
  out.window = load_be16(tcp + 14);
  out.options = tcp_header > 20;
  return out;
}

// A pure ACK that only moves the acknowledgement past the one queued just
// before it for the same connection replaces that one: a burst of segments
// taken in one pass is acknowledged once, as a receiver coalescing segments
// does, and the peer's TCP counts the bytes acknowledged, not the ACKs. So
// does a window update that follows a plain ACK of the same point (the
// application read what the burst brought): the peer takes neither for a
// duplicate. ACKs that repeat an acknowledgement with SACK blocks, which
// tell the sender of a hole, all go out.
bool replaces_queued_ack(const std::deque<Bytes>& queue, const Bytes& packet) {
  if (queue.empty()) return false;
  const auto next = pure_ack(packet);
  if (!next) return false;
  const auto queued = pure_ack(queue.back());
  if (!queued || queued->flow != next->flow) return false;
  const auto moved = static_cast<std::int32_t>(next->ack - queued->ack);
  return moved > 0 || (moved == 0 && !queued->options && !next->options && next->window > queued->window);
}

err_t netif_output(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* state = static_cast<Interface::State*>(nif->state);
  Bytes packet;
  if (!state->spare_packets.empty()) {
    packet = std::move(state->spare_packets.back());
    state->spare_packets.pop_back();
  }
  packet.resize(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  if (replaces_queued_ack(*state->send_queue, packet)) {
    std::swap(state->send_queue->back(), packet);
    state->spare_packets.push_back(std::move(packet));
    return ERR_OK;
  }
  state->send_queue->push_back(std::move(packet));
  return ERR_OK;
}

err_t netif_setup(netif* nif) {
  nif->name[0] = 'w';
  nif->name[1] = 'g';
  nif->mtu = static_cast<u16_t>(kMtu);
  nif->output = netif_output;
  nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

}  // namespace

TcpRetransmissions tcp_retransmissions() {
  std::lock_guard lock(stack_mutex());
  return retransmissions;
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view dotted) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9' && i - start < 3) {
      part = part * 10 + static_cast<unsigned>(dotted[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || part > 255 || (digits > 1 && dotted[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= dotted.size() || dotted[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != dotted.size()) return std::nullopt;
  return Ipv4Address{value};
}

std::string Ipv4Address::to_string() const {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (value >> 24) & 255u, (value >> 16) & 255u, (value >> 8) & 255u,
                value & 255u);
  return text;
}

std::string_view tcp_state_name(TcpState state) {
  static constexpr std::string_view names[] = {"Closed",   "Listen",   "SynSent",   "SynReceived",
                                               "Established", "FinWait1", "FinWait2", "CloseWait",
                                               "Closing",  "LastAck",  "TimeWait"};
  return names[static_cast<std::size_t>(state)];
}

Interface::Interface(std::unique_ptr<State> state) : state_(std::move(state)) { state_->send_queue = &send_queue_; }

Result<std::unique_ptr<Interface>> Interface::create(Ipv4Address address, Ipv4Address gateway) {
  ensure_stack_initialised();
  auto state = std::make_unique<State>();
  state->address = address;
  state->gateway = gateway;
  std::lock_guard lock(stack_mutex());
  ip4_addr_t addr = to_lwip(address);
  ip4_addr_t mask;
  mask.addr = 0xffffffffu;
  ip4_addr_t gw = to_lwip(gateway);
  if (live_interfaces >= kMaxInterfaces ||
      netif_add(&state->nif, &addr, &mask, &gw, state.get(), netif_setup, ip4_input) == nullptr) {
    return fail("the TCP/IP stack has no room for another interface");
  }
  ++live_interfaces;
  return std::unique_ptr<Interface>(new Interface(std::move(state)));
}

Interface::~Interface() {
  std::lock_guard lock(stack_mutex());
  for (auto& [id, socket] : state_->tcp) {
    drop_without_reset(*socket);
    free_received(*socket);
  }
  for (auto& [id, socket] : state_->udp) udp_remove(socket->pcb);
  for (pbuf* p : state_->receive_queue) pbuf_free(p);
  // Connections this interface left in TIME-WAIT must not outlive it: its
  // index may be handed to the next interface.
  const u8_t index = netif_get_index(&state_->nif);
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
    tcp_pcb* next = pcb->next;
    if (pcb->netif_idx == index) tcp_abandon(pcb, 0);
    pcb = next;
  }
  // Removing an interface with an address would abort every connection of
  // that address, including those of another tunnel with the same one.
  ip4_addr_set_zero(ip_2_ip4(&state_->nif.ip_addr));
  netif_remove(&state_->nif);
  --live_interfaces;
}

void Interface::receive_packet(ByteView ip_packet) {
  if (ip_packet.empty() || ip_packet.size() > 0xffff) return;
  std::lock_guard lock(stack_mutex());
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(ip_packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  std::memcpy(p->payload, ip_packet.data(), ip_packet.size());
  state_->receive_queue.push_back(p);
}

void Interface::give_back(Bytes packet) {
  // As many as one burst of the send queue; more would only hold memory.
  constexpr std::size_t kSpareLimit = 256;
  std::lock_guard lock(stack_mutex());
  if (state_->spare_packets.size() < kSpareLimit) state_->spare_packets.push_back(std::move(packet));
}

void Interface::poll() {
  std::lock_guard lock(stack_mutex());
  while (!state_->receive_queue.empty()) {
    pbuf* p = state_->receive_queue.front();
    state_->receive_queue.pop_front();
    if (state_->nif.input(p, &state_->nif) != ERR_OK) pbuf_free(p);
  }
  sys_check_timeouts();
  for (auto& [id, socket] : state_->udp) {
    while (auto datagram = socket->to_send.pop()) {
      pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram->data.size()), PBUF_RAM);
      if (p == nullptr) continue;
      std::memcpy(p->payload, datagram->data.data(), datagram->data.size());
      ip_addr_t to;
      ip_addr_copy_from_ip4(to, to_lwip(datagram->address));
      udp_sendto(socket->pcb, p, &to, datagram->port);
      pbuf_free(p);
    }
  }
  for (auto& [id, socket] : state_->tcp) refresh(*socket);
}

namespace {

// Every connection of the process is established and idle: its TCP timer
// ticks would change nothing but counters of idle time.
bool tcp_is_quiet() {
  if (tcp_tw_pcbs != nullptr) return false;
  for (const tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->state != ESTABLISHED || pcb->unacked != nullptr || pcb->unsent != nullptr ||
        pcb->refused_data != nullptr || pcb->persist_backoff > 0 || (pcb->flags & (TF_ACK_DELAY | TF_ACK_NOW)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::chrono::milliseconds> Interface::timers_due_in() const {
  std::lock_guard lock(stack_mutex());
  if (tcp_is_quiet()) return std::nullopt;
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return std::nullopt;
  return std::chrono::milliseconds(sleep);
}

void Interface::retransmit_timed_out() {
  std::lock_guard lock(stack_mutex());
  for (auto& [id, socket] : state_->tcp) {
    tcp_pcb* pcb = socket->pcb;
    if (pcb == nullptr || pcb->unacked == nullptr || pcb->nrtx == 0) continue;
    // A time-out backs off the data's time-out above its base (a fast
    // retransmission leaves it there); a connection's SYN is only ever sent
    // again by a time-out.
    const s16_t base = static_cast<s16_t>((pcb->sa >> 3) + pcb->sv);
    if (pcb->state != SYN_SENT) {
      if (pcb->rto <= base) continue;
      pcb->rto = base;
    }
    pcb->nrtx = 0;
    pcb->rtime = 0;
    tcp_rexmit_rto(pcb);
  }
}

SocketHandle Interface::tcp_socket() {
  std::lock_guard lock(stack_mutex());
  auto socket = std::make_unique<TcpSocket>();
  socket->pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (socket->pcb != nullptr) {
    tcp_arg(socket->pcb, socket.get());
    tcp_recv(socket->pcb, on_tcp_recv);
    tcp_err(socket->pcb, on_tcp_err);
    tcp_nagle_disable(socket->pcb);
    tcp_bind_netif(socket->pcb, &state_->nif);
    ip_set_option(socket->pcb, SOF_REUSEADDR);
  }
  SocketHandle handle{state_->next_id++};
  state_->tcp.emplace(handle.id, std::move(socket));
  return handle;
}

bool Interface::tcp_connect(SocketHandle handle, Ipv4Address remote, std::uint16_t remote_port,
                            std::uint16_t local_port) {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  if (socket == nullptr || socket->pcb == nullptr) return false;
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, to_lwip(state_->address));
  if (tcp_bind(socket->pcb, &local, local_port) != ERR_OK) return false;
  ip_addr_t to;
  ip_addr_copy_from_ip4(to, to_lwip(remote));
  if (::tcp_connect(socket->pcb, &to, remote_port, on_tcp_connected) != ERR_OK) return false;
  socket->state = from_lwip(socket->pcb->state);
  return true;
}

TcpState Interface::tcp_state(SocketHandle handle) const {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  if (socket == nullptr) return TcpState::Closed;
  refresh(*socket);
  return socket->state;
}

bool Interface::tcp_can_send(SocketHandle handle) const {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  if (socket == nullptr) return false;
  refresh(*socket);
  if (socket->pcb == nullptr) return false;
  if (socket->state != TcpState::Established && socket->state != TcpState::CloseWait) return false;
  return tcp_sndbuf(socket->pcb) > 0 && tcp_sndqueuelen(socket->pcb) < TCP_SND_QUEUELEN;
}

std::size_t Interface::tcp_send(SocketHandle handle, ByteView data) {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  if (socket == nullptr) return 0;
  refresh(*socket);
  if (socket->pcb == nullptr) return 0;
  if (socket->state != TcpState::Established && socket->state != TcpState::CloseWait) return 0;
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::size_t room = std::min<std::size_t>(tcp_sndbuf(socket->pcb), 0xffff);
    std::size_t chunk = std::min(room, data.size() - taken);
    if (chunk == 0) break;
    if (tcp_write(socket->pcb, data.data() + taken, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
    taken += chunk;
  }
  if (taken > 0) ::tcp_output(socket->pcb);
  return taken;
}

void Interface::tcp_close(SocketHandle handle) {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  if (socket == nullptr || socket->pcb == nullptr) return;
  // Only the sending direction: what the server still sends keeps arriving.
  if (tcp_shutdown(socket->pcb, 0, 1) == ERR_OK && socket->pcb != nullptr) refresh(*socket);
}

void Interface::tcp_abort(SocketHandle handle) {
  std::lock_guard lock(stack_mutex());
  if (TcpSocket* socket = state_->find_tcp(handle)) drop_without_reset(*socket);
}

bool Interface::tcp_receive_empty(SocketHandle handle) const {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  return socket == nullptr || socket->received.empty();
}

std::size_t Interface::tcp_receive(SocketHandle handle, std::span<std::uint8_t> out) {
  std::lock_guard lock(stack_mutex());
  TcpSocket* socket = state_->find_tcp(handle);
  if (socket == nullptr) return 0;
  std::size_t given = 0;
  while (given < out.size() && !socket->received.empty()) {
    pbuf* head = socket->received.front();
    std::size_t available = head->len - socket->received_offset;
    std::size_t n = std::min(available, out.size() - given);
    std::memcpy(out.data() + given, static_cast<const std::uint8_t*>(head->payload) + socket->received_offset, n);
    given += n;
    socket->received_offset += n;
    if (socket->received_offset == head->len) {
      socket->received.pop_front();
      pbuf_free(head);
      socket->received_offset = 0;
    }
  }
  // Opens the window by what the application took.
  if (socket->pcb != nullptr && given > 0) {
    std::size_t left = given;
    while (left > 0) {
      auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
      tcp_recved(socket->pcb, step);
      left -= step;
    }
  }
  return given;
}

std::optional<SocketHandle> Interface::udp_socket(std::uint16_t local_port) {
  std::lock_guard lock(stack_mutex());
  auto socket = std::make_unique<UdpSocket>();
  socket->pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (socket->pcb == nullptr) return std::nullopt;
  udp_bind_netif(socket->pcb, &state_->nif);
  ip_set_option(socket->pcb, SOF_REUSEADDR);
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, to_lwip(state_->address));
  if (udp_bind(socket->pcb, &local, local_port) != ERR_OK) {
    udp_remove(socket->pcb);
    return std::nullopt;
  }
  udp_recv(socket->pcb, on_udp_recv, socket.get());
  SocketHandle handle{state_->next_id++};
  state_->udp.emplace(handle.id, std::move(socket));
  return handle;
}

bool Interface::udp_send(SocketHandle handle, ByteView data, Ipv4Address remote, std::uint16_t remote_port) {
  std::lock_guard lock(stack_mutex());
  UdpSocket* socket = state_->find_udp(handle);
  if (socket == nullptr || data.size() > 0xffff - 28) return false;
  return socket->to_send.push(Datagram{Bytes(data.begin(), data.end()), remote, remote_port});
}

std::optional<UdpReceived> Interface::udp_receive(SocketHandle handle, std::span<std::uint8_t> out) {
  std::lock_guard lock(stack_mutex());
  UdpSocket* socket = state_->find_udp(handle);
  if (socket == nullptr) return std::nullopt;
  auto datagram = socket->received.pop();
  if (!datagram) return std::nullopt;
  std::size_t n = std::min(out.size(), datagram->data.size());
  std::memcpy(out.data(), datagram->data.data(), n);
  return UdpReceived{n, datagram->address, datagram->port};
}

void Interface::remove(SocketHandle handle) {
  std::lock_guard lock(stack_mutex());
  if (auto it = state_->tcp.find(handle.id); it != state_->tcp.end()) {
    drop_without_reset(*it->second);
    free_received(*it->second);
    state_->tcp.erase(it);
    return;
  }
  if (auto it = state_->udp.find(handle.id); it != state_->udp.end()) {
    udp_remove(it->second->pcb);
    state_->udp.erase(it);
  }
}

std::size_t Interface::socket_count() const {
  std::lock_guard lock(stack_mutex());
  return state_->tcp.size() + state_->udp.size();
}

}  // namespace vor::netstack

extern "C" {

u32_t sys_now(void) {
  auto elapsed = std::chrono::steady_clock::now() - vor::netstack::stack_epoch();
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

uint16_t vor_lwip_chksum(const void* data, int length) {
  return vor::netstack::internet_sum(
      vor::ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)));
}

void* vor_lwip_malloc(size_t size) { return vor::netstack::stack_packet_blocks().allocate(size); }

void* vor_lwip_calloc(size_t count, size_t size) {
  return vor::netstack::stack_packet_blocks().allocate_zeroed(count, size);
}

void vor_lwip_free(void* block) { vor::netstack::stack_packet_blocks().release(block); }

uint32_t vor_lwip_random32(void) {
  uint32_t value = 0;
  if (!vor::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value))) {
    // Sequence numbers must not be guessable; there is no safe fallback.
    std::fputs("netstack: the system random source failed\n", stderr);
    std::abort();
  }
  return value;
}

void vor_lwip_assert_failed(const char* message, const char* file, int line) {
  std::fprintf(stderr, "netstack: internal check failed: %s (%s:%d)\n", message, file, line);
  std::abort();
}

void vor_lwip_count_retransmission(int timeout) {
  ++(timeout != 0 ? vor::netstack::retransmissions.timeouts : vor::netstack::retransmissions.fast);
}

struct netif* vor_lwip_route_source(const ip4_addr_t* src, const ip4_addr_t*) {
  netif* input = ip_current_input_netif();
  if (src == nullptr) return input;
  if (input != nullptr && ip4_addr_cmp(netif_ip4_addr(input), src)) return input;
  for (netif* nif = netif_list; nif != nullptr; nif = nif->next) {
    if (ip4_addr_cmp(netif_ip4_addr(nif), src)) return nif;
  }
  return nullptr;
}

}  // extern "C"
