#include "tunnel/worker.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace vor::tunnel {
namespace {

using wireguard::Outcome;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 65536;
constexpr auto kTimerInterval = std::chrono::milliseconds(250);
constexpr auto kIdleSleep = std::chrono::milliseconds(1);

std::mutex fault_mutex;
std::function<int(std::size_t)> endpoint_fault;
std::atomic<bool> endpoint_fault_set{false};

int injected_receive_error(std::size_t endpoint) {
  if (!endpoint_fault_set.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(fault_mutex);
  return endpoint_fault ? endpoint_fault(endpoint) : 0;
}

struct Buffers {
  Bytes wg = Bytes(kBufferSize, 0);
  Bytes recv = Bytes(kBufferSize, 0);
  Bytes copy = Bytes(kBufferSize, 0);
};

// Step 2: every datagram waiting on every endpoint socket.
bool receive_from_endpoints(TunnelWorker& w, netstack::Interface& stack, Buffers& buffers) {
  bool did_work = false;
  for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
    bool heard = false;
    for (;;) {
      if (int injected = injected_receive_error(i); injected != 0) {
        errno = injected;
        break;
      }
      SocketAddress source;
      source.length = sizeof source.storage;
      ssize_t n = ::recvfrom(w.endpoints[i].socket.get(), buffers.recv.data(), buffers.recv.size(), 0, source.get(),
                             &source.length);
      if (n < 0) break;  // nothing more, or an error: this endpoint is done for the pass
      heard = true;
      const auto now = Clock::now();
      Outcome result = w.peer->decapsulate(ByteView(buffers.recv.data(), static_cast<std::size_t>(n)), buffers.wg, now);
      if (result.kind == Outcome::Kind::Error) continue;
      w.cells->active.store(i);
      w.last_index = i;
      w.last_source = source;
      switch (result.kind) {
        case Outcome::Kind::WriteToNetwork:
          while (result.kind == Outcome::Kind::WriteToNetwork) {
            (void)::sendto(w.endpoints[i].socket.get(), buffers.wg.data(), result.size, MSG_NOSIGNAL, source.get(),
                           source.length);
            result = w.peer->decapsulate(ByteView(), buffers.wg, Clock::now());
          }
          break;
        case Outcome::Kind::TunnelIpv4:
          stack.receive_packet(ByteView(buffers.wg.data(), result.size));
          break;
        default:  // IPv6 out of the tunnel is dropped; done needs nothing
          break;
      }
    }
    if (heard) did_work = true;
  }
  return did_work;
}

// Step 10: the stack's outgoing packets, encrypted.
bool flush_send_queue(TunnelWorker& w, netstack::Interface& stack, Buffers& buffers) {
  auto& queue = stack.send_queue();
  bool did_work = !queue.empty();
  while (!queue.empty()) {
    Bytes packet = std::move(queue.front());
    queue.pop_front();
    Outcome result = w.peer->encapsulate(packet, buffers.wg, Clock::now());
    if (result.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), result.size));
  }
  return did_work;
}

void run_wireguard_loop(TunnelWorker& w) {
  auto stack_result = netstack::Interface::create(w.address, w.gateway);
  if (!stack_result) {
    // Without a stack nothing can be forwarded; wait to be stopped.
    while (!w.cells->stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  std::unique_ptr<netstack::Interface> stack = std::move(*stack_result);
  std::vector<TcpBridge> bridges;
  LocalPortCounter ports;
  Buffers buffers;
  auto timer_clock = Clock::now() - std::chrono::seconds(1);

  Outcome first = w.peer->format_handshake_initiation(buffers.wg, false, Clock::now());
  if (first.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), first.size));

  ForwardContext ctx{*stack, w.gateway, ports, buffers.copy};
  while (!w.cells->stop.load()) {
    bool did_work = false;
    did_work |= accept_tcp_connections(w.listeners, bridges, ctx);
    did_work |= receive_from_endpoints(w, *stack, buffers);
    if (w.peer->time_since_last_handshake(Clock::now())) w.cells->up.store(true);
    stack->poll();
    did_work |= move_tcp_bridges(bridges, ctx);
    prune_tcp_bridges(bridges, *stack);
    did_work |= relay_udp_to_tunnel(w.relays, ctx, Clock::now());
    stack->poll();
    did_work |= relay_udp_to_local(w.relays, ctx, Clock::now());
    expire_udp_mappings(w.relays, *stack, Clock::now());
    stack->poll();
    did_work |= flush_send_queue(w, *stack, buffers);

    const auto now = Clock::now();
    if (now - timer_clock >= kTimerInterval) {
      timer_clock = now;
      Outcome timers = w.peer->update_timers(buffers.wg, now);
      if (timers.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), timers.size));
    }
    if (!did_work) std::this_thread::sleep_for(kIdleSleep);
  }
  // Local connections close with their bridges; the stack drops its sockets
  // without sending anything.
  for (TcpBridge& b : bridges) stack->remove(b.handle);
  for (UdpRelay& relay : w.relays) {
    for (UdpMapping& m : relay.mappings) stack->remove(m.handle);
  }
}

}  // namespace

void send_to_endpoints(TunnelWorker& w, ByteView datagram) {
  const bool initiation = !datagram.empty() && datagram[0] == wireguard::MessageInitiationType;
  if (!w.last_source || !w.last_index || initiation) {
    for (EndpointSocket& e : w.endpoints) {
      (void)::sendto(e.socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, e.address.get(), e.address.length);
    }
    return;
  }
  (void)::sendto(w.endpoints[*w.last_index].socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 w.last_source->get(), w.last_source->length);
}

void wireguard_thread_main(TunnelWorker worker) { run_wireguard_loop(worker); }

void set_endpoint_receive_fault(std::function<int(std::size_t endpoint)> fault) {
  std::lock_guard lock(fault_mutex);
  endpoint_fault = std::move(fault);
  endpoint_fault_set.store(static_cast<bool>(endpoint_fault));
}

}  // namespace vor::tunnel
