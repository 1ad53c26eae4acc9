/*
 * Each server binds its socket in the constructor and, if that worked, hands a serving loop to
 * run(), which puts it on a thread. The loops wait only in steps of about 100 ms, in readable() or
 * in a timed send, and look at stop_ between steps. The base destructor relies on this: it sets
 * stop_ and joins, so a silent client or one that stops reading delays it only briefly.
 */
#include "test_servers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vor::tunnel::testing {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or an error also counts as readable; the accept or receive that follows then reports
  // it. A failed poll counts as not readable.
  return ::poll(&p, 1, 100) > 0;
}

namespace {

// The next connection, each of its sends waiting at most 100 ms at a time so
// that a client that stops reading can't keep the server from stopping.
int accept_connection(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return fd;
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// False when the connection fails or the server stops first.
bool send_all(int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // A send that times out fails with EAGAIN, which is retried until the server stops. Partial
    // sends advance the pointer, so nothing is sent twice.
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && !stop.load()) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TestServer::TestServer(const WireguardPeer& peer, int type, std::uint16_t port) {
  listener_ = peer.socket_inside(AF_INET, type);
  int one = 1;
  // Lets the port be bound again while closed connections of an earlier server linger in
  // TIME_WAIT.
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SocketAddress at = SocketAddress::ipv4(peer.gateway(), port);
  // The tunnel address appears once wireguard-go's interface is up.
  if (::bind(listener_.get(), at.get(), at.length) < 0 || (type == SOCK_STREAM && ::listen(listener_.get(), 64) < 0)) {
    // An empty descriptor is what makes ok() false, and the derived constructors then start no
    // thread.
    listener_ = Fd();
  }
}

TestServer::~TestServer() {
  stop_.store(true);
  for (auto& t : threads_) t.join();
}

void TestServer::run(void (*serve)(TestServer&)) {
  // A plain function pointer can carry no captures, so the server reaches its loop as the
  // argument.
  threads_.emplace_back([this, serve] { serve(*this); });
}

TcpEchoServer::TcpEchoServer(const WireguardPeer& peer, std::uint16_t port) : TestServer(peer, SOCK_STREAM, port) {
  if (!ok()) return;
  run([](TestServer& s) {
    auto& self = static_cast<TcpEchoServer&>(s);
    std::vector<std::thread> connections;
    while (!self.stopping()) {
      if (!readable(self.listener_.get())) continue;
      int fd = accept_connection(self.listener_.get());
      if (fd < 0) continue;
      // The descriptor is captured by value, since the variable ends with this pass of the loop
      // while the connection's thread goes on.
      connections.emplace_back([fd, &self] {
        std::vector<std::uint8_t> buffer(256 * 1024);
        while (!self.stopping()) {
          if (!readable(fd)) continue;
          ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          if (!send_all(fd, buffer.data(), static_cast<std::size_t>(n), self.stop_)) break;
        }
        ::close(fd);
      });
    }
    // These threads use the server through a reference, so they must end before the accepting
    // thread does; the destructor joins only the latter.
    for (auto& c : connections) c.join();
  });
}

HttpServer::HttpServer(const WireguardPeer& peer, std::uint16_t port, std::size_t body_size)
    : TestServer(peer, SOCK_STREAM, port), body_size_(body_size) {
  if (!ok()) return;
  run([](TestServer& s) {
    auto& self = static_cast<HttpServer&>(s);
    while (!self.stopping()) {
      if (!readable(self.listener_.get())) continue;
      int fd = accept_connection(self.listener_.get());
      if (fd < 0) continue;
      std::string request;
      char chunk[4096];
      // The blank line may be split between two receives, so the whole request so far is searched,
      // not just the last chunk.
      while (request.find("\r\n\r\n") == std::string::npos && !self.stopping()) {
        if (!readable(fd)) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(self.body_size_) + "\r\n\r\n";
      bool ok = send_all(fd, reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), self.stop_);
      std::vector<std::uint8_t> body(64 * 1024);
      for (std::size_t sent = 0; ok && sent < self.body_size_;) {
        // The last piece may be short: a body of 3 MiB + 17 bytes goes out as 48 full pieces and
        // one of 17.
        std::size_t n = std::min(body.size(), self.body_size_ - sent);
        // The pattern follows the position in the whole body, so a reader can check it however the
        // stream was cut up.
        for (std::size_t i = 0; i < n; ++i) body[i] = pattern_byte(sent + i);
        ok = send_all(fd, body.data(), n, self.stop_);
        sent += n;
      }
      ::close(fd);  // the server closes first
    }
  });
}

UdpEchoServer::UdpEchoServer(const WireguardPeer& peer, std::uint16_t port) : TestServer(peer, SOCK_DGRAM, port) {
  if (!ok()) return;
  run([](TestServer& base) {
    auto& s = static_cast<UdpEchoServer&>(base);
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short before it
    // is echoed.
    std::vector<std::uint8_t> buffer(65536);
    while (!s.stopping()) {
      if (!readable(s.listener_.get())) continue;
      SocketAddress from;
      from.length = sizeof from.storage;
      ssize_t n = ::recvfrom(s.listener_.get(), buffer.data(), buffer.size(), 0, from.get(), &from.length);
      if (n < 0) continue;
      ::sendto(s.listener_.get(), buffer.data(), static_cast<std::size_t>(n), 0, from.get(), from.length);
    }
  });
}

}  // namespace vor::tunnel::testing
