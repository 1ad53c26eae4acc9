#include "tunnel/forwards.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace vor::tunnel {
namespace {

using namespace std::chrono_literals;

const netstack::Ipv4Address kOurs = *netstack::Ipv4Address::parse("100.64.9.2");
const netstack::Ipv4Address kGateway = *netstack::Ipv4Address::parse("100.64.9.1");
constexpr std::uint16_t kServerPort = 3478;
constexpr std::uint32_t kLoopback = 0x7f000001u;
constexpr std::uint32_t kOtherLoopbackHost = 0x7f000002u;  // another host, as far as the filter can tell

std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store_be16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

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

// The gateway's answer to one of our ports (UDP checksum 0: none, as IPv4 allows).
Bytes gateway_datagram(std::uint16_t to_port, std::string_view payload) {
  Bytes packet(28 + payload.size(), 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x45;
  store_be16(ip + 2, static_cast<std::uint32_t>(packet.size()));
  ip[8] = 64;
  ip[9] = 17;
  store_be16(ip + 12, kGateway.value >> 16);
  store_be16(ip + 14, kGateway.value);
  store_be16(ip + 16, kOurs.value >> 16);
  store_be16(ip + 18, kOurs.value);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += load_be16(ip + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  store_be16(ip + 10, ~sum & 0xffff);
  store_be16(ip + 20, kServerPort);
  store_be16(ip + 22, to_port);
  store_be16(ip + 24, static_cast<std::uint32_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  return packet;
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

}  // namespace
}  // namespace vor::tunnel
