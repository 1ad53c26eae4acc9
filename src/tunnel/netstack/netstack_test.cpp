#include "tunnel/netstack/netstack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "gateway_packets.h"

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

// The gateway's side of a TCP connection, written by hand: segments made
// here go into the stack, and what it sends is read back from its queue.
using test::kAck;
using test::kSyn;
using test::Segment;
using test::sent_segments;

// A segment from the gateway's port 443 to ours.
Bytes gateway_segment(std::uint16_t our_port, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                      std::uint16_t window = 65535, std::size_t payload = 0) {
  return test::gateway_segment({kGateway, kOurs}, {443, our_port, seq, ack, flags, window, payload});
}

// What the stack sends next, its timers running in real time; nothing when
// it sends nothing within two seconds.
std::vector<Segment> next_sent_segments(Interface& stack) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    stack.poll();
    std::vector<Segment> sent = sent_segments(stack);
    if (!sent.empty() || std::chrono::steady_clock::now() > deadline) return sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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

// A connection of ours to the gateway's port 443, established.
class GatewayConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack->tcp_connect(socket, kGateway, 443, port));
    const std::vector<Segment> syn = sent_segments(*stack);
    ASSERT_EQ(syn.size(), 1u);
    our_seq = syn[0].seq + 1;
    stack->receive_packet(
        test::gateway_segment({kGateway, kOurs}, {443, port, peer_seq++, our_seq, kSyn | kAck, 65535, 0, window_scale}));
    stack->poll();
    ASSERT_EQ(stack->tcp_state(socket), TcpState::Established);
    sent_segments(*stack);
  }
  void TearDown() override { stack->remove(socket); }

  // The gateway's ACK of everything up to `ack`, with its next sequence number.
  void gateway_acks(std::uint32_t ack, std::uint16_t window = 65535) {
    stack->receive_packet(gateway_segment(port, peer_seq, ack, kAck, window));
  }

  // Keeps our send buffer full and acknowledges everything at once until
  // slow start has at least `segments` in flight; those segments.
  std::vector<Segment> flight_of(std::size_t segments) {
    EXPECT_EQ(stack->tcp_send(socket, Bytes(kTcpBufferSize, 0x5a)), kTcpBufferSize);
    stack->poll();
    std::vector<Segment> flight = sent_segments(*stack);
    for (int round = 0; round < 20 && !flight.empty() && flight.size() < segments; ++round) {
      gateway_acks(flight.back().seq + flight.back().length);
      stack->poll();
      stack->tcp_send(socket, Bytes(kTcpBufferSize, 0x5a));
      stack->poll();
      flight = sent_segments(*stack);
    }
    EXPECT_GE(flight.size(), segments);
    return flight;
  }

  static inline std::uint16_t next_port = 49200;
  std::unique_ptr<Interface> stack = Interface::create(kOurs, kGateway).value();
  SocketHandle socket = stack->tcp_socket();
  const std::uint16_t port = next_port++;
  std::uint32_t peer_seq = 7000;  // the gateway's next sequence number
  std::uint32_t our_seq = 0;      // ours after the handshake
  int window_scale = -1;          // the gateway's, on its SYN: none unless a test asks
};

// The same, with both sides scaling their windows, so that ours can grow
// past 64 KiB.
class ScaledGatewayConnection : public GatewayConnection {
 protected:
  ScaledGatewayConnection() { window_scale = 0; }
};

// Two segments lost from one window: after the fast retransmit of the first,
// the ACK that stops short at the second has it sent again at once, rather
// than after a retransmission time-out (NewReno, our lwIP patch).
TEST_F(GatewayConnection, APartialAckResendsTheNextLostSegmentAtOnce) {
  const std::vector<Segment> flight = flight_of(10);
  ASSERT_GE(flight.size(), 10u);

  // Segments 1 and 4 are lost: an ACK of segment 0, then one duplicate for
  // each of 2, 3 and 5 bring the fast retransmit of 1.
  auto resent = [&](std::uint32_t ack, std::uint32_t lost) {
    gateway_acks(ack);
    stack->poll();
    bool found = false;
    for (const Segment& s : sent_segments(*stack)) found |= s.seq == lost && s.length > 0;
    return found;
  };
  EXPECT_FALSE(resent(flight[1].seq, flight[1].seq));
  EXPECT_FALSE(resent(flight[1].seq, flight[1].seq));
  EXPECT_FALSE(resent(flight[1].seq, flight[1].seq));
  EXPECT_TRUE(resent(flight[1].seq, flight[1].seq));
  // Segment 1 arrived and filled the first hole: the ACK stops at 4.
  EXPECT_TRUE(resent(flight[4].seq, flight[4].seq));
  EXPECT_GE(tcp_retransmissions().fast, 2u);
}

// Three segments lost from one window: the peer's SACK blocks have each of
// them sent again while its duplicate ACKs arrive, before the first is
// acknowledged, and nothing the blocks cover is sent again (our lwIP patch).
TEST_F(GatewayConnection, SelectiveAcksResendEveryLostSegmentOfAWindowAtOnce) {
  const std::vector<Segment> flight = flight_of(10);
  ASSERT_GE(flight.size(), 10u);
  auto block = [&](std::size_t from, std::size_t to) { return std::pair{flight[from].seq, flight[to].seq}; };
  // Segments 1, 3 and 5 are lost; 2, 4, 6 and 7 arrive.
  const std::vector<test::SackBlocks> acks = {
      {block(2, 3)}, {block(4, 5), block(2, 3)}, {block(6, 7), block(4, 5), block(2, 3)},
      {block(6, 8), block(4, 5), block(2, 3)}};
  std::set<std::uint32_t> resent;
  for (const auto& sack : acks) {
    stack->receive_packet(test::gateway_segment({kGateway, kOurs}, {443, port, peer_seq, flight[1].seq, kAck, 65535, 0}, sack));
    stack->poll();
    for (const Segment& s : sent_segments(*stack)) {
      if (s.length > 0 && s.seq < flight[8].seq) resent.insert(s.seq);
    }
  }
  EXPECT_EQ(resent, (std::set<std::uint32_t>{flight[1].seq, flight[3].seq, flight[5].seq}));
}

// Fourteen holes resent on SACK blocks before the next cumulative ACK: lwIP
// gives a connection up after 12 retransmissions of one segment, and these
// must not count as such (our lwIP patch).
TEST_F(GatewayConnection, ManyHolesResentOnSelectiveAcksKeepTheConnection) {
  const std::vector<Segment> flight = flight_of(30);
  ASSERT_GE(flight.size(), 30u);
  // Every odd segment from 1 to 27 is lost; each even one after it arrives.
  std::size_t resent = 0;
  for (std::size_t arrived = 2; arrived <= 28; arrived += 2) {
    test::SackBlocks sack;
    for (std::size_t k = arrived; k >= 2 && sack.size() < 4; k -= 2) sack.push_back({flight[k].seq, flight[k + 1].seq});
    stack->receive_packet(
        test::gateway_segment({kGateway, kOurs}, {443, port, peer_seq, flight[1].seq, kAck, 65535, 0}, sack));
    stack->poll();
    for (const Segment& s : sent_segments(*stack)) resent += s.length > 0 && s.seq < flight[29].seq ? 1 : 0;
  }
  EXPECT_EQ(resent, 14u);
  // A few of the stack's slow timer ticks later the connection is still there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) {
    stack->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stack->tcp_state(socket), TcpState::Established);
}

// A few segments in flight never bring three duplicate ACKs (our lwIP patch):
// with more data waiting, each of the first two duplicates sends one new
// segment; with nothing more to send, one duplicate fewer than the segments
// outstanding resends the lost one at once instead of after a time-out.
struct FewInFlightCase {
  std::size_t bytes;       // written at once; the first window has 3 segments
  std::size_t duplicates;  // ACKs at our first segment, which is lost
  std::size_t expect_new;  // new segments they let out
  bool expect_first_resent;
};

class FewInFlight : public GatewayConnection, public ::testing::WithParamInterface<FewInFlightCase> {};

TEST_P(FewInFlight, RecoversOnTheFewDuplicateAcksThatCome) {
  const FewInFlightCase& c = GetParam();
  ASSERT_EQ(stack->tcp_send(socket, Bytes(c.bytes, 0x5a)), c.bytes);
  stack->poll();
  const std::vector<Segment> flight = sent_segments(*stack);
  ASSERT_GE(flight.size(), c.duplicates + 1);
  const std::uint32_t sent_end = flight.back().seq + flight.back().length;
  std::size_t fresh = 0;
  bool first_resent = false;
  for (std::size_t d = 1; d <= c.duplicates; ++d) {
    const test::SackBlocks sack = {{flight[1].seq, flight[d].seq + static_cast<std::uint32_t>(flight[d].length)}};
    stack->receive_packet(
        test::gateway_segment({kGateway, kOurs}, {443, port, peer_seq, our_seq, kAck, 65535, 0}, sack));
    stack->poll();
    for (const Segment& seg : sent_segments(*stack)) {
      if (seg.length > 0 && seg.seq >= sent_end) ++fresh;
      if (seg.length > 0 && seg.seq == flight[0].seq) first_resent = true;
    }
  }
  EXPECT_EQ(fresh, c.expect_new);
  EXPECT_EQ(first_resent, c.expect_first_resent);
}

INSTANTIATE_TEST_SUITE_P(Netstack, FewInFlight,
                         ::testing::Values(FewInFlightCase{kTcpBufferSize, 2, 2, false},
                                           FewInFlightCase{2 * (kMtu - 40), 1, 0, true},
                                           FewInFlightCase{3 * (kMtu - 40), 2, 0, true}));

// A connection that lost one segment of a full window (`lost_from` segments
// in flight) and has just left fast recovery; the congestion control is
// CUBIC's (our lwIP patch).
class AfterOneLoss : public GatewayConnection {
 protected:
  // The first window sent once recovery is over, in segments.
  std::size_t lose_one_of(std::size_t flight_size) {
    const std::vector<Segment> flight = flight_of(flight_size);
    lost_from = flight.size();
    sent_end = flight.back().seq + flight.back().length;
    // The first segment is lost: three duplicates resend it (and may let a
    // new one out), then one ACK of all that was sent ends recovery.
    for (int duplicate = 0; duplicate < 3; ++duplicate) {
      gateway_acks(flight[0].seq);
      stack->poll();
      note_sent();
    }
    return round_trip();
  }

  // Everything sent so far is acknowledged with the send buffer kept full;
  // how many segments go out next.
  std::size_t round_trip() {
    gateway_acks(sent_end);
    stack->poll();
    stack->tcp_send(socket, Bytes(kTcpBufferSize, 0x5a));
    stack->poll();
    return note_sent();
  }

  // The data segments sent since the last look, and where the latest ends.
  std::size_t note_sent() {
    std::size_t count = 0;
    for (const Segment& s : sent_segments(*stack)) {
      if (s.length == 0) continue;
      ++count;
      const std::uint32_t end = s.seq + static_cast<std::uint32_t>(s.length);
      if (end - sent_end < (1u << 31)) sent_end = end;
    }
    return count;
  }

  std::size_t lost_from = 0;
  std::uint32_t sent_end = 0;
};

// The window left after a loss is 0.7 of the one in flight (Reno: a half),
// and it grows back by about half a segment a round trip (Reno: one) until
// it passes where the loss came, then by one.
TEST_F(AfterOneLoss, TheWindowDropsToSevenTenthsAndComesBackAsFastAsRenoOnAverage) {
  std::vector<std::size_t> windows = {lose_one_of(20)};
  EXPECT_GE(windows[0], lost_from * 7 / 10);
  EXPECT_LE(windows[0], lost_from * 7 / 10 + 1);
  while (windows.size() < 24 && windows.back() <= lost_from + 1) windows.push_back(round_trip());
  ASSERT_GT(windows.back(), lost_from + 1) << "the window never came back";
  EXPECT_LE(windows[6] - windows[0], 4u);
  EXPECT_GE(windows[6] - windows[0], 2u);
  for (std::size_t i = 1; i < windows.size(); ++i) {
    EXPECT_LE(windows[i - 1], windows[i]);
    if (windows[i - 1] > lost_from) {
      EXPECT_EQ(windows[i] - windows[i - 1], 1u);
    }
  }
}

// Seconds after a loss, past the curve's flat stretch, the window is back
// where the loss came within two round trips instead of growing by half a
// segment in each.
TEST_F(AfterOneLoss, LongAfterALossTheWindowIsBackWhereTheLossCameWithinTwoRoundTrips) {
  const std::size_t first = lose_one_of(12);
  ASSERT_LT(first + 1, lost_from);
  // All of it arrives and the peer's window closes, so that nothing is in
  // flight while the time passes. The curve's flat stretch lasts
  // K = cbrt(0.3 * W / (0.4 * mss)) seconds, about two for the 13 segments
  // lost from here. The stack's timers run meanwhile.
  gateway_acks(sent_end, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
  while (std::chrono::steady_clock::now() < until) {
    stack->poll();
    note_sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gateway_acks(sent_end);
  stack->poll();
  note_sent();
  round_trip();
  EXPECT_GE(round_trip(), lost_from);
}

// A peer whose window is closed is asked for its window with a segment just
// below it, carrying no data (our lwIP patch): a probe byte it has no room
// for would move our sequence number past its window, and a Linux peer then
// drops every later ACK of ours whole, never learns its data arrived and
// never reads again.
TEST_F(GatewayConnection, AZeroWindowIsProbedBelowTheWindowAndTheSendResumesWhenItOpens) {
  ASSERT_EQ(stack->tcp_send(socket, Bytes(64 * 1024, 0x5a)), 64u * 1024);
  stack->poll();
  const std::vector<Segment> flight = sent_segments(*stack);
  ASSERT_FALSE(flight.empty());
  const std::uint32_t acked = flight.back().seq + flight.back().length;

  // Everything sent arrives and the window closes.
  gateway_acks(acked, 0);
  const std::vector<Segment> probe = next_sent_segments(*stack);
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].seq, acked - 1);
  EXPECT_EQ(probe[0].length, 0u);

  // The peer sends a byte: our ACK of it starts at the window's left edge.
  stack->receive_packet(gateway_segment(port, peer_seq, acked, kAck, 0, 1));
  ++peer_seq;
  const std::vector<Segment> ack = next_sent_segments(*stack);
  ASSERT_FALSE(ack.empty());
  EXPECT_EQ(ack[0].seq, acked);
  EXPECT_EQ(ack[0].ack, peer_seq);
  EXPECT_EQ(ack[0].length, 0u);

  // The window opens: the data follows from where the acknowledged part ended.
  gateway_acks(acked);
  const std::vector<Segment> resumed = next_sent_segments(*stack);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed[0].seq, acked);
  EXPECT_GT(resumed[0].length, 0u);
}

// Segments taken in one pass are acknowledged once, by the last ACK; ACKs
// that repeat an acknowledgement, which tell the sender of a hole, all go out.
TEST_F(GatewayConnection, ABurstIsAcknowledgedOnceAndDuplicateAcksAreKept) {
  constexpr std::size_t kSegment = 1000;
  for (int i = 0; i < 8; ++i) {
    stack->receive_packet(gateway_segment(port, peer_seq, our_seq, kAck, 65535, kSegment));
    peer_seq += kSegment;
  }
  stack->poll();
  std::vector<Segment> acks = sent_segments(*stack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, peer_seq);
  EXPECT_EQ(acks[0].length, 0u);

  // A segment is lost: each of the three after it brings the same ACK.
  for (int i = 1; i <= 3; ++i) {
    stack->receive_packet(gateway_segment(port, peer_seq + i * kSegment, our_seq, kAck, 65535, kSegment));
  }
  stack->poll();
  acks = sent_segments(*stack);
  ASSERT_EQ(acks.size(), 3u);
  for (const Segment& ack : acks) EXPECT_EQ(ack.ack, peer_seq);
}

// When the application reads what a burst brought before the pass ends, the
// window update that follows replaces the burst's ACK: one ACK, with the
// window opened. Behind a hole, the duplicate ACKs (with their SACK blocks)
// still all go out before the window update.
TEST_F(ScaledGatewayConnection, AWindowUpdateReplacesThePlainAckQueuedBeforeIt) {
  constexpr std::size_t kSegment = 1000, kBurst = 8;
  for (std::size_t i = 0; i < kBurst; ++i) {
    stack->receive_packet(gateway_segment(port, peer_seq, our_seq, kAck, 65535, kSegment));
    peer_seq += kSegment;
  }
  stack->poll();
  Bytes read(kBurst * kSegment);
  ASSERT_EQ(stack->tcp_receive(socket, read), read.size());
  std::vector<Segment> acks = sent_segments(*stack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, peer_seq);
  EXPECT_EQ(std::size_t{acks[0].window} << 3, kTcpBufferSize);  // the whole buffer, scaled by 8

  // Another burst, then a hole with three segments behind it: the
  // duplicate ACKs carry SACK blocks and the window update after the read
  // does too, so none of them replaces another.
  for (std::size_t i = 0; i < kBurst; ++i) {
    stack->receive_packet(gateway_segment(port, peer_seq, our_seq, kAck, 65535, kSegment));
    peer_seq += kSegment;
  }
  for (std::size_t i = 1; i <= 3; ++i) {
    stack->receive_packet(gateway_segment(port, peer_seq + i * kSegment, our_seq, kAck, 65535, kSegment));
  }
  stack->poll();
  ASSERT_EQ(stack->tcp_receive(socket, read), read.size());
  acks = sent_segments(*stack);
  ASSERT_GE(acks.size(), 4u);  // the burst's ACK and the three duplicates at least
  for (const Segment& ack : acks) EXPECT_EQ(ack.ack, peer_seq);
  EXPECT_GT(acks.back().window, acks.front().window);
}

// When the tunnel knows the path is back, data whose resend a time-out has
// backed off goes again at once; data merely in flight is left to its timer.
TEST_F(GatewayConnection, TimedOutDataIsResentAtOnceWhenThePathIsBack) {
  const std::vector<Segment> flight = flight_of(4);
  ASSERT_FALSE(flight.empty());
  stack->retransmit_timed_out();
  stack->poll();
  EXPECT_TRUE(sent_segments(*stack).empty());

  // The rounds of flight_of brought the time-out down to a fraction of a second.
  const std::uint64_t timeouts = tcp_retransmissions().timeouts;
  for (int i = 0; i < 10000 && tcp_retransmissions().timeouts == timeouts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stack->poll();
  }
  ASSERT_GT(tcp_retransmissions().timeouts, timeouts);
  sent_segments(*stack);
  stack->retransmit_timed_out();
  stack->poll();
  const std::vector<Segment> resent = sent_segments(*stack);
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0].seq, flight[0].seq);
}

// What reaches the stack came out of the tunnel, authenticated whole: the
// inner checksum is not checked again.
TEST_F(GatewayConnection, ASegmentOutOfTheTunnelIsTakenWithoutCheckingItsChecksum) {
  Bytes segment = gateway_segment(port, peer_seq, our_seq, kAck, 65535, 100);
  segment[20 + 16] ^= 0xff;
  stack->receive_packet(segment);
  peer_seq += 100;
  const std::vector<Segment> ack = next_sent_segments(*stack);
  ASSERT_FALSE(ack.empty());
  EXPECT_EQ(ack.back().ack, peer_seq);
}

// Past 255 interfaces lwIP would search for a free number for ever.
TEST(Netstack, TheInterfaceAfterTheLastFreeNumberIsRefused) {
  std::vector<std::unique_ptr<Interface>> held;
  for (;;) {
    auto next = Interface::create(kOurs, kGateway);
    if (!next) {
      EXPECT_EQ(next.error().to_string(), "the TCP/IP stack has no room for another interface");
      break;
    }
    held.push_back(std::move(*next));
    ASSERT_LE(held.size(), 255u);
  }
  EXPECT_EQ(held.size(), 255u);  // none of this test's others is alive now
  held.pop_back();
  EXPECT_TRUE(Interface::create(kOurs, kGateway));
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
