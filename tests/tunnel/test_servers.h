// Small servers inside the peer's namespace, on its tunnel address: a TCP
// echo, an HTTP server whose answer ends with the server closing, and a UDP
// echo. Each runs on threads of the test process and stops with its object.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "wireguard_peer.h"

namespace vor::tunnel::testing {

// Waits up to 100 ms for `fd` to be readable; false on a time-out.
bool readable(int fd);

class TestServer {
 public:
  virtual ~TestServer();
  bool ok() const { return listener_.get() >= 0; }

 protected:
  // Binds a socket of `type` in the peer's namespace to its gateway address.
  TestServer(const WireguardPeer& peer, int type, std::uint16_t port);
  void run(void (*serve)(TestServer&));
  bool stopping() const { return stop_.load(); }
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Echoes every byte of every connection back; closes after the client's end.
class TcpEchoServer : public TestServer {
 public:
  TcpEchoServer(const WireguardPeer& peer, std::uint16_t port);
};

// Answers each connection's first request with `body_size` bytes of a
// pattern ("HTTP/1.0 200 OK" and a Content-Length), then closes.
class HttpServer : public TestServer {
 public:
  HttpServer(const WireguardPeer& peer, std::uint16_t port, std::size_t body_size);
  std::size_t body_size() const { return body_size_; }

 private:
  std::size_t body_size_;
};

class UdpEchoServer : public TestServer {
 public:
  UdpEchoServer(const WireguardPeer& peer, std::uint16_t port);
};

// The pattern byte at a position: cheap to check without storing the body.
inline std::uint8_t pattern_byte(std::size_t position) {
  return static_cast<std::uint8_t>((position * 2654435761u) >> 13);
}

}  // namespace vor::tunnel::testing
