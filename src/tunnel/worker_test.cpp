/*
 * Checks the endpoint rule over real loopback sockets: three servers stand in for the endpoints,
 * and the first byte of each datagram tells which kind reached which server. The worker has no
 * peer, stack or thread, since sending reads just its endpoints and the last answer's index and
 * source, which the test sets by hand.
 */
#include "tunnel/worker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace vor::tunnel {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001u;

// A server endpoint on loopback: what reached it.
struct Server {
  Fd socket;
  SocketAddress address;

  Server() : socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    // Port 0 lets the kernel pick a free port; getsockname then reads it back for open_endpoint.
    SocketAddress any = SocketAddress::ipv4(kLoopback, 0);
    ::bind(socket.get(), any.get(), any.length);
    address.length = sizeof address.storage;
    ::getsockname(socket.get(), address.get(), &address.length);
  }
  // The first bytes of every datagram waiting, as kinds.
  std::vector<std::uint8_t> kinds_received() {
    std::vector<std::uint8_t> kinds;
    pollfd p{socket.get(), POLLIN, 0};
    // Ends after 100 ms of silence, leaving the socket drained, so a later call sees new datagrams
    // alone.
    while (::poll(&p, 1, 100) > 0) {
      std::uint8_t buffer[64];
      if (::recv(socket.get(), buffer, sizeof buffer, 0) > 0) kinds.push_back(buffer[0]);
    }
    return kinds;
  }
};

TEST(EndpointRule, DataGoesOnlyWhereTheAnswerCameFromWhileInitiationsGoToAll) {
  Server servers[3];
  TunnelWorker worker;
  for (auto& s : servers) {
    auto endpoint = open_endpoint("127.0.0.1:" + std::to_string(s.address.port()));
    ASSERT_TRUE(endpoint) << endpoint.error().to_string();
    worker.endpoints.push_back(std::move(*endpoint));
  }
  const Bytes initiation = {wireguard::MessageInitiationType, 0, 0, 0};
  const Bytes data = {wireguard::MessageTransportType, 0, 0, 0};
  using Kinds = std::vector<std::uint8_t>;

  // Nobody has answered yet: everything goes to every endpoint.
  send_to_endpoints(worker, data);
  for (auto& s : servers) EXPECT_EQ(s.kinds_received(), Kinds{wireguard::MessageTransportType});

  // The second answered.
  worker.last_index = 1;
  // Both fields are needed: with either one unset, data would still go to all three.
  worker.last_source = servers[1].address;
  send_to_endpoints(worker, data);
  send_to_endpoints(worker, initiation);
  EXPECT_EQ(servers[0].kinds_received(), Kinds{wireguard::MessageInitiationType});
  EXPECT_EQ(servers[1].kinds_received(), (Kinds{wireguard::MessageTransportType, wireguard::MessageInitiationType}));
  EXPECT_EQ(servers[2].kinds_received(), Kinds{wireguard::MessageInitiationType});
}

}  // namespace
}  // namespace vor::tunnel
