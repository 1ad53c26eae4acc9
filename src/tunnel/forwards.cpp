/*
 * Carries traffic between local sockets and the user-space network stack: TCP through bridges with
 * a queue for each direction, UDP through one stack socket per local sender. The moving functions
 * each make one pass and tell whether they got something done. They share ctx.copy_buffer as
 * scratch space, so its bytes must be used or queued before the next read. A bridge is first
 * marked closed and only later pruned, which releases its stack socket.
 */
#include "tunnel/forwards.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vor::tunnel {

using netstack::TcpState;

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

// Advances an offset and rarely moves bytes. The front is erased only once it exceeds 65536 bytes
// and half the storage: with 100000 of 150000 bytes consumed, 50000 are moved. The cost of moving
// thus stays below the bytes consumed. A larger `n` than is queued just empties the queue.
void ByteQueue::consume(std::size_t n) {
  start_ += std::min(n, size());
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

short TcpBridge::wanted_events() const {
  if (closed) return 0;
  short events = 0;
  // While an earlier read still waits for the stack, no more is asked for, so a slow tunnel holds
  // back the local sender.
  if (!local_eof && to_remote.empty()) events |= POLLIN;
  // Asked for only with bytes to write, as an idle socket is nearly always writable and would wake
  // the wait at once.
  if (!to_local.empty()) events |= POLLOUT;
  return events;
}

namespace {

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// What a UDP receive reports of an ICMP "destination unreachable" for an
// earlier send: news of that send, not of this receive.
bool earlier_send_unreachable(int error) {
  return error == ECONNRESET || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

}  // namespace

bool accept_tcp_connections(std::vector<TcpListener>& listeners, std::vector<TcpBridge>& bridges, ForwardContext& ctx) {
  bool did_work = false;
  for (TcpListener& listener : listeners) {
    while (listener.readable) {
      int fd = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        listener.readable = false;  // the next wait tells whether more are queued
        break;
      }
      // Owns the descriptor from here on, so every way out of this pass closes it or hands it on.
      Fd local(fd);
      // Turns off the delay that gathers small writes, so interactive traffic is passed on at
      // once.
      int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      netstack::SocketHandle handle = ctx.stack.tcp_socket();
      const std::uint16_t local_port = ctx.ports.next();
      if (!ctx.stack.tcp_connect(handle, ctx.gateway, listener.port, local_port)) {
        ctx.stack.remove(handle);
        continue;  // `local` closes here: the client sees its connection closed
      }
      // The connection may still be opening. The bridge is kept anyway, and what the client sends
      // meanwhile waits in its queue.
      TcpBridge bridge;
      bridge.local = std::move(local);
      bridge.handle = handle;
      bridges.push_back(std::move(bridge));
      did_work = true;
    }
  }
  return did_work;
}

bool move_tcp_bridges(std::vector<TcpBridge>& bridges, ForwardContext& ctx) {
  bool did_work = false;
  netstack::Interface& stack = ctx.stack;
  for (TcpBridge& b : bridges) {
    if (b.closed) continue;
    // T2: at most one read waits for the stack. What the stack takes at once
    // goes to it from the read buffer; only the rest is copied to wait.
    if (!b.local_eof && b.to_remote.empty() && b.local_readable) {
      ssize_t n = ::recv(b.local.get(), ctx.copy_buffer.data(), ctx.copy_buffer.size(), 0);
      if (n > 0) {
        const auto read = ctx.copy_buffer.first(static_cast<std::size_t>(n));
        // Nothing is taken while the stack can't send, for instance before the connection is up;
        // the whole read is then queued.
        const std::size_t taken = stack.tcp_can_send(b.handle) ? stack.tcp_send(b.handle, read) : 0;
        if (taken > 0) did_work = true;
        b.to_remote.append(read.subspan(taken));
      } else if (n == 0 || !would_block(errno)) {
        // An error ends reading just as an end of file does, but bytes already queued are still
        // sent.
        b.local_eof = true;
      } else {
        b.local_readable = false;
      }
    }
    // T3
    if (!b.to_remote.empty() && stack.tcp_can_send(b.handle)) {
      std::size_t taken = stack.tcp_send(b.handle, b.to_remote.front());
      b.to_remote.consume(taken);
      if (taken > 0) did_work = true;
    }
    // T4
    TcpState st = stack.tcp_state(b.handle);
    // The close waits for the queue to drain, or the tail of the client's data would be lost. In
    // these two states our side has not finished yet, so the close is not repeated once the state
    // has moved on.
    if (b.local_eof && b.to_remote.empty() && (st == TcpState::Established || st == TcpState::CloseWait)) {
      stack.tcp_close(b.handle);
    }
    // T5
    while (!stack.tcp_receive_empty(b.handle) && b.to_local.size() < kToLocalLimit) {
      std::size_t n = stack.tcp_receive(b.handle, ctx.copy_buffer);
      if (n == 0) break;
      b.to_local.append(ctx.copy_buffer.first(n));
      did_work = true;
    }
    // T6
    if (!b.to_local.empty()) {
      auto pending = b.to_local.front();
      ssize_t n = ::send(b.local.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        b.to_local.consume(static_cast<std::size_t>(n));
      } else if (!would_block(errno)) {
        // The local side can take no more, so the remote side is reset rather than closed in
        // order.
        stack.tcp_abort(b.handle);
        b.closed = true;
        continue;
      }
    }
    // T7
    st = stack.tcp_state(b.handle);
    if (st == TcpState::Closed || st == TcpState::CloseWait || st == TcpState::Closing || st == TcpState::LastAck ||
        st == TcpState::TimeWait) {
      // Passes the remote's end of stream on once, after its last byte. Only writing is shut: in
      // CloseWait the client may still send.
      if (stack.tcp_receive_empty(b.handle) && b.to_local.empty() && !b.write_shut) {
        (void)::shutdown(b.local.get(), SHUT_WR);
        b.write_shut = true;
      }
      // Bytes still queued for the client keep the bridge open even when the connection itself is
      // over.
      if ((st == TcpState::Closed || st == TcpState::TimeWait) && b.to_local.empty()) {
        (void)::shutdown(b.local.get(), SHUT_RDWR);
        b.closed = true;
      }
    }
  }
  return did_work;
}

void prune_tcp_bridges(std::vector<TcpBridge>& bridges, netstack::Interface& stack) {
  std::erase_if(bridges, [&](TcpBridge& b) {
    if (!b.closed) return false;
    // Removed with its bridge, so the handle is not used again; erasing the bridge also closes the
    // local socket.
    stack.remove(b.handle);
    return true;
  });
}

bool relay_udp_to_tunnel(std::vector<UdpRelay>& relays, ForwardContext& ctx, SteadyTime now) {
  bool did_work = false;
  for (UdpRelay& relay : relays) {
    while (relay.readable) {
      SocketAddress source;
      source.length = sizeof source.storage;
      ssize_t n = ::recvfrom(relay.socket.get(), ctx.copy_buffer.data(), ctx.copy_buffer.size(), 0, source.get(),
                             &source.length);
      if (n < 0) {
        // The error belongs to an earlier datagram, so reading goes on; stopping here would leave
        // waiting datagrams behind.
        if (earlier_send_unreachable(errno)) continue;
        relay.readable = false;
        break;
      }
      did_work = true;
      // U2
      if (relay.allowed_source && !relay.allowed_source->same_host(source)) continue;
      // U3
      auto mapping = std::find_if(relay.mappings.begin(), relay.mappings.end(),
                                  [&](const UdpMapping& m) { return m.source == source; });
      // Each local sender gets its own port in the stack, so that replies can be led back to it.
      if (mapping == relay.mappings.end()) {
        const std::uint16_t port = ctx.ports.next();
        auto handle = ctx.stack.udp_socket(port);
        if (!handle) continue;
        relay.mappings.push_back(UdpMapping{source, *handle, now});
        // Adding an element may move the vector, so the iterator is taken anew.
        mapping = relay.mappings.end() - 1;
      }
      // U4: a full send buffer drops the datagram.
      mapping->last_used = now;
      (void)ctx.stack.udp_send(mapping->handle, ctx.copy_buffer.first(static_cast<std::size_t>(n)), ctx.gateway,
                               relay.port);
    }
  }
  return did_work;
}

bool relay_udp_to_local(std::vector<UdpRelay>& relays, ForwardContext& ctx, SteadyTime now) {
  bool did_work = false;
  for (UdpRelay& relay : relays) {
    for (UdpMapping& mapping : relay.mappings) {
      // Replies leave through the relay's own socket, so the client sees them come from the
      // address it wrote to. They also keep the mapping alive, as outgoing datagrams do.
      while (auto received = ctx.stack.udp_receive(mapping.handle, ctx.copy_buffer)) {
        mapping.last_used = now;
        (void)::sendto(relay.socket.get(), ctx.copy_buffer.data(), received->size, MSG_NOSIGNAL, mapping.source.get(),
                       mapping.source.length);
        did_work = true;
      }
    }
  }
  return did_work;
}

void expire_udp_mappings(std::vector<UdpRelay>& relays, netstack::Interface& stack, SteadyTime now) {
  for (UdpRelay& relay : relays) {
    std::erase_if(relay.mappings, [&](const UdpMapping& m) {
      // The idle time is cut to whole seconds before it is compared, so 9.9 seconds count as 9.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - m.last_used) < kUdpMappingIdle) return false;
      stack.remove(m.handle);
      return true;
    });
  }
}

}  // namespace vor::tunnel
