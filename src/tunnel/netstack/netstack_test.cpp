#include "tunnel/netstack/netstack.h"

#include <gtest/gtest.h>

namespace vor::netstack {
namespace {

const Ipv4Address kOurs = *Ipv4Address::parse("100.64.9.2");
const Ipv4Address kGateway = *Ipv4Address::parse("100.64.9.1");

struct TcpOptions {
  std::uint16_t mss = 0;
  int window_scale = -1;
  bool sack_permitted = false;
};

TcpOptions options_of_syn(const Bytes& packet) {
  TcpOptions out;
  const std::size_t ip = (packet[0] & 15) * 4u;
  const std::size_t tcp_header = (packet[ip + 12] >> 4) * 4u;
  for (std::size_t i = ip + 20; i < ip + tcp_header;) {
    const std::uint8_t kind = packet[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    const std::uint8_t length = packet[i + 1];
    if (kind == 2) out.mss = static_cast<std::uint16_t>(packet[i + 2] << 8 | packet[i + 3]);
    if (kind == 3) out.window_scale = packet[i + 2];
    if (kind == 4) out.sack_permitted = true;
    i += length;
  }
  return out;
}

TEST(Ipv4Address, ParsesDottedDecimalOnly) {
  EXPECT_EQ(Ipv4Address::parse("10.0.0.1")->value, 0x0a000001u);
  EXPECT_EQ(Ipv4Address::parse("255.255.255.255")->to_string(), "255.255.255.255");
  for (const char* bad : {"10.0.0", "10.0.0.1.", "256.0.0.1", "01.0.0.1", "a.b.c.d", "", "1.2.3.4 "}) {
    EXPECT_FALSE(Ipv4Address::parse(bad)) << bad;
  }
}

TEST(Netstack, ConnectionsAskForLargeWindowsSelectiveAcksAndTheTunnelMss) {
  auto stack = Interface::create(kOurs, kGateway).value();
  SocketHandle socket = stack->tcp_socket();
  ASSERT_TRUE(stack->tcp_connect(socket, kGateway, 443, 49153));
  EXPECT_EQ(stack->tcp_state(socket), TcpState::SynSent);
  ASSERT_EQ(stack->send_queue().size(), 1u);
  const TcpOptions options = options_of_syn(stack->send_queue().front());
  EXPECT_EQ(options.mss, kMtu - 40);
  EXPECT_EQ(options.window_scale, 3);  // 262144 bytes fit a 16-bit window scaled by 8
  EXPECT_TRUE(options.sack_permitted);
  stack->remove(socket);
  EXPECT_EQ(stack->socket_count(), 0u);
}

// Two interfaces with the same address, as when a new tunnel overlaps the
// end of the old one: each socket hears only its own interface's packets.
TEST(Netstack, InterfacesWithTheSameAddressKeepTheirSocketsApart) {
  auto first = Interface::create(kOurs, kGateway).value();
  auto second = Interface::create(kOurs, kGateway).value();
  auto a = first->udp_socket(50000);
  auto b = second->udp_socket(50000);
  ASSERT_TRUE(a && b);

  // A datagram from the gateway to port 50000, made by a third interface.
  auto gateway_side = Interface::create(kGateway, kOurs).value();
  auto sender = gateway_side->udp_socket(3478);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(gateway_side->udp_send(*sender, as_bytes("hello"), kOurs, 50000));
  gateway_side->poll();
  ASSERT_EQ(gateway_side->send_queue().size(), 1u);
  second->receive_packet(gateway_side->send_queue().front());
  second->poll();
  first->poll();
  Bytes buffer(100);
  EXPECT_FALSE(first->udp_receive(*a, buffer));
  auto got = second->udp_receive(*b, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(to_text(ByteView(buffer.data(), got->size)), "hello");
  EXPECT_EQ(got->address, kGateway);
  EXPECT_EQ(got->port, 3478);
}

TEST(Netstack, UdpSendBufferHolds256Datagrams) {
  auto stack = Interface::create(kOurs, kGateway).value();
  auto socket = stack->udp_socket(50001);
  ASSERT_TRUE(socket);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) accepted += stack->udp_send(*socket, as_bytes("x"), kGateway, 9) ? 1 : 0;
  EXPECT_EQ(accepted, 256);
  stack->poll();
  EXPECT_EQ(stack->send_queue().size(), 256u);
  EXPECT_TRUE(stack->udp_send(*socket, Bytes(1400, 1), kGateway, 9));
}

}  // namespace
}  // namespace vor::netstack
