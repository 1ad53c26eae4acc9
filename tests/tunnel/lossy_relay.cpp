/*
 * Receives datagrams on two UDP sockets, one facing the client and one facing the peer, and sends
 * each survivor out of the other socket once its delay has passed. A single thread does all of
 * this: it polls, drains both sockets into one queue, then sends what is due. The constructor
 * starts that thread only after both sockets are bound, and the destructor stops and joins it.
 * Replies go to whichever address last wrote to the client side.
 */
#include "lossy_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "base/base.h"

namespace vor::tunnel::testing {

LossyRelay::LossyRelay(SocketAddress peer, RelayConditions conditions) : peer_(peer), conditions_(conditions) {
  // Non-blocking, because run() reads each socket until recvfrom fails; a blocking socket would
  // hold the thread there and stall the other direction.
  client_side_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  peer_side_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  SocketAddress loopback = SocketAddress::ipv4(0x7f000001u, 0);
  SocketAddress any = SocketAddress::ipv4(0, 0);
  // 4 MiB, so that a burst can wait in the kernel while the thread is busy.
  int size = 4 << 20;
  for (int fd : {client_side_.get(), peer_side_.get()}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (::bind(client_side_.get(), loopback.get(), loopback.length) < 0 ||
      ::bind(peer_side_.get(), any.get(), any.length) < 0) {
    return;
  }
  // Binding to port 0 let the kernel choose a port; it has to be read back before endpoint() can
  // name it.
  auto addr = local_address(client_side_.get());
  if (!addr) return;
  listen_ = *addr;
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::string LossyRelay::endpoint() const { return listen_.to_string(); }

void LossyRelay::run() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    bool to_peer;
    Bytes data;
  };
  std::mt19937 random(conditions_.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::deque<Pending> pending;  // in due order: the delay is the same for all
  std::optional<SocketAddress> client;
  Bytes buffer(65536);
  while (!stop_.load()) {
    int timeout = 5;
    if (!pending.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
      // Never negative, which would make poll wait forever, and at most 5 ms, so that stop_ is
      // noticed soon: 50 ms left gives 5, 2.7 ms gives 2, an overdue datagram 0.
      timeout = static_cast<int>(std::clamp<long>(wait, 0, 5));
    }
    pollfd fds[2] = {{client_side_.get(), POLLIN, 0}, {peer_side_.get(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
    for (int side = 0; side < 2; ++side) {
      for (;;) {
        SocketAddress from;
        // recvfrom overwrites the length with the sender's, so it is set to the full capacity
        // before each call.
        from.length = sizeof from.storage;
        int fd = side == 0 ? client_side_.get() : peer_side_.get();
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.get(), &from.length);
        if (n < 0) break;
        // Learned before the loss draw, so even a dropped datagram tells where replies go.
        if (side == 0) client = from;
        // The draw lies in [0, 1): a loss of 0 drops nothing and a loss of 1 drops everything.
        // Both directions draw from the same generator, in the order the datagrams are read.
        if (chance(random) < conditions_.loss) {
          dropped_++;
          continue;
        }
        pending.push_back(Pending{Clock::now() + conditions_.delay, side == 0,
                                  Bytes(buffer.begin(), buffer.begin() + n)});
      }
    }
    const auto now = Clock::now();
    while (!pending.empty() && pending.front().due <= now) {
      Pending& p = pending.front();
      if (p.to_peer) {
        ::sendto(peer_side_.get(), p.data.data(), p.data.size(), 0, peer_.get(), peer_.length);
      } else if (client) {
        ::sendto(client_side_.get(), p.data.data(), p.data.size(), 0, client->get(), client->length);
      }
      forwarded_++;
      pending.pop_front();
    }
  }
}

}  // namespace vor::tunnel::testing
