// The tunnel against a real wireguard-go peer in a network namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lossy_relay.h"
#include "test_servers.h"
#include "tunnel/tunnel.h"
#include "tunnel/worker.h"
#include "wireguard_peer.h"

namespace vor::tunnel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kUdpPort = 3478;
// A TCP transfer that moves nothing for this long has hung.
constexpr std::chrono::seconds kStallLimit = 30s;

struct Keys {
  WireguardKeyPair client;
  std::string preshared;
};

Keys make_keys() {
  Keys k;
  k.client = generate_keypair().value();
  k.preshared = generate_keypair().value().private_key;
  return k;
}

TunnelConfig config_for(const WireguardPeer& peer, const Keys& keys, std::string endpoint) {
  TunnelConfig c;
  c.endpoints = {std::move(endpoint)};
  c.server_key = peer.public_key();
  c.private_key = keys.client.private_key;
  c.preshared_key = keys.preshared;
  c.tcp_ports = {kEchoPort, kHttpPort};
  c.udp_ports = {kUdpPort};
  c.address = Ipv4Address{peer.client_address()};
  c.gateway = Ipv4Address{peer.gateway()};
  return c;
}

Fd connect_to(const SocketAddress& addr) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), addr.get(), addr.length) < 0) return Fd();
  return fd;
}

// FNV-1a over a byte stream.
struct Checksum {
  std::uint64_t value = 1469598103934665603ull;
  std::uint64_t bytes = 0;
  void add(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) value = (value ^ data[i]) * 1099511628211ull;
    bytes += n;
  }
};

// Bounds each wait on the socket, so that a stall is noticed while it lasts.
void set_socket_waits(int fd, std::chrono::seconds wait) {
  timeval tv{static_cast<time_t>(wait.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends `total` bytes of a pattern through an echo connection while reading
// the echo on another thread; the checksums of both ways must match. When
// neither way moves for `stall_limit` the transfer ends there, failing with
// how far each way got and the retransmissions of both TCPs.
void echo_transfer(const SocketAddress& forward, std::size_t total, std::chrono::seconds stall_limit,
                   const WireguardPeer& peer) {
  Fd fd = connect_to(forward);
  ASSERT_TRUE(fd);
  set_socket_waits(fd.get(), 1s);
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> last_progress{Clock::now().time_since_epoch().count()};
  std::atomic<bool> stalled{false};
  std::atomic<std::size_t> written{0};
  // After a wait that moved nothing: whether to give up.
  auto give_up = [&] {
    if (Clock::now() - Clock::time_point(Clock::duration(last_progress.load())) > stall_limit) stalled = true;
    return stalled.load();
  };
  auto moved = [&] { last_progress = Clock::now().time_since_epoch().count(); };
  Checksum sent, received;
  std::thread reader([&] {
    Bytes buffer(256 * 1024);
    while (received.bytes < total) {
      ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && !give_up()) continue;
      if (n <= 0) break;
      moved();
      received.add(buffer.data(), static_cast<std::size_t>(n));
    }
  });
  Bytes chunk(64 * 1024);
  for (std::size_t offset = 0; offset < total;) {
    std::size_t n = std::min(chunk.size(), total - offset);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(offset + i);
    sent.add(chunk.data(), n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::send(fd.get(), chunk.data() + done, n - done, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR) && !give_up()) continue;
      if (w <= 0) break;
      moved();
      done += static_cast<std::size_t>(w);
      written += static_cast<std::size_t>(w);
    }
    if (done < n) break;
    offset += n;
  }
  ::shutdown(fd.get(), SHUT_WR);  // half-close: the echo must still arrive in full
  reader.join();
  if (stalled) {
    const netstack::TcpRetransmissions ours = netstack::tcp_retransmissions();
    FAIL() << "the echo stalled for " << stall_limit.count() << " s: " << written << " of " << total
           << " bytes sent, " << received.bytes << " received; our TCP resent " << ours.timeouts
           << " times after a time-out and " << ours.fast << " times fast, the peer's kernel TCP "
           << namespace_tcp_retransmissions(peer.namespace_name()) << " segments";
  }
  EXPECT_EQ(sent.bytes, total);
  EXPECT_EQ(received.bytes, total);
  EXPECT_EQ(received.value, sent.value);
}

// Reads until the end of stream or the time-out; returns the bytes read.
Bytes read_to_end(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes all, buffer(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
  return all;
}

Bytes udp_round_trip(const SocketAddress& forward, ByteView message, std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress loopback = SocketAddress::ipv4(0x7f000001u, 0);
  ::bind(fd.get(), loopback.get(), loopback.length);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Bytes buffer(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd.get(), message.data(), message.size(), 0, forward.get(), forward.length);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) return Bytes(buffer.begin(), buffer.begin() + n);
    }
  }
  return {};
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the tunnel tests need root for network namespaces";
    peer_ = std::make_unique<WireguardPeer>(keys_.client.public_key, keys_.preshared);
    ASSERT_TRUE(peer_->ok()) << peer_->failure();
    echo_ = std::make_unique<TcpEchoServer>(*peer_, kEchoPort);
    udp_ = std::make_unique<UdpEchoServer>(*peer_, kUdpPort);
    ASSERT_TRUE(echo_->ok() && udp_->ok());
  }

  SocketAddress peer_address() const { return SocketAddress::ipv4(peer_->endpoint_address(), 51820); }

  Keys keys_ = make_keys();
  std::unique_ptr<WireguardPeer> peer_;
  std::unique_ptr<TcpEchoServer> echo_;
  std::unique_ptr<UdpEchoServer> udp_;
};

TEST_F(TunnelTest, CarriesTcpBothWaysAndUdpOnTheCleanPath) {
  HttpServer http(*peer_, kHttpPort, 3 * 1024 * 1024 + 17);
  ASSERT_TRUE(http.ok());
  auto tunnel = start_tunnel(config_for(*peer_, keys_, peer_->endpoint()));
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  ASSERT_TRUE((*tunnel)->wait_for_handshake(10, 0));
  EXPECT_TRUE((*tunnel)->is_up());
  EXPECT_EQ((*tunnel)->active_endpoint(), peer_->endpoint());

  // 256 MiB each way at once, every byte checked.
  const auto echo = *(*tunnel)->tcp_forward_addr(kEchoPort);
  ASSERT_NO_FATAL_FAILURE(echo_transfer(echo, 256u << 20, kStallLimit, *peer_));

  // The server closes first: every byte arrives before the end of stream.
  Fd web = connect_to(*(*tunnel)->tcp_forward_addr(kHttpPort));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(web.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  Bytes answer = read_to_end(web.get(), 30s);
  const std::string text(answer.begin(), answer.end());
  const std::size_t body_at = text.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  ASSERT_EQ(answer.size() - body_at - 4, http.body_size());
  for (std::size_t i = 0; i < http.body_size(); ++i) {
    if (answer[body_at + 4 + i] != pattern_byte(i)) FAIL() << "body differs at " << i;
  }

  // UDP: two local peers get their own answers.
  auto udp = (*tunnel)->udp_forward_addrs(kUdpPort);
  ASSERT_FALSE(udp.empty());
  EXPECT_EQ(udp_round_trip(udp[0], as_bytes("ping one"), 5000ms), to_bytes("ping one"));
  EXPECT_EQ(udp_round_trip(udp[0], as_bytes("ping two"), 5000ms), to_bytes("ping two"));
}

TEST_F(TunnelTest, CarriesTcpAndUdpThroughLossAndDelay) {
  LossyRelay relay(peer_address(), RelayConditions{0.05, 50ms, 20261215});
  ASSERT_TRUE(relay.ok());
  auto tunnel = start_tunnel(config_for(*peer_, keys_, relay.endpoint()));
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  // A lost initiation is retried after the rekey time-out.
  ASSERT_TRUE((*tunnel)->wait_for_handshake(15, 0));
  ASSERT_NO_FATAL_FAILURE(echo_transfer(*(*tunnel)->tcp_forward_addr(kEchoPort), 4u << 20, kStallLimit, *peer_));
  auto udp = (*tunnel)->udp_forward_addrs(kUdpPort);
  ASSERT_FALSE(udp.empty());
  EXPECT_EQ(udp_round_trip(udp[0], as_bytes("through the relay"), 10000ms), to_bytes("through the relay"));
  EXPECT_GT(relay.dropped(), 0u);
}

TEST_F(TunnelTest, RecoversAfterThePeerRestarts) {
  auto tunnel = start_tunnel(config_for(*peer_, keys_, peer_->endpoint()));
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  ASSERT_TRUE((*tunnel)->wait_for_handshake(10, 0));
  const SocketAddress echo = *(*tunnel)->tcp_forward_addr(kEchoPort);
  Fd open = connect_to(echo);
  ASSERT_TRUE(open);
  set_socket_waits(open.get(), 40s);
  // Round trips first bring its retransmission time-out down from the
  // initial 3 s to a few milliseconds, as on a connection in use.
  char byte = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::send(open.get(), "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::recv(open.get(), &byte, 1, 0), 1);
  }

  // The restarted peer has forgotten the session; the tunnel notices that its
  // data goes unanswered (15 s) and makes a new one. The connection open
  // across the outage is still there (with no floor under its backed-off
  // time-outs, a few milliseconds each, it gave up after 10 s), and sends
  // again as soon as the session is made, rather than at the end of its
  // backed-off time-out (27 s here).
  ASSERT_TRUE(peer_->restart()) << peer_->failure();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(open.get(), "b", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(open.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'b');
  EXPECT_LT(std::chrono::steady_clock::now() - started, 21s);
  ASSERT_NO_FATAL_FAILURE(echo_transfer(echo, 64 * 1024, kStallLimit, *peer_));
}

TEST_F(TunnelTest, WithAWrongServerKeyNothingPasses) {
  TunnelConfig config = config_for(*peer_, keys_, peer_->endpoint());
  config.server_key = generate_keypair().value().public_key;
  auto tunnel = start_tunnel(config);
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  EXPECT_FALSE((*tunnel)->wait_for_handshake(3, 0));
  EXPECT_FALSE((*tunnel)->is_up());
  EXPECT_EQ((*tunnel)->active_endpoint(), std::nullopt);
  Fd fd = connect_to(*(*tunnel)->tcp_forward_addr(kEchoPort));
  ASSERT_TRUE(fd);
  ::send(fd.get(), "hello", 5, MSG_NOSIGNAL);
  EXPECT_TRUE(read_to_end(fd.get(), 2s).empty());
}

// With IP_RECVERR, an ICMP "port unreachable" for anything a socket sent makes
// its next receive fail with ECONNREFUSED, as a platform reports after a
// closed port answered: a real receive error, made at will.
void send_to_a_closed_port(int fd) {
  const SocketAddress closed = SocketAddress::ipv4(0x7f000001u, 9);
  (void)::sendto(fd, "x", 1, 0, closed.get(), closed.length);
}

TEST_F(TunnelTest, AnEndpointReceiveErrorEndsOnlyThatPassOfReceiving) {
  {
    Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ASSERT_EQ(setsockopt(probe.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one), 0);
    send_to_a_closed_port(probe.get());
    std::this_thread::sleep_for(50ms);
    char byte;
    ASSERT_LT(::recv(probe.get(), &byte, 1, MSG_DONTWAIT), 0);
    ASSERT_EQ(errno, ECONNREFUSED);
  }
  // The worker's own endpoint sockets, with a copy of each kept here.
  std::vector<Fd> copies;
  const EndpointOpener open = [&](const std::string& text) -> Result<EndpointSocket> {
    auto endpoint = open_endpoint(text);
    if (!endpoint) return endpoint;
    int one = 1;
    setsockopt(endpoint->socket.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    copies.emplace_back(::dup(endpoint->socket.get()));
    return endpoint;
  };
  // The first endpoint answers every initiation with a port unreachable; the
  // second is the real peer, whose socket is made to fail every few
  // milliseconds while the data flows.
  TunnelConfig config = config_for(*peer_, keys_, "127.0.0.1:9");
  config.endpoints.push_back(peer_->endpoint());
  auto tunnel = start_tunnel_with(config, open);
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE((*tunnel)->wait_for_handshake(10, 0));
  std::atomic<bool> done{false};
  std::thread errors([&] {
    // Each error waits in the socket's error queue and counts against its
    // buffer: a few hundred stay far below it.
    for (int sent = 0; sent < 300 && !done; ++sent) {
      send_to_a_closed_port(copies[1].get());
      std::this_thread::sleep_for(5ms);
    }
  });
  echo_transfer(*(*tunnel)->tcp_forward_addr(kEchoPort), 4u << 20, kStallLimit, *peer_);
  done = true;
  errors.join();
  EXPECT_EQ((*tunnel)->active_endpoint(), peer_->endpoint());
}

}  // namespace
}  // namespace vor::tunnel::testing
