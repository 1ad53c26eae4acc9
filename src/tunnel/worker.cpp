#include "tunnel/worker.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "tunnel/datagram_batches.h"

namespace vor::tunnel {
namespace {

using wireguard::Outcome;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 65536;
constexpr auto kTimerInterval = std::chrono::milliseconds(250);
// A tenth of a millisecond: below a round trip even of a local network, and
// far below the stack's 2 ms timer tick.
constexpr auto kBatchPause = std::chrono::microseconds(100);

struct Buffers {
  Bytes wg = Bytes(kBufferSize, 0);
  Bytes copy = Bytes(kBufferSize, 0);
};

// One datagram from endpoint `index`. `now` is read once per batch: a clock
// read per packet took more of the worker's time than the AEAD did, and the
// peer's timers count in seconds.
void handle_datagram(TunnelWorker& w, std::size_t index, ByteView datagram, const SocketAddress& source,
                     Buffers& buffers, Clock::time_point now) {
  Outcome result = w.peer->decapsulate(datagram, buffers.wg, now);
  if (result.kind == Outcome::Kind::Error) return;
  w.cells->active.store(index);
  w.last_index = index;
  w.last_source = source;
  switch (result.kind) {
    case Outcome::Kind::WriteToNetwork:
      while (result.kind == Outcome::Kind::WriteToNetwork) {
        (void)::sendto(w.endpoints[index].socket.get(), buffers.wg.data(), result.size, MSG_NOSIGNAL, source.get(),
                       source.length);
        result = w.peer->decapsulate(ByteView(), buffers.wg, now);
      }
      break;
    case Outcome::Kind::TunnelIpv4:
      w.stack->receive_packet(ByteView(buffers.wg.data(), result.size));
      break;
    default:  // IPv6 out of the tunnel is dropped; done needs nothing
      break;
  }
}

// Step 2: every datagram waiting on every readable endpoint socket; how many
// were taken.
std::size_t receive_from_endpoints(TunnelWorker& w, ReceivedBatch& batch, Buffers& buffers) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
    EndpointSocket& endpoint = w.endpoints[i];
    while (endpoint.readable) {
      // Nothing more, or an error, ends this endpoint's pass; the next wait
      // tells whether it has more. A short batch most likely emptied it.
      const std::size_t n = batch.receive(endpoint.socket.get());
      endpoint.readable = n == ReceivedBatch::Slots::kSlots;
      const auto now = Clock::now();
      for (std::size_t k = 0; k < n; ++k) {
        if (!batch.cut(k)) handle_datagram(w, i, batch.datagram(k), batch.source(k), buffers, now);
      }
      taken += n;
    }
  }
  return taken;
}

// The pass's datagrams to where the endpoint rule sends data.
void send_batch(TunnelWorker& w, OutgoingBatch& batch) {
  if (batch.empty()) return;
  for_each_destination(w, /*initiation=*/false, [&](int fd, const SocketAddress& to) { batch.send(fd, to); });
  batch.clear();
}

// Step 10: the stack's outgoing packets, encrypted.
bool flush_send_queue(TunnelWorker& w, OutgoingBatch& batch) {
  auto& queue = w.stack->send_queue();
  bool did_work = !queue.empty();
  const auto now = did_work ? Clock::now() : Clock::time_point();
  while (!queue.empty()) {
    Bytes packet = std::move(queue.front());
    queue.pop_front();
    Outcome result = w.peer->encapsulate(packet, batch.next_slot(), now);
    if (result.kind == Outcome::Kind::WriteToNetwork) batch.commit(result.size);
    if (batch.full()) send_batch(w, batch);
    w.stack->give_back(std::move(packet));
  }
  send_batch(w, batch);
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
  // A bridge that wants nothing is left out (-1): a hung-up socket would
  // report itself on every wait.
  for (const TcpBridge& b : bridges) {
    const short events = b.wanted_events();
    fds.push_back({events != 0 ? b.local.get() : -1, events, 0});
  }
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
  ReceivedBatch received;
  OutgoingBatch batch;
  auto timer_clock = Clock::now() - std::chrono::seconds(1);
  std::optional<Clock::time_point> session_made;

  Outcome first = w.peer->format_handshake_initiation(buffers.wg, false, Clock::now());
  if (first.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), first.size));

  ForwardContext ctx{stack, w.gateway, ports, buffers.copy};
  while (!w.cells->stop.load()) {
    bool did_work = false;
    did_work |= accept_tcp_connections(w.listeners, bridges, ctx);
    const std::size_t datagrams = receive_from_endpoints(w, received, buffers);
    did_work |= datagrams > 0;
    const auto pass_time = Clock::now();
    if (auto since = w.peer->time_since_last_handshake(pass_time)) {
      w.cells->up.store(true);
      // A new session: the path works again, whatever went unanswered before.
      if (const auto made = pass_time - *since; made != session_made) {
        session_made = made;
        stack.retransmit_timed_out();
      }
    }
    stack.poll();
    did_work |= move_tcp_bridges(bridges, ctx);
    prune_tcp_bridges(bridges, stack);
    did_work |= relay_udp_to_tunnel(w.relays, ctx, pass_time);
    stack.poll();
    did_work |= relay_udp_to_local(w.relays, ctx, pass_time);
    expire_udp_mappings(w.relays, stack, pass_time);
    stack.poll();
    did_work |= flush_send_queue(w, batch);

    auto now = Clock::now();
    if (now - timer_clock >= kTimerInterval) {
      timer_clock = now;
      Outcome timers = w.peer->update_timers(buffers.wg, now);
      if (timers.kind == Outcome::Kind::WriteToNetwork) send_to_endpoints(w, ByteView(buffers.wg.data(), timers.size));
    }
    Clock::duration timeout = Clock::duration::zero();
    if (!did_work) {
      timeout = timer_clock + kTimerInterval - now;
      if (auto stack_due = stack.timers_due_in()) timeout = std::min<Clock::duration>(timeout, *stack_due);
    }
    // A pass that took only a few datagrams is followed by a short pause, so
    // that the next one takes a batch: on a fast stream, passes of one to
    // five datagrams spent most of the worker's time on what every pass costs
    // whatever it carries (its acknowledgement, its write to the local
    // socket, its wait, and the wake-ups of those who read them).
    if (datagrams > 0 && datagrams < ReceivedBatch::Slots::kSlots) std::this_thread::sleep_for(kBatchPause);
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
  for_each_destination(w, initiation, [&](int fd, const SocketAddress& to) {
    (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.length);
  });
}

void for_each_destination(TunnelWorker& w, bool initiation,
                          const std::function<void(int socket, const SocketAddress& to)>& send) {
  if (!w.last_source || !w.last_index || initiation) {
    for (EndpointSocket& e : w.endpoints) send(e.socket.get(), e.address);
    return;
  }
  send(w.endpoints[*w.last_index].socket.get(), *w.last_source);
}

void wireguard_thread_main(TunnelWorker worker) { run_wireguard_loop(worker); }

}  // namespace vor::tunnel
