#include "tunnel/forwards.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "gateway_packets.h"

namespace vor::tunnel {
namespace {

using namespace std::chrono_literals;

const netstack::Ipv4Address kOurs = *netstack::Ipv4Address::parse("100.64.9.2");
const netstack::Ipv4Address kGateway = *netstack::Ipv4Address::parse("100.64.9.1");
constexpr std::uint16_t kServerPort = 3478;
constexpr std::uint32_t kLoopback = 0x7f000001u;
constexpr std::uint32_t kOtherLoopbackHost = 0x7f000002u;  // another host, as far as the filter can tell

Fd udp_socket_on(std::uint32_t host) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  SocketAddress address = SocketAddress::ipv4(host, 0);
  if (::bind(fd.get(), address.get(), address.length) != 0) return Fd();
  return fd;
}

SocketAddress address_of(const Fd& fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  ::getsockname(fd.get(), address.get(), &address.length);
  return address;
}

Bytes receive_within(const Fd& fd, std::chrono::milliseconds limit) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  Bytes buffer(2048);
  const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

// A UDP datagram the stack sent: its source port, where it went, its bytes.
struct Sent {
  std::uint16_t from_port = 0;
  std::uint32_t to = 0;
  std::uint16_t to_port = 0;
  std::string payload;
};

// The gateway's answer to one of our ports.
Bytes gateway_datagram(std::uint16_t to_port, std::string_view payload) {
  return test::gateway_datagram({kGateway, kOurs}, kServerPort, to_port, payload);
}

// One relay on a loopback socket in front of a real stack, with the steps
// run as the worker's passes run them.
class UdpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = netstack::Interface::create(kOurs, kGateway);
    ASSERT_TRUE(stack);
    stack_ = std::move(*stack);
    context_.emplace(ForwardContext{*stack_, kGateway, ports_, copy_buffer_});
    relays_.push_back(UdpRelay{{}, udp_socket_on(kLoopback), kServerPort, std::nullopt, true});
    ASSERT_TRUE(relays_[0].socket);
  }

  UdpRelay& relay() { return relays_[0]; }
  SocketAddress relay_address() { return address_of(relay().socket); }

  void send_from(const Fd& client, std::string_view text) {
    const SocketAddress to = relay_address();
    ASSERT_EQ(::sendto(client.get(), text.data(), text.size(), 0, to.get(), to.length), static_cast<ssize_t>(text.size()));
  }

  // A pass's local-to-tunnel steps, then what the stack sent.
  std::vector<Sent> pass_to_tunnel(SteadyTime now) {
    relay().readable = true;
    relay_udp_to_tunnel(relays_, *context_, now);
    stack_->poll();
    std::vector<Sent> sent;
    for (; !stack_->send_queue().empty(); stack_->send_queue().pop_front()) {
      const Bytes& p = stack_->send_queue().front();
      const std::size_t ip = (p[0] & 15) * 4u;
      if (p[9] != 17) continue;
      sent.push_back({load_be16(&p[ip]), std::uint32_t{load_be16(&p[16])} << 16 | load_be16(&p[18]),
                      load_be16(&p[ip + 2]), std::string(p.begin() + static_cast<std::ptrdiff_t>(ip + 8), p.end())});
    }
    return sent;
  }

  void answer(std::uint16_t to_port, std::string_view text, SteadyTime now) {
    stack_->receive_packet(gateway_datagram(to_port, text));
    stack_->poll();
    relay_udp_to_local(relays_, *context_, now);
  }

  std::unique_ptr<netstack::Interface> stack_;
  std::vector<UdpRelay> relays_;
  LocalPortCounter ports_;
  Bytes copy_buffer_ = Bytes(65536);
  std::optional<ForwardContext> context_;
};

TEST(LocalPortCounter, CyclesFrom49153To65000ThenStartsAt49152) {
  LocalPortCounter ports;
  EXPECT_EQ(ports.next(), 49153);
  EXPECT_EQ(ports.next(), 49154);
  for (int handed_out = 3; handed_out < 15848; ++handed_out) ports.next();
  EXPECT_EQ(ports.next(), 65000);  // the 15848th
  EXPECT_EQ(ports.next(), 49152);
  EXPECT_EQ(ports.next(), 49153);
}

TEST_F(UdpRelayTest, TwoLocalPeersGetTheirOwnPortsAndTheirOwnAnswers) {
  Fd first = udp_socket_on(kLoopback), second = udp_socket_on(kLoopback);
  send_from(first, "from the first");
  send_from(second, "from the second");
  const SteadyTime now = std::chrono::steady_clock::now();
  auto sent = pass_to_tunnel(now);
  ASSERT_EQ(sent.size(), 2u);
  // The stack sends its sockets' datagrams in an order of its own.
  std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.from_port < b.from_port; });
  EXPECT_EQ(sent[0].from_port, 49153);
  EXPECT_EQ(sent[1].from_port, 49154);
  for (const auto& s : sent) {
    EXPECT_EQ(s.to, kGateway.value);
    EXPECT_EQ(s.to_port, kServerPort);
  }
  EXPECT_EQ(sent[0].payload, "from the first");
  EXPECT_EQ(sent[1].payload, "from the second");

  answer(49154, "for the second", now);
  answer(49153, "for the first", now);
  EXPECT_EQ(to_text(receive_within(first, 1s)), "for the first");
  EXPECT_EQ(to_text(receive_within(second, 1s)), "for the second");
}

TEST_F(UdpRelayTest, OnTheLanSocketOnlyTheComputersOwnAddressIsRelayed) {
  relay().allowed_source = SocketAddress::ipv4(kLoopback, 0);
  Fd foreign = udp_socket_on(kOtherLoopbackHost), own = udp_socket_on(kLoopback);
  ASSERT_TRUE(foreign);
  send_from(foreign, "relayed by another host");
  send_from(own, "from this computer");
  const auto sent = pass_to_tunnel(std::chrono::steady_clock::now());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "from this computer");
  EXPECT_EQ(relay().mappings.size(), 1u);
}

TEST_F(UdpRelayTest, AMappingLastsUntilSixtySecondsWithoutTraffic) {
  Fd client = udp_socket_on(kLoopback);
  const SteadyTime start = std::chrono::steady_clock::now();
  send_from(client, "one");
  ASSERT_EQ(pass_to_tunnel(start).size(), 1u);
  // An answer counts as traffic too.
  answer(49153, "back", start + 30s);
  EXPECT_EQ(to_text(receive_within(client, 1s)), "back");
  expire_udp_mappings(relays_, *stack_, start + 30s + 59s + 999ms);
  ASSERT_EQ(relay().mappings.size(), 1u);
  expire_udp_mappings(relays_, *stack_, start + 30s + 60s);
  EXPECT_TRUE(relay().mappings.empty());

  send_from(client, "two");
  const auto sent = pass_to_tunnel(start + 91s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from_port, 49154);  // a new mapping
}

// With IP_RECVERR, as platforms that report ICMP errors on unconnected
// sockets do, the kernel hands each "destination unreachable" for an earlier
// send to the next receive as an error.
void report_icmp_errors(const Fd& fd) {
  int one = 1;
  ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one), 0);
}

bool error_waits(const Fd& fd) {
  pollfd p{fd.get(), 0, 0};
  return ::poll(&p, 1, 2000) == 1 && (p.revents & POLLERR) != 0;
}

// A router's ICMP "host unreachable" for a datagram that `from` sent to
// `to`, sent from a raw socket: the real kernel parses it and reports it.
bool send_host_unreachable(const SocketAddress& from, const SocketAddress& to) {
  Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!raw) return false;
  const auto& source = reinterpret_cast<const sockaddr_in&>(from.storage);
  const auto& target = reinterpret_cast<const sockaddr_in&>(to.storage);
  const netstack::Ipv4Address inner_from{ntohl(source.sin_addr.s_addr)}, inner_to{ntohl(target.sin_addr.s_addr)};
  // The datagram's own IP and UDP headers follow the ICMP header.
  Bytes message(8, 0);
  message[0] = 3;  // destination unreachable
  message[1] = 1;  // host
  Bytes quoted = test::gateway_datagram({inner_from, inner_to}, ntohs(source.sin_port), ntohs(target.sin_port), "x");
  message.insert(message.end(), quoted.begin(), quoted.end());
  store_be16(message.data() + 2, test::internet_checksum(message.data(), message.size()));
  return ::sendto(raw.get(), message.data(), message.size(), 0, from.get(), from.length) ==
         static_cast<ssize_t>(message.size());
}

// An unreachable port or host for an answer sent to one local peer stops
// nothing: the same pass relays what another peer sends next.
TEST_F(UdpRelayTest, IcmpUnreachableAnswersDoNotStopTheRelaying) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a raw socket";
  report_icmp_errors(relay().socket);
  Fd other = udp_socket_on(kLoopback);
  const SteadyTime now = std::chrono::steady_clock::now();
  {
    Fd gone = udp_socket_on(kLoopback);
    send_from(gone, "before closing");
    ASSERT_EQ(pass_to_tunnel(now).size(), 1u);
  }
  // The answer meets a closed port: the kernel's own port unreachable.
  answer(49153, "to a closed port", now);
  ASSERT_TRUE(error_waits(relay().socket));
  send_from(other, "after a closed port");
  auto sent = pass_to_tunnel(now);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "after a closed port");

  ASSERT_TRUE(send_host_unreachable(relay_address(), address_of(other)));
  ASSERT_TRUE(error_waits(relay().socket));
  send_from(other, "after an unreachable host");
  sent = pass_to_tunnel(now);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "after an unreachable host");
}

// The accepted connection of a port the server refuses (its RST to our SYN)
// is closed without data, and the bridge goes.
TEST(TcpBridge, APortTheServerRefusesClosesTheLocalConnectionWithoutData) {
  auto stack = netstack::Interface::create(kOurs, kGateway).value();
  LocalPortCounter ports;
  Bytes copy_buffer(65536);
  ForwardContext context{*stack, kGateway, ports, copy_buffer};
  std::vector<TcpListener> listeners;
  listeners.push_back({Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), 8443, true});
  const SocketAddress any_port = SocketAddress::ipv4(kLoopback, 0);
  ASSERT_EQ(::bind(listeners[0].socket.get(), any_port.get(), any_port.length), 0);
  ASSERT_EQ(::listen(listeners[0].socket.get(), 4), 0);
  const SocketAddress listening = address_of(listeners[0].socket);

  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), listening.get(), listening.length), 0);
  ASSERT_EQ(::send(client.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  std::vector<TcpBridge> bridges;
  pollfd p{listeners[0].socket.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_TRUE(accept_tcp_connections(listeners, bridges, context));
  ASSERT_EQ(bridges.size(), 1u);
  stack->poll();
  const std::vector<test::Segment> syn = test::sent_segments(*stack);
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].to_port, 8443);
  EXPECT_EQ(syn[0].flags & test::kSyn, test::kSyn);

  stack->receive_packet(test::gateway_segment(
      {kGateway, kOurs}, {8443, syn[0].from_port, 0, syn[0].seq + 1, test::kRst | test::kAck, 0, 0}));
  stack->poll();
  for (int pass = 0; pass < 3 && !bridges.empty(); ++pass) {
    move_tcp_bridges(bridges, context);
    prune_tcp_bridges(bridges, *stack);
  }
  EXPECT_TRUE(bridges.empty());
  EXPECT_EQ(stack->socket_count(), 0u);
  char byte;
  p = {client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // end of stream, nothing before it
  EXPECT_TRUE(test::sent_segments(*stack).empty());  // no reset answers the reset
}

}  // namespace
}  // namespace vor::tunnel
