/*
 * Tests the handshake hashes, the replay window and whole peers, with two Peer objects joined in
 * memory. Datagrams pass between them as byte vectors, so a test can hold back, alter or repeat
 * one. Time is a value the test passes in, so timers are checked by adding to it, without waiting.
 * Most peer tests start from Pair, whose handshake leaves both sides with a current session.
 */
#include "tunnel/wireguard/peer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/crypto.h"

namespace vor::wireguard {
namespace {

using namespace std::chrono_literals;

// Copies exactly the size of a Key, so the source must hold at least that many bytes.
Key key_of(const SecretBytes& bytes) {
  Key k{};
  std::memcpy(k.data(), bytes.view().data(), k.size());
  return k;
}
Key key_of(const Bytes& bytes) {
  Key k{};
  std::memcpy(k.data(), bytes.data(), k.size());
  return k;
}

// Both sides start the handshake transcript from these two digests, so a single changed character
// in either label would make every handshake fail.
TEST(Noise, ConstructionAndIdentifierHashes) {
  const Key c0 = hash(as_bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(to_hex(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(to_hex(hash(c0, as_bytes("WireGuard v1 zx2c4 Jason@zx2c4.com"))),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// The label is 2^62, hence the leading 40, and 999999999 is 3b9ac9ff in hex. Big-endian order is
// what lets consume_initiation compare timestamps with memcmp.
TEST(Noise, Tai64nIsBigEndianWithTheLabelOffset) {
  EXPECT_EQ(to_hex(tai64n(0, 0)), "400000000000000000000000");
  EXPECT_EQ(to_hex(tai64n(1, 999999999)), "40000000000000013b9ac9ff");
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // The steps share one window, so their order matters: 1 is accepted after 2 because it is late
  // but unseen, and refused the second time. The last counter is far ahead of the window, yet
  // refused for reaching the message limit.
  const Step steps[] = {
      {0, true},    {0, false},   {2, true},       {1, true},     {1, false},
      {3000, true}, {1016, true}, {1015, false},  // 3000 - 1984 is the oldest still inside
      {2999, true}, {3000, false}, {RejectAfterMessages, false},
  };
  ReplayWindow window;
  for (const Step& s : steps) EXPECT_EQ(window.accept(s.counter), s.accepted) << "counter " << s.counter;
}

// Two peers that know each other: `a` as we run it, `b` in the server's role.
struct Pair {
  std::unique_ptr<Peer> a, b;
  Key a_public{}, b_public{}, b_private{};
  // take reads from out, so calls whose datagram is to be passed on must write there; to_a and
  // to_b put their results in scratch.
  Bytes out = Bytes(65536);
  Bytes scratch = Bytes(65536);
  TimePoint now = Clock::now();

  explicit Pair(std::optional<Duration> keepalive_a = std::nullopt) {
    auto ka = crypto::x25519_generate(), kb = crypto::x25519_generate();
    Key psk{};
    // Both sides need the same preshared key, because it is mixed into the session keys.
    psk.fill(7);
    a_public = key_of(ka.public_key);
    b_public = key_of(kb.public_key);
    b_private = key_of(kb.private_key);
    // The fifth value is the 24-bit index, so the first session of a is known as 0x12345601. They
    // differ between the two peers, so a mixed-up index would show.
    a = Peer::create({key_of(ka.private_key), b_public, psk, keepalive_a, 0x123456, 1380}).value();
    b = Peer::create({key_of(kb.private_key), a_public, psk, std::nullopt, 0x654321, 1380}).value();
  }

  // Returns a copy, since the next call with the same buffer overwrites it.
  Bytes take(Outcome o) {
    EXPECT_EQ(o.kind, Outcome::Kind::WriteToNetwork);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.size));
  }
  Outcome to_b(const Bytes& d) { return b->decapsulate(d, scratch, now); }
  Outcome to_a(const Bytes& d) { return a->decapsulate(d, scratch, now); }

  // a initiates, b answers, a confirms with a keepalive.
  void handshake() {
    Bytes init = take(a->format_handshake_initiation(out, false, now));
    ASSERT_EQ(init.size(), MessageInitiationSize);
    // Called directly and not through to_b, because the response has to land in out for take to
    // find it.
    Outcome r = b->decapsulate(init, out, now);
    Bytes response = take(r);
    ASSERT_EQ(response.size(), MessageResponseSize);
    Bytes keepalive = take(a->decapsulate(response, out, now));
    ASSERT_EQ(keepalive.size(), MessageKeepaliveSize);
    // This keepalive is what makes b promote its new keys; before it, b has no session to send on.
    ASSERT_EQ(to_b(keepalive).kind, Outcome::Kind::Done);
  }
};

// The claimed length is separate from the real size so a test can build a packet that lies: 1000
// is stored as 03 e8. The byte 0x45 means version 4 with a 20-byte header.
Bytes ipv4_packet(std::size_t size, std::size_t claimed_length) {
  Bytes p(size, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(claimed_length >> 8);
  p[3] = static_cast<std::uint8_t>(claimed_length);
  return p;
}

TEST(Peer, HandshakeInBothRolesThenTransportBothWays) {
  Pair p;
  p.handshake();
  EXPECT_TRUE(p.a->time_since_last_handshake(p.now).has_value());
  EXPECT_TRUE(p.b->time_since_last_handshake(p.now).has_value());
  const Bytes packet = ipv4_packet(61, 61);
  Bytes sealed = p.take(p.a->encapsulate(packet, p.out, p.now));
  EXPECT_EQ(sealed.size(), 16u + 64u + 16u);  // padded to 16
  Outcome o = p.to_b(sealed);
  ASSERT_EQ(o.kind, Outcome::Kind::TunnelIpv4);
  // The reported size is 61, not the padded 64, because it is taken from the IP header.
  EXPECT_EQ(Bytes(p.scratch.begin(), p.scratch.begin() + static_cast<std::ptrdiff_t>(o.size)), packet);
  Bytes back = p.take(p.b->encapsulate(packet, p.out, p.now));
  EXPECT_EQ(p.to_a(back).kind, Outcome::Kind::TunnelIpv4);
}

TEST(Peer, PacketsWaitForTheSessionAndFlowAfterIt) {
  Pair p;
  Bytes init = p.take(p.a->encapsulate(ipv4_packet(40, 40), p.out, p.now));
  EXPECT_EQ(init[0], MessageInitiationType);
  // The initiation just sent is still pending, so the second packet is only queued.
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(41, 41), p.out, p.now).kind, Outcome::Kind::Done);
  Bytes response = p.take(p.b->decapsulate(init, p.out, p.now));
  // The first queued packet takes the place of the confirming keepalive, and b accepts it as the
  // confirmation.
  Bytes first = p.take(p.a->decapsulate(response, p.out, p.now));
  EXPECT_EQ(p.to_b(first).size, 40u);
  // An empty datagram asks for the next queued packet; once the queue is empty the same call
  // returns Done, which tells a caller to stop.
  Bytes second = p.take(p.a->decapsulate(Bytes(), p.out, p.now));
  EXPECT_EQ(p.to_b(second).size, 41u);
  EXPECT_EQ(p.a->decapsulate(Bytes(), p.out, p.now).kind, Outcome::Kind::Done);
}

// Each bad datagram is dropped, and the session goes on as before.
TEST(Peer, BadDatagramsAreDroppedWithoutEffect) {
  Pair p;
  p.handshake();
  Bytes good = p.take(p.b->encapsulate(ipv4_packet(40, 40), p.out, p.now));
  Bytes seen = good;
  ASSERT_EQ(p.to_a(seen).kind, Outcome::Kind::TunnelIpv4);

  // Seals on b without delivering, and each call uses up one of b's counters. encapsulate does not
  // look inside a packet, so malformed ones can be sealed as well.
  auto sealed_by_b = [&](const Bytes& plain) { return p.take(p.b->encapsulate(plain, p.out, p.now)); };
  Bytes wrong_index = sealed_by_b(ipv4_packet(40, 40));
  // Byte 4 is the low byte of the receiver index, so 0x12345601 becomes 0x12345600, which no slot
  // of a holds.
  wrong_index[4] ^= 0x01;
  Bytes bad_mac = sealed_by_b(ipv4_packet(40, 40));
  bad_mac.back() ^= 0x80;
  Bytes reserved = sealed_by_b(ipv4_packet(40, 40));
  reserved[2] = 1;
  Bytes ipv6(40, 0);
  // Version 6 with a payload length of 0: the 40-byte header alone is a complete packet.
  ipv6[0] = 0x60;
  Bytes bad_length = sealed_by_b(ipv4_packet(40, 1000));
  Bytes bad_version = sealed_by_b(Bytes(40, 0x55));
  // Sealed with counter 6. The loop then seals counters 7 to 2106 and delivers only the last,
  // which moves the oldest acceptable counter to 2106 - 1984 = 122.
  Bytes old_counter = sealed_by_b(ipv4_packet(40, 40));
  for (int i = 0; i < 2100; ++i) {
    Bytes later = sealed_by_b(ipv4_packet(40, 40));
    if (i == 2099) {
      ASSERT_EQ(p.to_a(later).kind, Outcome::Kind::TunnelIpv4);
    }
  }
  // The handshake of a is finished, so it has no message pending that a cookie reply could answer.
  Bytes unknown_cookie =
      seal_cookie_reply(0xdeadbeef, Cookie{}, hash(as_bytes("cookie--"), p.b_public), Mac{}).value();
  Bytes bad_response(MessageResponseSize, 0);
  bad_response[0] = MessageResponseType;

  struct Case {
    const char* name;
    Bytes datagram;
    Outcome::Kind expected;
  };
  const Case cases[] = {
      {"short", Bytes{4, 0, 0}, Outcome::Kind::Error},
      {"wrong type", Bytes(64, 5), Outcome::Kind::Error},
      {"non-zero reserved bytes", reserved, Outcome::Kind::Error},
      {"short transport", Bytes{4, 0, 0, 0, 1, 2, 3, 4}, Outcome::Kind::Error},
      {"wrong receiver index", wrong_index, Outcome::Kind::Error},
      {"bad MAC", bad_mac, Outcome::Kind::Error},
      {"counter already seen", seen, Outcome::Kind::Error},
      {"counter behind the window", old_counter, Outcome::Kind::Error},
      {"cookie reply for an unknown handshake", unknown_cookie, Outcome::Kind::Error},
      {"response to no initiation", bad_response, Outcome::Kind::Error},
      {"inner packet with a bad length", bad_length, Outcome::Kind::Error},
      {"inner packet of no IP version", bad_version, Outcome::Kind::Error},
      {"inner IPv6", sealed_by_b(ipv6), Outcome::Kind::TunnelIpv6},
  };
  for (const Case& c : cases) EXPECT_EQ(p.to_a(c.datagram).kind, c.expected) << c.name;

  // The session is untouched: the next packet of each side still passes.
  EXPECT_EQ(p.to_a(sealed_by_b(ipv4_packet(40, 40))).kind, Outcome::Kind::TunnelIpv4);
  EXPECT_EQ(p.to_b(p.take(p.a->encapsulate(ipv4_packet(40, 40), p.out, p.now))).kind, Outcome::Kind::TunnelIpv4);
}

TEST(Peer, ReplayedInitiationIsRefused) {
  Pair p;
  Bytes init = p.take(p.a->format_handshake_initiation(p.out, false, p.now));
  EXPECT_EQ(p.to_b(init).kind, Outcome::Kind::WriteToNetwork);
  // The same bytes carry the same timestamp, and equal is not greater, so b refuses them.
  EXPECT_EQ(p.to_b(init).kind, Outcome::Kind::Error);
  // Forced, as the first initiation is still within its retry wait. It has a new timestamp, so the
  // altered mac1 is what gets it refused.
  Bytes tampered = p.take(p.a->format_handshake_initiation(p.out, true, p.now));
  tampered[120] ^= 1;  // mac1
  EXPECT_EQ(p.to_b(tampered).kind, Outcome::Kind::Error);
}

TEST(Peer, CookieReplyFeedsMac2OfTheNextInitiation) {
  Pair p;
  Bytes init = p.take(p.a->format_handshake_initiation(p.out, false, p.now));
  Mac mac1{};
  std::memcpy(mac1.data(), &init[116], MacSize);
  Cookie cookie{};
  cookie.fill(9);
  // The test plays the server here: it addresses the reply to the sender index in bytes 4 to 7 and
  // binds it to the mac1 at offset 116.
  Bytes reply = seal_cookie_reply(load_le32(&init[4]), cookie, hash(as_bytes("cookie--"), p.b_public), mac1).value();
  EXPECT_EQ(p.to_a(reply).kind, Outcome::Kind::Done);
  // The longest possible wait, so the retry is due whatever jitter was drawn.
  p.now += RekeyTimeout + RekeyTimeoutJitterMax;
  Bytes retry = p.take(p.a->update_timers(p.out, p.now));
  ASSERT_EQ(retry[0], MessageInitiationType);
  // mac2 is the last field and covers all bytes before it, mac1 included, with the cookie as its
  // key.
  Mac expected = mac(cookie, ByteView(retry.data(), MessageInitiationSize - MacSize));
  EXPECT_EQ(0, std::memcmp(expected.data(), &retry[132], MacSize));
}

TEST(PeerTimers, InitiationIsRetriedAfterTheRekeyTimeoutUntilTheAttemptTimeEnds) {
  Pair p;
  const TimePoint start = p.now;
  p.take(p.a->format_handshake_initiation(p.out, false, p.now));
  EXPECT_EQ(p.a->update_timers(p.out, start + RekeyTimeout - 1ms).kind, Outcome::Kind::Done);
  // Starts at 1 for the initiation sent above, before the loop.
  int initiations = 1;
  for (std::chrono::milliseconds t = 1s; t <= 100s; t += 250ms) {
    if (p.a->update_timers(p.out, start + t).kind == Outcome::Kind::WriteToNetwork) ++initiations;
  }
  // One every 5 s and a bit for 90 s, then none until the keepalive would be due.
  EXPECT_GE(initiations, 16);
  // Without jitter the retries would fall at 5, 10 and so on to 85 s, which is 17, or 18 with the
  // first; at 90 s the budget is spent. Jitter and the 250 ms steps can only lower the count,
  // hence a range.
  EXPECT_LE(initiations, 19);
}

TEST(PeerTimers, KeepalivesAndRekeys) {
  Pair p(25s);
  p.handshake();
  const TimePoint start = p.now;
  // Persistent keepalive after 25 s of silence.
  EXPECT_EQ(p.a->update_timers(p.out, start + 24s).kind, Outcome::Kind::Done);
  // The silence is measured from the keepalive that ended the handshake, the last thing a sent.
  Bytes keepalive = p.take(p.a->update_timers(p.out, start + 25s));
  EXPECT_EQ(keepalive.size(), MessageKeepaliveSize);
  // b owes a keepalive 10 s after data it has not answered.
  p.now = start + 26s;
  ASSERT_EQ(p.to_b(p.take(p.a->encapsulate(ipv4_packet(40, 40), p.out, p.now))).kind, Outcome::Kind::TunnelIpv4);
  EXPECT_EQ(p.b->update_timers(p.out, start + 35s).kind, Outcome::Kind::Done);
  // b received the data at 26 s, so its 10 s end at 36 s; one second earlier nothing was due.
  EXPECT_EQ(p.take(p.b->update_timers(p.out, start + 36s)).size(), MessageKeepaliveSize);
  // The initiator rekeys when it sends on a session 120 s old.
  p.now = start + RekeyAfterTime;
  // The ageing session still carries this packet. encapsulate only raises a flag, and the
  // initiation comes out of the next update_timers.
  EXPECT_EQ(p.take(p.a->encapsulate(ipv4_packet(40, 40), p.out, p.now))[0], MessageTransportType);
  EXPECT_EQ(p.take(p.a->update_timers(p.out, p.now))[0], MessageInitiationType);
}

TEST(PeerTimers, SessionIsRejectedAfterItsTime) {
  Pair p;
  p.handshake();
  // Exactly the limit is already too old, as the age must be below it.
  p.now += RejectAfterTime;
  EXPECT_FALSE(p.a->has_current_session(p.now));
  // Data now waits for a new handshake instead of using the old keys.
  EXPECT_EQ(p.take(p.a->encapsulate(ipv4_packet(40, 40), p.out, p.now))[0], MessageInitiationType);
  EXPECT_EQ(p.a->queued_packets(), 1u);
  // The time of the last handshake outlives the session: it is cleared only when update_timers
  // erases keys left unrenewed for long.
  EXPECT_TRUE(p.a->time_since_last_handshake(p.now).has_value());
}

TEST(PeerTimers, UnansweredDataStartsAHandshake) {
  Pair p;
  p.handshake();
  const TimePoint start = p.now;
  // The packet is not handed to b, so no answer can come. The limit is the keepalive timeout plus
  // the rekey timeout, 10 + 5 = 15 s.
  p.take(p.a->encapsulate(ipv4_packet(40, 40), p.out, start));
  EXPECT_EQ(p.a->update_timers(p.out, start + 14s).kind, Outcome::Kind::Done);
  EXPECT_EQ(p.take(p.a->update_timers(p.out, start + 15s))[0], MessageInitiationType);
}

}  // namespace
}  // namespace vor::wireguard
