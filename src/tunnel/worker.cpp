#include "tunnel/worker.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace vor::tunnel {
namespace {

using wireguard::Outcome;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 65536;
constexpr auto kTimerInterval = std::chrono::milliseconds(250);

struct Buffers {
  Bytes wg = Bytes(kBufferSize, 0);
  Bytes recv = Bytes(kBufferSize, 0);
  Bytes copy = Bytes(kBufferSize, 0);
};

// Step 2: every datagram waiting on every readable endpoint socket.
bool receive_from_endpoints(TunnelWorker& w, Buffers& buffers) {
  bool did_work = false;
  for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
    EndpointSocket& endpoint = w.endpoints[i];
    while (endpoint.readable) {
      SocketAddress source;
      source.length = sizeof source.storage;
      ssize_t n = ::recvfrom(endpoint.socket.get(), buffers.recv.data(), buffers.recv.size(), 0, source.get(),
                             &source.length);
      if (n < 0) {
        // Nothing more, or an error: this endpoint is done for the pass, and
        // the next wait tells whether it has more.
        endpoint.readable = false;
        break;
      }
      did_work = true;
      const auto now = Clock::now();
      Outcome result = w.peer->decapsulate(ByteView(buffers.recv.data(), static_cast<std::size_t>(n)), buffers.wg, now);
      if (result.kind == Outcome::Kind::Error) continue;
      w.cells->active.store(i);
      w.last_index = i;
      w.last_source = source;
      switch (result.kind) {
        case Outcome::Kind::WriteToNetwork:
          while (result.kind == Outcome::Kind::WriteToNetwork) {
            (void)::sendto(endpoint.socket.get(), buffers.wg.data(), result.size, MSG_NOSIGNAL, source.get(),
                           source.length);
            result = w.peer->decapsulate(ByteView(), buffers.wg, Clock::now());
          }
          break;
        case Outcome::Kind::TunnelIpv4:
          w.stack->receive_packet(ByteView(buffers.wg.data(), result.size));
          break;
        default:  // IPv6 out of the tunnel is dropped; done needs nothing
          break;
      }
    }
  }
  return did_work;
}

// Step 10: the stack's outgoing packets, encrypted.
bool flush_send_queue(TunnelWorker& w, Buffers& buffers) {
  auto& queue = w.stack->send_queue();
  bool did_work = !queue.empty();
  while (!queue.empty()) {
    Bytes packet = std::move(queue.front());
    queue.pop_front();
    Outcome result = w.peer->encapsulate(packet, buffers.wg, Clock::now());
    if (result.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), result.size));
  }
  return did_work;
}

// Waits until a socket has something for the next pass or the next timer is
// due (at once after a pass that did work), and records which sockets are
// ready. The order of `fds`: the stop signal, endpoints, listeners, relays,
// bridges.
void wait_for_work(TunnelWorker& w, std::vector<TcpBridge>& bridges, std::vector<pollfd>& fds,
                   Clock::duration timeout) {
  fds.clear();
  fds.push_back({w.cells->stop_signal.get(), POLLIN, 0});
  for (const EndpointSocket& e : w.endpoints) fds.push_back({e.socket.get(), POLLIN, 0});
  for (const TcpListener& l : w.listeners) fds.push_back({l.socket.get(), POLLIN, 0});
  for (const UdpRelay& r : w.relays) fds.push_back({r.socket.get(), POLLIN, 0});
  for (const TcpBridge& b : bridges) fds.push_back({b.local.get(), b.wanted_events(), 0});
  timeout = std::max(timeout, Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count())};
  if (::ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0) return;  // the time-out, or a signal
  std::size_t at = 1;
  for (EndpointSocket& e : w.endpoints) e.readable = fds[at++].revents != 0;
  for (TcpListener& l : w.listeners) l.readable = fds[at++].revents != 0;
  for (UdpRelay& r : w.relays) r.readable = fds[at++].revents != 0;
  for (TcpBridge& b : bridges) {
    if ((fds[at++].revents & (POLLIN | POLLHUP | POLLERR)) != 0) b.local_readable = true;
  }
}

void run_wireguard_loop(TunnelWorker& w) {
  netstack::Interface& stack = *w.stack;
  std::vector<TcpBridge> bridges;
  std::vector<pollfd> fds;
  LocalPortCounter ports;
  Buffers buffers;
  auto timer_clock = Clock::now() - std::chrono::seconds(1);

  Outcome first = w.peer->format_handshake_initiation(buffers.wg, false, Clock::now());
  if (first.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), first.size));

  ForwardContext ctx{stack, w.gateway, ports, buffers.copy};
  while (!w.cells->stop.load()) {
    bool did_work = false;
    did_work |= accept_tcp_connections(w.listeners, bridges, ctx);
    did_work |= receive_from_endpoints(w, buffers);
    if (w.peer->time_since_last_handshake(Clock::now())) w.cells->up.store(true);
    stack.poll();
    did_work |= move_tcp_bridges(bridges, ctx);
    prune_tcp_bridges(bridges, stack);
    did_work |= relay_udp_to_tunnel(w.relays, ctx, Clock::now());
    stack.poll();
    did_work |= relay_udp_to_local(w.relays, ctx, Clock::now());
    expire_udp_mappings(w.relays, stack, Clock::now());
    stack.poll();
    did_work |= flush_send_queue(w, buffers);

    auto now = Clock::now();
    if (now - timer_clock >= kTimerInterval) {
      timer_clock = now;
      Outcome timers = w.peer->update_timers(buffers.wg, now);
      if (timers.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), timers.size));
    }
    Clock::duration timeout = Clock::duration::zero();
    if (!did_work) {
      timeout = timer_clock + kTimerInterval - Clock::now();
      if (auto stack_due = stack.timers_due_in()) timeout = std::min<Clock::duration>(timeout, *stack_due);
    }
    wait_for_work(w, bridges, fds, timeout);
  }
  // Local connections close with their bridges; the stack drops its sockets
  // without sending anything.
  for (TcpBridge& b : bridges) stack.remove(b.handle);
  for (UdpRelay& relay : w.relays) {
    for (UdpMapping& m : relay.mappings) stack.remove(m.handle);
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

}  // namespace vor::tunnel
