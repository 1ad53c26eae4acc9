// One WireGuard peer as a client runs it: the handshake in both roles, the
// key slots (previous, current, next), transport with counters and a replay
// window, cookie replies, packets queued while a handshake runs, and every
// timer as a named event. It does no I/O and reads no clock: every call is
// given the time, and answers with what to do.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "base/base.h"
#include "crypto/aead.h"
#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/cookie.h"
#include "tunnel/wireguard/noise.h"
#include "tunnel/wireguard/replay.h"

namespace vor::wireguard {

using TimePoint = Clock::time_point;

struct Outcome {
  enum class Kind { Done, Error, WriteToNetwork, TunnelIpv4, TunnelIpv6 };
  Kind kind = Kind::Done;
  std::size_t size = 0;  // bytes of the output buffer that hold the datagram or packet

  static Outcome done() { return {}; }
  static Outcome error() { return {Kind::Error, 0}; }
  static Outcome write(std::size_t n) { return {Kind::WriteToNetwork, n}; }
};

struct PeerConfig {
  Key private_key{};
  Key peer_public_key{};
  Key preshared_key{};
  std::optional<Duration> persistent_keepalive;
  std::uint32_t index = 0;  // 24 bits; the low byte of each session index counts handshakes
  std::size_t mtu = 1380;   // padding never goes past it
};

class Peer {
 public:
  static Result<std::unique_ptr<Peer>> create(const PeerConfig& config);

  // Every output buffer must hold the largest datagram: 65536 bytes will do,
  // and is apart from the input.
  // A new initiation unless one is pending and not yet due for a retry (or `force`).
  Outcome format_handshake_initiation(std::span<std::uint8_t> out, bool force, TimePoint now);
  // A datagram from the peer; an empty one flushes packets queued for a new session.
  Outcome decapsulate(ByteView datagram, std::span<std::uint8_t> out, TimePoint now);
  // An IP packet into the tunnel (queued, with a handshake started, when there is no session).
  Outcome encapsulate(ByteView packet, std::span<std::uint8_t> out, TimePoint now);
  // Retransmissions, rekeys, keepalives and expiry; at most one datagram per call.
  Outcome update_timers(std::span<std::uint8_t> out, TimePoint now);
  // Time since the newest session was made; none before the first one.
  std::optional<Duration> time_since_last_handshake(TimePoint now) const;

  bool has_current_session(TimePoint now) const;
  std::size_t queued_packets() const { return queued_.size(); }

 private:
  struct Keypair {
    Keypair(crypto::ChaCha20Poly1305Key send_key, crypto::ChaCha20Poly1305Key receive_key)
        : send(std::move(send_key)), receive(std::move(receive_key)) {}
    // The session's two keys, each in a cipher context of its own.
    crypto::ChaCha20Poly1305Key send;
    crypto::ChaCha20Poly1305Key receive;
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
    std::uint64_t send_counter = 0;
    ReplayWindow replay;
    TimePoint created;
    bool initiator = false;
    bool rekey_on_receive_done = false;
  };

  Peer(const PeerConfig& config, LocalIdentity local, RemoteIdentity remote);
  static std::unique_ptr<Keypair> make_keypair(const SessionKeys& keys);

  std::uint32_t next_local_index();
  bool usable_for_sending(const Keypair* keypair, TimePoint now) const;
  Keypair* keypair_for_index(std::uint32_t index);
  bool may_send_initiation(TimePoint now) const;
  Outcome send_initiation(std::span<std::uint8_t> out, TimePoint now);
  Outcome seal_transport(Keypair& keypair, ByteView packet, std::span<std::uint8_t> out, TimePoint now);
  Outcome send_queued_or_keepalive(std::span<std::uint8_t> out, TimePoint now);
  void start_handshake_series(TimePoint now);
  void erase_all_keys();

  Outcome consume_initiation(ByteView datagram, std::span<std::uint8_t> out, TimePoint now);
  Outcome consume_response(ByteView datagram, std::span<std::uint8_t> out, TimePoint now);
  Outcome consume_cookie_reply(ByteView datagram, TimePoint now);
  Outcome consume_transport(ByteView datagram, std::span<std::uint8_t> out, TimePoint now);

  // Named timer events.
  void timers_handshake_initiated(TimePoint now);
  void timers_session_derived(TimePoint now);
  void timers_any_packet_sent(TimePoint now);
  void timers_data_sent(TimePoint now);
  void timers_any_authenticated_packet_received(TimePoint now);
  void timers_data_received(TimePoint now);

  PeerConfig config_;
  LocalIdentity local_;
  RemoteIdentity remote_;
  std::uint8_t session_counter_ = 0;

  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> next_;  // made as responder, waiting for the peer's first packet

  std::optional<InitiatorHandshake> initiation_;
  std::optional<TimePoint> last_initiation_sent_;
  std::optional<TimePoint> handshake_series_started_;
  Duration retransmit_wait_ = RekeyTimeout;
  bool handshake_wanted_ = false;

  std::optional<Mac> last_mac1_sent_;
  std::uint32_t last_mac1_index_ = 0;
  std::optional<Cookie> cookie_;
  TimePoint cookie_received_;
  Timestamp greatest_timestamp_{};

  std::optional<TimePoint> last_session_derived_;
  std::optional<TimePoint> last_sent_;
  std::optional<TimePoint> data_received_unanswered_since_;  // we owe a keepalive
  std::optional<TimePoint> data_sent_unanswered_since_;      // the peer owes us an answer
  TimePoint created_;
  bool created_set_ = false;

  std::deque<Bytes> queued_;
};

}  // namespace vor::wireguard
