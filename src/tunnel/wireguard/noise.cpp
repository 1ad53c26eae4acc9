/*
 * Runs both roles of the WireGuard handshake and derives the session keys. The initiator calls
 * write_initiation, keeps the returned state and passes it to read_response; the responder calls
 * read_initiation, then write_response. Both sides feed the same values in the same order into a
 * chaining key, from which keys are derived, and a running hash, which each sealed field
 * authenticates. Any difference in order or content makes the next open fail. The MAC fields at
 * the end of the messages are left zero here.
 */
#include "tunnel/wireguard/noise.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"

namespace vor::wireguard {
namespace {

// These strings are hashed into the starting state and the derived keys, so both peers need them
// byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Shorter input is padded with zeros and longer input is cut to 32 bytes.
Key to_key(ByteView bytes) {
  Key key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

struct InitialState {
  Key chaining;
  Key hash;
};

const InitialState& initial_state() {
  // Computed on the first call and then shared; initialization of a function-local static is
  // thread-safe.
  static const InitialState state = [] {
    InitialState s;
    s.chaining = hash(as_bytes(kConstruction));
    s.hash = hash(s.chaining, as_bytes(kIdentifier));
    return s;
  }();
  return state;
}

Key hmac(ByteView key, ByteView data) {
  Bytes out = crypto::hmac_blake2s(key, data);
  Key k = to_key(out);
  secure_wipe(out);
  return k;
}

// KDF_n: HKDF over HMAC-BLAKE2s; writes n outputs.
void kdf(const Key& chaining, ByteView input, std::span<Key> outputs) {
  SecretKey t0(hmac(chaining, input));
  Key previous{};
  std::array<std::uint8_t, KeySize + 1> block{};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::size_t length = 0;
    // The first round authenticates the single byte 1; later rounds use the previous 32-byte
    // output followed by the counter, 33 bytes in all.
    if (i > 0) {
      std::copy(previous.begin(), previous.end(), block.begin());
      length = KeySize;
    }
    block[length] = static_cast<std::uint8_t>(i + 1);
    previous = hmac(t0.bytes, ByteView(block.data(), length + 1));
    outputs[i] = previous;
  }
  secure_wipe(previous.data(), previous.size());
  secure_wipe(block.data(), block.size());
}

void kdf1(SecretKey& chaining, ByteView input) {
  std::array<Key, 1> out;
  kdf(chaining.bytes, input, out);
  chaining.bytes = out[0];
  secure_wipe(out.data(), sizeof out);
}

void kdf2(SecretKey& chaining, SecretKey& key, ByteView input) {
  std::array<Key, 2> out;
  kdf(chaining.bytes, input, out);
  chaining.bytes = out[0];
  key.bytes = out[1];
  secure_wipe(out.data(), sizeof out);
}

Result<SecretKey> dh(const Key& private_key, const Key& public_key) {
  auto shared = crypto::x25519(private_key, public_key);
  if (!shared) return fail(std::move(shared.error()));
  return SecretKey(to_key(shared->view()));
}

void mix_hash(Key& h, ByteView data) { h = hash(h, data); }

// A constant nonce works because kdf2 or mix_preshared derives a new key before each seal, so no
// key seals twice.
std::array<std::uint8_t, 12> zero_nonce() { return {}; }

// The running hash is the associated data, which ties the sealed field to everything mixed in
// before it.
Result<Bytes> seal(const SecretKey& key, const Key& h, ByteView plaintext) {
  return crypto::chacha20poly1305_seal(key.bytes, zero_nonce(), h, plaintext);
}
Result<Bytes> open(const SecretKey& key, const Key& h, ByteView sealed) {
  return crypto::chacha20poly1305_open(key.bytes, zero_nonce(), h, sealed);
}

SessionKeys split(const SecretKey& chaining, bool initiator, std::uint32_t remote_index) {
  std::array<Key, 2> out;
  kdf(chaining.bytes, ByteView(), out);
  SessionKeys keys;
  // The roles take the two outputs crosswise, so that one side's sending key is the other's
  // receiving key.
  keys.send.bytes = initiator ? out[0] : out[1];
  keys.receive.bytes = initiator ? out[1] : out[0];
  keys.remote_index = remote_index;
  secure_wipe(out.data(), sizeof out);
  return keys;
}

// The psk2 step and the empty payload's key, shared by both roles.
void mix_preshared(SecretKey& chaining, Key& h, const RemoteIdentity& remote, SecretKey& key) {
  std::array<Key, 3> out;
  kdf(chaining.bytes, remote.preshared_key.bytes, out);
  chaining.bytes = out[0];
  // The second output enters the hash, so a differing preshared key changes the associated data as
  // well as the key.
  mix_hash(h, out[1]);
  key.bytes = out[2];
  secure_wipe(out.data(), sizeof out);
}

}  // namespace

Key hash(ByteView data) { return to_key(crypto::blake2s256(data)); }

Key hash(ByteView a, ByteView b) {
  // The parts are joined without a separator: the result equals the hash of one buffer holding a
  // and then b.
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return hash(joined);
}

Mac mac(ByteView key, ByteView data) {
  // The output length is a parameter of BLAKE2s, so this differs from the first 16 bytes of a
  // 32-byte digest. The key may be a 32-byte mac1 key or a 16-byte cookie.
  Bytes out = crypto::blake2s_keyed(key, data, MacSize);
  Mac m{};
  std::copy_n(out.begin(), MacSize, m.begin());
  return m;
}

Timestamp tai64n(std::uint64_t unix_seconds, std::uint32_t nanoseconds) {
  Timestamp out{};
  // Big-endian storage makes a bytewise comparison follow time order. One second after the epoch
  // gives the label 40 00 00 00 00 00 00 01 in hex.
  std::uint64_t label = (1ull << 62) + unix_seconds;
  store_be64(out.data(), label);
  store_be32(out.data() + 8, nanoseconds);
  return out;
}

Result<LocalIdentity> LocalIdentity::from_private(const Key& private_key) {
  auto pub = crypto::x25519_public(private_key);
  if (!pub) return fail(std::move(pub.error()));
  LocalIdentity id;
  id.private_key.bytes = private_key;
  id.public_key = to_key(*pub);
  // Both keys come from our public key, so a peer that knows it can compute the same ones;
  // RemoteIdentity does this for the other side.
  id.mac1_key = hash(as_bytes(kLabelMac1), id.public_key);
  id.cookie_key = hash(as_bytes(kLabelCookie), id.public_key);
  return id;
}

RemoteIdentity RemoteIdentity::from_public(const Key& public_key, const Key& preshared_key) {
  RemoteIdentity id;
  id.public_key = public_key;
  id.mac1_key = hash(as_bytes(kLabelMac1), public_key);
  id.cookie_key = hash(as_bytes(kLabelCookie), public_key);
  id.preshared_key.bytes = preshared_key;
  return id;
}

Result<InitiatorHandshake> write_initiation(const LocalIdentity& local, const RemoteIdentity& remote,
                                            std::uint32_t local_index, const Timestamp& timestamp,
                                            std::span<std::uint8_t, MessageInitiationSize> out) {
  // Also clears the reserved bytes 1 to 3 and the MAC fields at 116 to 147, which write_macs fills
  // once the rest is final.
  std::fill(out.begin(), out.end(), 0);
  InitiatorHandshake hs;
  hs.local_index = local_index;
  hs.chaining_key.bytes = initial_state().chaining;
  hs.hash = initial_state().hash;
  // The receiver's public key is mixed in without being sent; read_initiation mixes in its own, so
  // a message meant for another peer does not open.
  mix_hash(hs.hash, remote.public_key);

  crypto::KeyPair ephemeral = crypto::x25519_generate();
  hs.ephemeral_private.bytes = to_key(ephemeral.private_key.view());
  Key ephemeral_public = to_key(ephemeral.public_key);
  kdf1(hs.chaining_key, ephemeral_public);
  mix_hash(hs.hash, ephemeral_public);

  out[0] = MessageInitiationType;
  store_le32(&out[4], local_index);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), &out[8]);

  SecretKey key;
  // The receiver reaches the same secret from its static private key and our ephemeral public key,
  // and can then open our static key.
  auto es = dh(hs.ephemeral_private.bytes, remote.public_key);
  if (!es) return fail(std::move(es.error()));
  kdf2(hs.chaining_key, key, es->bytes);
  auto sealed_static = seal(key, hs.hash, local.public_key);
  if (!sealed_static) return fail(std::move(sealed_static.error()));
  std::copy(sealed_static->begin(), sealed_static->end(), &out[40]);
  // The ciphertext is hashed, not the plaintext, and only after sealing: the receiver must open
  // the field under the earlier hash too.
  mix_hash(hs.hash, *sealed_static);

  // This secret needs one of the two static private keys, so a timestamp that opens shows that the
  // sender holds ours.
  auto ss = dh(local.private_key.bytes, remote.public_key);
  if (!ss) return fail(std::move(ss.error()));
  kdf2(hs.chaining_key, key, ss->bytes);
  auto sealed_time = seal(key, hs.hash, timestamp);
  if (!sealed_time) return fail(std::move(sealed_time.error()));
  std::copy(sealed_time->begin(), sealed_time->end(), &out[88]);
  mix_hash(hs.hash, *sealed_time);
  return hs;
}

Result<SessionKeys> read_response(const InitiatorHandshake& handshake, const LocalIdentity& local,
                                  const RemoteIdentity& remote, std::span<const std::uint8_t, MessageResponseSize> in) {
  if (in[0] != MessageResponseType) return fail("not a handshake response");
  // Works on copies, so a response that fails to authenticate leaves the pending handshake intact
  // for another one.
  SecretKey chaining = handshake.chaining_key;
  Key h = handshake.hash;
  Key remote_ephemeral = to_key(ByteView(&in[12], KeySize));
  kdf1(chaining, remote_ephemeral);
  mix_hash(h, remote_ephemeral);

  auto ee = dh(handshake.ephemeral_private.bytes, remote_ephemeral);
  if (!ee) return fail(std::move(ee.error()));
  kdf1(chaining, ee->bytes);
  // Our static key with the peer's ephemeral one; write_response gets the same secret from its
  // ephemeral private key and our static public key.
  auto se = dh(local.private_key.bytes, remote_ephemeral);
  if (!se) return fail(std::move(se.error()));
  kdf1(chaining, se->bytes);

  SecretKey key;
  mix_preshared(chaining, h, remote, key);
  ByteView empty(&in[44], AeadTagSize);
  // The payload is empty and just its 16-byte tag is checked. It matches only if both sides agree
  // on every secret, the preshared key and the hash.
  if (!open(key, h, empty)) return fail("handshake response does not authenticate");
  // Bytes 4 to 7 carry the index the responder chose for itself, kept as the remote index of the
  // session.
  return split(chaining, true, load_le32(&in[4]));
}

Result<ResponderHandshake> read_initiation(const LocalIdentity& local, const RemoteIdentity& remote,
                                           std::span<const std::uint8_t, MessageInitiationSize> in) {
  if (in[0] != MessageInitiationType) return fail("not a handshake initiation");
  ResponderHandshake hs;
  hs.remote_index = load_le32(&in[4]);
  hs.chaining_key.bytes = initial_state().chaining;
  hs.hash = initial_state().hash;
  mix_hash(hs.hash, local.public_key);
  hs.remote_ephemeral = to_key(ByteView(&in[8], KeySize));
  kdf1(hs.chaining_key, hs.remote_ephemeral);
  mix_hash(hs.hash, hs.remote_ephemeral);

  SecretKey key;
  auto es = dh(local.private_key.bytes, hs.remote_ephemeral);
  if (!es) return fail(std::move(es.error()));
  kdf2(hs.chaining_key, key, es->bytes);
  ByteView sealed_static(&in[40], KeySize + AeadTagSize);
  auto peer_static = open(key, hs.hash, sealed_static);
  if (!peer_static) return fail("handshake initiation does not authenticate");
  // Opening the field proves only that the sender knew our public key, so the static key found
  // inside must still match the configured peer.
  if (!crypto::constant_time_equal(*peer_static, remote.public_key)) return fail("handshake initiation from an unknown peer");
  mix_hash(hs.hash, sealed_static);

  auto ss = dh(local.private_key.bytes, remote.public_key);
  if (!ss) return fail(std::move(ss.error()));
  kdf2(hs.chaining_key, key, ss->bytes);
  ByteView sealed_time(&in[88], TimestampSize + AeadTagSize);
  auto time = open(key, hs.hash, sealed_time);
  if (!time) return fail("handshake initiation does not authenticate");
  // The timestamp is handed to the caller; no comparison with earlier ones is made here.
  std::copy(time->begin(), time->end(), hs.timestamp.begin());
  mix_hash(hs.hash, sealed_time);
  return hs;
}

Result<SessionKeys> write_response(const ResponderHandshake& handshake, const RemoteIdentity& remote,
                                   std::uint32_t local_index, std::span<std::uint8_t, MessageResponseSize> out) {
  std::fill(out.begin(), out.end(), 0);
  // The received state stays unchanged, as in read_response.
  SecretKey chaining = handshake.chaining_key;
  Key h = handshake.hash;
  crypto::KeyPair ephemeral = crypto::x25519_generate();
  SecretKey ephemeral_private(to_key(ephemeral.private_key.view()));
  Key ephemeral_public = to_key(ephemeral.public_key);

  out[0] = MessageResponseType;
  store_le32(&out[4], local_index);
  // Echoes the initiator's own index, by which it can find the handshake being answered.
  store_le32(&out[8], handshake.remote_index);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), &out[12]);
  kdf1(chaining, ephemeral_public);
  mix_hash(h, ephemeral_public);

  // Must follow the order of read_response: the ephemeral key, the two shared secrets, then the
  // preshared key.
  auto ee = dh(ephemeral_private.bytes, handshake.remote_ephemeral);
  if (!ee) return fail(std::move(ee.error()));
  kdf1(chaining, ee->bytes);
  auto se = dh(ephemeral_private.bytes, remote.public_key);
  if (!se) return fail(std::move(se.error()));
  kdf1(chaining, se->bytes);

  SecretKey key;
  mix_preshared(chaining, h, remote, key);
  auto empty = seal(key, h, ByteView());
  if (!empty) return fail(std::move(empty.error()));
  // Sealing nothing yields the tag alone, at bytes 44 to 59; the MAC fields follow at 60 to 91.
  std::copy(empty->begin(), empty->end(), &out[44]);
  return split(chaining, false, handshake.remote_index);
}

}  // namespace vor::wireguard
