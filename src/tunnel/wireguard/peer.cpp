/*
 * Drives one WireGuard peer as a state machine whose calls each return an Outcome and put at most
 * one datagram or packet in the caller's buffer. As initiator, send_initiation fills initiation_,
 * and consume_response turns it into current_. As responder, consume_initiation puts the new keys
 * in next_, and consume_transport promotes them to current_ when the first packet opens with them.
 * Packets without a usable session wait in queued_ and leave one per call. Sending and receiving
 * only record times and raise handshake_wanted_; update_timers acts on them, so it has to be
 * called regularly.
 */
#include "tunnel/wireguard/peer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vor::wireguard {
namespace {

std::uint32_t random_u32() {
  // Only jitter: a failed draw just means no jitter this time.
  std::uint32_t v = 0;
  (void)fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

// The modulus is one more than the maximum, so the jitter runs from 0 up to and including
// RekeyTimeoutJitterMax. The result is at least RekeyTimeout, so a retransmission keeps the same
// minimum gap that may_send_initiation asks for elsewhere.
Duration jittered_rekey_timeout() {
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(RekeyTimeoutJitterMax).count();
  return RekeyTimeout + std::chrono::milliseconds(random_u32() % static_cast<std::uint32_t>(max_ms + 1));
}

// A timestamp that only grows, even when the wall clock steps back.
Timestamp next_timestamp() {
  // Shared by all Peer objects in the process, so timestamps grow across peers too, not just
  // within one.
  static std::uint64_t last_ns = 0;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Strictly greater, not just equal: consume_initiation refuses a timestamp that does not exceed
  // the last one. If the last value was 1000 and the clock now reads 900, this gives 1001.
  ns = std::max(ns, last_ns + 1);
  last_ns = ns;
  return tai64n(ns / 1000000000u, static_cast<std::uint32_t>(ns % 1000000000u));
}

// Four zero bytes, then the counter in little-endian order: counter 1 becomes 00 00 00 00 01 00 00
// 00 00 00 00 00. Sender and receiver both build the nonce here, so the counter in the header is
// enough to open a packet.
void nonce_for(std::uint64_t counter, std::uint8_t (&nonce)[12]) {
  std::memset(nonce, 0, 4);
  store_le64(nonce + 4, counter);
}

// The IP version and length a decrypted packet claims; none when it is malformed.
Outcome classify_inner_packet(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return Outcome::error();
  const unsigned version = plain[0] >> 4;
  if (version == 4) {
    if (plain.size() < 20) return Outcome::error();
    // The low four bits count 32-bit words, so a first byte of 0x45 means 5 * 4 = 20 bytes, the
    // smallest legal header.
    const std::size_t header = (plain[0] & 0x0f) * 4u;
    const std::size_t total = std::size_t{plain[2]} << 8 | plain[3];
    // The total may be smaller than the plaintext because of padding: a 61-byte packet arrives as
    // 64 bytes and is reported as 61. A total beyond the plaintext would make the caller read
    // bytes that were not received.
    if (header < 20 || total < header || total > plain.size()) return Outcome::error();
    return {Outcome::Kind::TunnelIpv4, total};
  }
  if (version == 6) {
    if (plain.size() < 40) return Outcome::error();
    // The IPv6 length field leaves out the fixed 40-byte header, so it is added here; a field of 0
    // gives a packet of 40 bytes.
    const std::size_t total = 40 + (std::size_t{plain[4]} << 8 | plain[5]);
    if (total > plain.size()) return Outcome::error();
    return {Outcome::Kind::TunnelIpv6, total};
  }
  return Outcome::error();
}

}  // namespace

Result<std::unique_ptr<Peer>> Peer::create(const PeerConfig& config) {
  // sodium_init returns 1 when the library is already running, so only a negative value is a
  // failure and creating several peers works.
  if (sodium_init() < 0) return fail("libsodium could not start");
  auto local = LocalIdentity::from_private(config.private_key);
  if (!local) return fail(std::move(local.error()));
  RemoteIdentity remote = RemoteIdentity::from_public(config.peer_public_key, config.preshared_key);
  return std::unique_ptr<Peer>(new Peer(config, std::move(*local), std::move(remote)));
}

Peer::Peer(const PeerConfig& config, LocalIdentity local, RemoteIdentity remote)
    : config_(config), local_(std::move(local)), remote_(std::move(remote)) {
  // The identities were derived in create before this runs, so the copies in config_ are no longer
  // needed. Later code must take keys from local_ and remote_; the caller's own config is left as
  // it was.
  secure_wipe(config_.private_key.data(), config_.private_key.size());
  secure_wipe(config_.preshared_key.data(), config_.preshared_key.size());
}

std::uint32_t Peer::next_local_index() {
  for (;;) {
    // The peer's 24-bit index fills the upper bytes and the counter the lowest: index 0x123456
    // gives 0x12345601 for the first handshake. The counter wraps after 255, so an index may come
    // round again while an old session still holds it. The loop skips those and must end, since
    // three slots cannot occupy 256 values.
    std::uint32_t index = (config_.index << 8) | ++session_counter_;
    bool in_use = false;
    for (const Keypair* k : {previous_.get(), current_.get(), next_.get()}) {
      if (k != nullptr && k->local_index == index) in_use = true;
    }
    if (!in_use) return index;
  }
}

// Accepts null, so callers can pass a slot without checking it first. Both limits are strict: a
// session exactly RejectAfterTime old is already refused.
bool Peer::usable_for_sending(const Keypair* keypair, TimePoint now) const {
  return keypair != nullptr && now - keypair->created < RejectAfterTime && keypair->send_counter < RejectAfterMessages;
}

bool Peer::has_current_session(TimePoint now) const { return usable_for_sending(current_.get(), now); }

Peer::Keypair* Peer::keypair_for_index(std::uint32_t index) {
  // All three slots count: the peer may still have packets under way on the previous keys, and its
  // first packet on new keys names the one in next_.
  for (Keypair* k : {current_.get(), previous_.get(), next_.get()}) {
    if (k != nullptr && k->local_index == index) return k;
  }
  return nullptr;
}

// Limits how often a fresh handshake may begin, even when initiation_ is already gone.
// Retransmissions go by retransmit_wait_ instead, and a forced initiation skips both.
bool Peer::may_send_initiation(TimePoint now) const {
  return !last_initiation_sent_ || now - *last_initiation_sent_ >= RekeyTimeout;
}

void Peer::start_handshake_series(TimePoint now) {
  // The start is kept if a series is already running; otherwise each retry would push back the end
  // of the attempt budget that update_timers measures from it.
  if (!handshake_series_started_) handshake_series_started_ = now;
  handshake_wanted_ = true;
}

// Queued packets go as well, since the handshake they waited for is dropped. greatest_timestamp_
// stays, so initiations seen before the erasure are still refused.
void Peer::erase_all_keys() {
  previous_.reset();
  current_.reset();
  next_.reset();
  initiation_.reset();
  handshake_wanted_ = false;
  handshake_series_started_.reset();
  queued_.clear();
}

// ---- timer events ----

void Peer::timers_handshake_initiated(TimePoint now) {
  last_initiation_sent_ = now;
  retransmit_wait_ = jittered_rekey_timeout();
  // The request is now met; from here on a lost initiation is repeated because initiation_ is set,
  // not because of this flag.
  handshake_wanted_ = false;
  timers_any_packet_sent(now);
}

// Runs when the initiator reads a response, but for the responder only when the first transport
// packet confirms the keys, so time_since_last_handshake counts from that moment there.
void Peer::timers_session_derived(TimePoint now) {
  last_session_derived_ = now;
  handshake_series_started_.reset();
  handshake_wanted_ = false;
}

void Peer::timers_any_packet_sent(TimePoint now) {
  last_sent_ = now;
  // Whatever we send tells the peer we are alive, so the keepalive owed for its data is no longer
  // needed.
  data_received_unanswered_since_.reset();
}

void Peer::timers_data_sent(TimePoint now) {
  // Only the first unanswered packet sets the time. If later ones moved it, a steady stream into a
  // dead session would never look unanswered.
  if (!data_sent_unanswered_since_) data_sent_unanswered_since_ = now;
  // New data renews the budget of a handshake series that is running.
  if (handshake_series_started_) handshake_series_started_ = now;
}

void Peer::timers_any_authenticated_packet_received(TimePoint) { data_sent_unanswered_since_.reset(); }

void Peer::timers_data_received(TimePoint now) {
  if (!data_received_unanswered_since_) data_received_unanswered_since_ = now;
}

// ---- sending ----

Outcome Peer::send_initiation(std::span<std::uint8_t> out, TimePoint now) {
  // The fixed-size span does not check the buffer, so the caller has to supply at least
  // MessageInitiationSize bytes.
  std::span<std::uint8_t, MessageInitiationSize> message(out.data(), MessageInitiationSize);
  std::uint32_t index = next_local_index();
  auto handshake = write_initiation(local_, remote_, index, next_timestamp(), message);
  if (!handshake) return Outcome::error();
  // Replaces any initiation still pending. Its index and ephemeral key are gone, so a late
  // response to the earlier one no longer matches.
  initiation_ = std::move(*handshake);
  bool cookie_fresh = cookie_ && now - cookie_received_ < CookieRefreshTime;
  // The mac1 is kept with its index because opening a cookie reply needs the mac1 of the message
  // it answers. A cookie past CookieRefreshTime is left out.
  last_mac1_sent_ = write_macs(message, remote_.mac1_key, cookie_fresh ? cookie_ : std::nullopt);
  last_mac1_index_ = index;
  timers_handshake_initiated(now);
  return Outcome::write(MessageInitiationSize);
}

Outcome Peer::format_handshake_initiation(std::span<std::uint8_t> out, bool force, TimePoint now) {
  if (!force && initiation_ && last_initiation_sent_ && now - *last_initiation_sent_ < retransmit_wait_) {
    return Outcome::done();
  }
  start_handshake_series(now);
  return send_initiation(out, now);
}

std::unique_ptr<Peer::Keypair> Peer::make_keypair(const SessionKeys& keys) {
  using Use = crypto::ChaCha20Poly1305Key::Use;
  auto send = crypto::ChaCha20Poly1305Key::create(ByteView(keys.send.bytes), Use::Seal);
  auto receive = crypto::ChaCha20Poly1305Key::create(ByteView(keys.receive.bytes), Use::Open);
  // Null when either cipher context fails. On success the caller still has to set the indices, the
  // creation time and the role.
  if (!send || !receive) return nullptr;
  return std::make_unique<Keypair>(std::move(*send), std::move(*receive));
}

Outcome Peer::seal_transport(Keypair& keypair, ByteView packet, std::span<std::uint8_t> out, TimePoint now) {
  std::size_t padded = packet.size();
  if (padded % PaddingMultiple != 0) {
    // Rounds up to the multiple, but not past the MTU, and the outer max keeps a packet already
    // above the MTU whole. With a multiple of 16 and an MTU of 1380, 61 becomes 64, 1379 becomes
    // 1380 and 1390 stays 1390.
    padded = std::max(packet.size(), std::min(padded + PaddingMultiple - padded % PaddingMultiple, config_.mtu));
  }
  const std::size_t total = MessageTransportHeaderSize + padded + AeadTagSize;
  if (total > out.size()) return Outcome::error();
  // Taken before sealing, so a failed seal uses up the number instead of leaving it for another
  // packet: one key must not see a nonce twice.
  const std::uint64_t counter = keypair.send_counter++;
  std::uint8_t* header = out.data();
  std::memset(header, 0, MessageTransportHeaderSize);
  header[0] = MessageTransportType;
  store_le32(header + 4, keypair.remote_index);
  store_le64(header + 8, counter);
  std::uint8_t* body = header + MessageTransportHeaderSize;
  ByteView plaintext = packet;
  if (padded != packet.size()) {  // never empty: sealed with its padding, in place
    std::memmove(body, packet.data(), packet.size());
    std::memset(body + packet.size(), 0, padded - packet.size());
    plaintext = ByteView(body, padded);
  }
  std::uint8_t nonce[12];
  nonce_for(counter, nonce);
  if (!keypair.send.seal(ByteView(nonce), plaintext, std::span(body, padded),
                         std::span<std::uint8_t, AeadTagSize>(body + padded, AeadTagSize))) {
    return Outcome::error();
  }
  timers_any_packet_sent(now);
  // An empty packet is a keepalive and expects no answer, so it does not start the unanswered-data
  // timer. By age only the initiator asks for new keys, which keeps both sides from starting at
  // once; the message limit applies to either side.
  if (!packet.empty()) {
    timers_data_sent(now);
    if ((keypair.initiator && now - keypair.created >= RekeyAfterTime) || keypair.send_counter >= RekeyAfterMessages) {
      handshake_wanted_ = true;
    }
  }
  return Outcome::write(total);
}

// Callers make sure current_ is usable first. The packet leaves the queue before it is sealed, so
// it is lost if sealing fails.
Outcome Peer::send_queued_or_keepalive(std::span<std::uint8_t> out, TimePoint now) {
  if (!queued_.empty()) {
    Bytes packet = std::move(queued_.front());
    queued_.pop_front();
    return seal_transport(*current_, packet, out, now);
  }
  return seal_transport(*current_, ByteView(), out, now);
}

Outcome Peer::encapsulate(ByteView packet, std::span<std::uint8_t> out, TimePoint now) {
  if (packet.empty()) return Outcome::done();
  if (usable_for_sending(current_.get(), now)) {
    if (queued_.empty()) return seal_transport(*current_, packet, out, now);
    // Older packets go first: this one joins the end and the front one is sent, so order is kept
    // and the queue stays the same length.
    queued_.emplace_back(packet.begin(), packet.end());
    return send_queued_or_keepalive(out, now);
  }
  // A full queue gives up its oldest packet to make room for the newest.
  if (queued_.size() >= MaxQueuedPackets) queued_.pop_front();
  queued_.emplace_back(packet.begin(), packet.end());
  timers_data_sent(now);
  start_handshake_series(now);
  if (initiation_ && last_initiation_sent_ && now - *last_initiation_sent_ < retransmit_wait_) return Outcome::done();
  // The wish stays recorded in handshake_wanted_, so update_timers sends the initiation once
  // RekeyTimeout has passed.
  if (!may_send_initiation(now)) return Outcome::done();
  return send_initiation(out, now);
}

Outcome Peer::update_timers(std::span<std::uint8_t> out, TimePoint now) {
  if (!created_set_) {
    // The constructor is given no time, so the first call sets the starting point for the
    // persistent keepalive of a peer that has sent nothing.
    created_ = now;
    created_set_ = true;
  }
  // Keys nobody renewed for long are erased, with any handshake state.
  if (last_session_derived_ && now - *last_session_derived_ >= ZeroKeysAfter &&
      (current_ || previous_ || next_ || initiation_)) {
    erase_all_keys();
    // Cleared so the erasure happens once; time_since_last_handshake then returns none until a new
    // session is made.
    last_session_derived_.reset();
  }
  for (auto* slot : {&previous_, &current_, &next_}) {
    if (*slot && now - (*slot)->created >= RejectAfterTime) slot->reset();
  }

  // Handshake retransmission, within the attempt budget.
  if (initiation_ && last_initiation_sent_ && now - *last_initiation_sent_ >= retransmit_wait_) {
    // Past the budget, the handshake and the packets waiting for it are given up. Before that, a
    // retry is a whole new initiation with its own index and timestamp, as the peer would refuse a
    // repeated one.
    if (handshake_series_started_ && now - *handshake_series_started_ >= RekeyAttemptTime) {
      initiation_.reset();
      handshake_series_started_.reset();
      handshake_wanted_ = false;
      queued_.clear();
    } else {
      return send_initiation(out, now);
    }
  }
  // Data sent without any answer: the session is probably gone on the other side.
  if (data_sent_unanswered_since_ && now - *data_sent_unanswered_since_ >= KeepaliveTimeout + RekeyTimeout) {
    // Reset so one silent spell asks for one handshake; the next data sent starts the timer again.
    data_sent_unanswered_since_.reset();
    start_handshake_series(now);
  }
  if (handshake_wanted_ && !initiation_ && may_send_initiation(now)) {
    // seal_transport and consume_transport raise the flag without a start time, so the attempt
    // budget begins here.
    start_handshake_series(now);
    return send_initiation(out, now);
  }
  if (usable_for_sending(current_.get(), now)) {
    if (!queued_.empty()) return send_queued_or_keepalive(out, now);
    if (data_received_unanswered_since_ && now - *data_received_unanswered_since_ >= KeepaliveTimeout) {
      return seal_transport(*current_, ByteView(), out, now);
    }
  }
  if (config_.persistent_keepalive) {
    // Any datagram sent counts, handshake messages included. With no usable session the keepalive
    // interval starts a handshake instead.
    const TimePoint since = last_sent_.value_or(created_);
    if (now - since >= *config_.persistent_keepalive) {
      if (usable_for_sending(current_.get(), now)) return seal_transport(*current_, ByteView(), out, now);
      if (!initiation_ && may_send_initiation(now)) {
        start_handshake_series(now);
        return send_initiation(out, now);
      }
    }
  }
  return Outcome::done();
}

std::optional<Duration> Peer::time_since_last_handshake(TimePoint now) const {
  if (!last_session_derived_) return std::nullopt;
  return now - *last_session_derived_;
}

// ---- receiving ----

Outcome Peer::decapsulate(ByteView datagram, std::span<std::uint8_t> out, TimePoint now) {
  if (datagram.empty()) {
    if (!queued_.empty() && usable_for_sending(current_.get(), now)) return send_queued_or_keepalive(out, now);
    return Outcome::done();
  }
  // The size test comes first so the three reserved bytes can be read.
  if (datagram.size() < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return Outcome::error();
  switch (datagram[0]) {
    case MessageInitiationType: return consume_initiation(datagram, out, now);
    case MessageResponseType: return consume_response(datagram, out, now);
    case MessageCookieReplyType: return consume_cookie_reply(datagram, now);
    case MessageTransportType: return consume_transport(datagram, out, now);
    default: return Outcome::error();
  }
}

Outcome Peer::consume_initiation(ByteView datagram, std::span<std::uint8_t> out, TimePoint now) {
  // Length and mac1 are cheap to check and come before the costly Curve25519 work in
  // read_initiation.
  if (datagram.size() != MessageInitiationSize || !mac1_valid(datagram, local_.mac1_key)) return Outcome::error();
  auto handshake = read_initiation(local_, remote_, std::span<const std::uint8_t, MessageInitiationSize>(datagram.data(),
                                                                                                          MessageInitiationSize));
  if (!handshake) return Outcome::error();
  // A replayed initiation carries a timestamp we have seen.
  if (std::memcmp(handshake->timestamp.data(), greatest_timestamp_.data(), TimestampSize) <= 0) return Outcome::error();
  // Timestamps are big-endian, so the byte comparison above follows time order. The value is
  // stored only after read_initiation has tied the message to the peer's static key, so a stranger
  // cannot push it forward.
  greatest_timestamp_ = handshake->timestamp;

  std::uint32_t index = next_local_index();
  std::span<std::uint8_t, MessageResponseSize> message(out.data(), MessageResponseSize);
  auto keys = write_response(*handshake, remote_, index, message);
  if (!keys) return Outcome::error();
  auto keypair = make_keypair(*keys);
  if (!keypair) return Outcome::error();
  keypair->local_index = index;
  keypair->remote_index = keys->remote_index;
  keypair->created = now;
  keypair->initiator = false;
  // current_ stays in use for sending until the peer proves it has the new keys. An earlier
  // unconfirmed pair in this slot is replaced.
  next_ = std::move(keypair);
  bool cookie_fresh = cookie_ && now - cookie_received_ < CookieRefreshTime;
  last_mac1_sent_ = write_macs(message, remote_.mac1_key, cookie_fresh ? cookie_ : std::nullopt);
  last_mac1_index_ = index;
  timers_any_packet_sent(now);
  return Outcome::write(MessageResponseSize);
}

Outcome Peer::consume_response(ByteView datagram, std::span<std::uint8_t> out, TimePoint now) {
  if (datagram.size() != MessageResponseSize || !mac1_valid(datagram, local_.mac1_key)) return Outcome::error();
  // The receiver index sits after the type and the sender index, 4 bytes each. A mismatch or a
  // failed read leaves initiation_ in place, so the genuine response can still arrive.
  if (!initiation_ || load_le32(&datagram[8]) != initiation_->local_index) return Outcome::error();
  auto keys = read_response(*initiation_, local_, remote_,
                            std::span<const std::uint8_t, MessageResponseSize>(datagram.data(), MessageResponseSize));
  if (!keys) return Outcome::error();
  auto keypair = make_keypair(*keys);
  if (!keypair) return Outcome::error();
  keypair->local_index = initiation_->local_index;
  keypair->remote_index = keys->remote_index;
  keypair->created = now;
  keypair->initiator = true;
  initiation_.reset();
  // The old session moves to previous_ before current_ is overwritten, so packets the peer sealed
  // with it can still be opened.
  previous_ = std::move(current_);
  current_ = std::move(keypair);
  next_.reset();
  timers_session_derived(now);
  timers_any_authenticated_packet_received(now);
  // The responder may send only once it has heard from us on the new keys.
  return send_queued_or_keepalive(out, now);
}

Outcome Peer::consume_cookie_reply(ByteView datagram, TimePoint now) {
  if (datagram.size() != MessageCookieReplySize || !last_mac1_sent_) return Outcome::error();
  const std::uint32_t receiver = load_le32(&datagram[4]);
  const bool pending = (initiation_ && initiation_->local_index == receiver) ||
                       (next_ && next_->local_index == receiver);
  // Only the latest mac1 is stored, so a reply to an older message could not be opened even if
  // that handshake is still pending.
  if (!pending || receiver != last_mac1_index_) return Outcome::error();
  auto cookie = open_cookie_reply(std::span<const std::uint8_t, MessageCookieReplySize>(datagram.data(),
                                                                                       MessageCookieReplySize),
                                  remote_.cookie_key, *last_mac1_sent_);
  if (!cookie) return Outcome::error();
  cookie_ = *cookie;
  cookie_received_ = now;
  // No resend now: the next retransmission carries the cookie in mac2.
  return Outcome::done();
}

Outcome Peer::consume_transport(ByteView datagram, std::span<std::uint8_t> out, TimePoint now) {
  if (datagram.size() < MessageTransportMinSize || datagram.size() > out.size()) return Outcome::error();
  Keypair* keypair = keypair_for_index(load_le32(&datagram[4]));
  if (keypair == nullptr || now - keypair->created >= RejectAfterTime) return Outcome::error();
  const std::uint64_t counter = load_le64(&datagram[8]);
  // A cheap early refusal that leaves the window unchanged. The counter is recorded by accept only
  // after the tag has been verified; otherwise a forged high counter could shut out genuine
  // packets.
  if (!keypair->replay.may_accept(counter)) return Outcome::error();

  const std::size_t sealed = datagram.size() - MessageTransportHeaderSize;
  // A datagram of 96 bytes has a 16-byte header and a 16-byte tag, which leaves 64 bytes of padded
  // plaintext.
  const std::size_t plain = sealed - AeadTagSize;
  std::uint8_t nonce[12];
  nonce_for(counter, nonce);
  if (!keypair->receive.open(ByteView(nonce), datagram.subspan(MessageTransportHeaderSize, plain), out.first(plain),
                             datagram.subspan(MessageTransportHeaderSize + plain, AeadTagSize))) {
    return Outcome::error();
  }
  if (!keypair->replay.accept(counter)) return Outcome::error();

  if (keypair == next_.get()) {
    // The peer's first packet on the keys we answered with confirms them.
    previous_ = std::move(current_);
    // Moving the pointer does not move the Keypair, so keypair stays valid for the lines below.
    current_ = std::move(next_);
    timers_session_derived(now);
  }
  timers_any_authenticated_packet_received(now);
  if (keypair->initiator && !keypair->rekey_on_receive_done && now - keypair->created >= RekeyAfterTimeReceiving) {
    // Once per session: further packets on these ageing keys do not ask for another handshake.
    // This covers an initiator that mostly receives and so would not rekey through seal_transport.
    keypair->rekey_on_receive_done = true;
    handshake_wanted_ = true;
  }
  if (plain == 0) return Outcome::done();  // keepalive
  Outcome inner = classify_inner_packet(std::span<const std::uint8_t>(out.data(), plain));
  // A malformed inner packet earns no keepalive, though its counter is already used up.
  if (inner.kind != Outcome::Kind::Error) timers_data_received(now);
  return inner;
}

}  // namespace vor::wireguard
