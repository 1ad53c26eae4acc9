// The handshake: Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and BLAKE2s,
// with the protocol's construction and identifier. Both roles: we initiate,
// and the peer may start a handshake of its own (a rekey) that we answer.
//
// The message functions fill everything but mac1 and mac2 (cookie.h adds them).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/base.h"
#include "tunnel/wireguard/constants.h"

namespace vor::wireguard {

using Key = std::array<std::uint8_t, KeySize>;
using Mac = std::array<std::uint8_t, MacSize>;
using Timestamp = std::array<std::uint8_t, TimestampSize>;

// 32 bytes that are wiped when released.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key& key) : bytes(key) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_wipe(bytes.data(), bytes.size()); }
};

Key hash(ByteView data);
Key hash(ByteView a, ByteView b);
Mac mac(ByteView key, ByteView data);

// TAI64N: big-endian seconds since 1970 plus 2^62, then nanoseconds.
Timestamp tai64n(std::uint64_t unix_seconds, std::uint32_t nanoseconds);

// Our own static key pair and the values derived from it.
struct LocalIdentity {
  SecretKey private_key;
  Key public_key{};
  Key mac1_key{};    // checks mac1 of messages sent to us
  Key cookie_key{};  // would open cookies sent by us (unused by a client)

  static Result<LocalIdentity> from_private(const Key& private_key);
};

// The peer's static key, the preshared key and the values derived from them.
struct RemoteIdentity {
  Key public_key{};
  Key mac1_key{};    // mac1 of messages we send
  Key cookie_key{};  // opens cookie replies the peer sends us
  SecretKey preshared_key;

  static RemoteIdentity from_public(const Key& public_key, const Key& preshared_key);
};

// Keys of a finished handshake.
struct SessionKeys {
  SecretKey send;
  SecretKey receive;
  std::uint32_t remote_index = 0;
};

// What the initiator keeps between its initiation and the response.
struct InitiatorHandshake {
  std::uint32_t local_index = 0;
  SecretKey ephemeral_private;
  SecretKey chaining_key;
  Key hash{};
};

Result<InitiatorHandshake> write_initiation(const LocalIdentity& local, const RemoteIdentity& remote,
                                            std::uint32_t local_index, const Timestamp& timestamp,
                                            std::span<std::uint8_t, MessageInitiationSize> out);
// The response to our initiation (its receiver index is checked by the caller).
Result<SessionKeys> read_response(const InitiatorHandshake& handshake, const LocalIdentity& local,
                                  const RemoteIdentity& remote, std::span<const std::uint8_t, MessageResponseSize> in);

// An initiation from the peer, read up to the point where we answer it.
struct ResponderHandshake {
  std::uint32_t remote_index = 0;
  Key remote_ephemeral{};
  SecretKey chaining_key;
  Key hash{};
  Timestamp timestamp{};
};

// Fails unless the initiation is from `remote`'s static key.
Result<ResponderHandshake> read_initiation(const LocalIdentity& local, const RemoteIdentity& remote,
                                           std::span<const std::uint8_t, MessageInitiationSize> in);
Result<SessionKeys> write_response(const ResponderHandshake& handshake, const RemoteIdentity& remote,
                                   std::uint32_t local_index, std::span<std::uint8_t, MessageResponseSize> out);

}  // namespace vor::wireguard
