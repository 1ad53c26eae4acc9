/*
 * Implements both sides of the PIN/UV auth protocols over the crypto library. Key agreement checks
 * the peer's COSE key, runs ECDH with our scalar and derives the shared secret, which is stored
 * with our public key in a PinProtocol. Encryption and decryption then take their AES key and IV
 * handling from that state, while authentication is handed its key directly, so it also works with
 * a token.
 */
#include "identity/ctap2/pin_protocol.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "identity/webauthn/webauthn.h"

namespace vor::ctap2 {
namespace {

constexpr std::int64_t kAlgEcdhEsHkdf256 = -25;
const Bytes kZeroIv(16, 0);

// One uses its whole 32-byte secret; Two takes bytes 32 to 63, which needs the 64-byte layout
// built by pin_protocol_shared_secret. The view borrows from state.
ByteView aes_key(const PinProtocol& state) {
  const ByteView secret = state.shared_secret.view();
  return state.protocol == PinUvProtocol::one ? secret : secret.subspan(32, 32);
}

}  // namespace

std::optional<PinUvProtocol> choose_pin_protocol(std::span<const std::uint64_t> offered) {
  if (std::find(offered.begin(), offered.end(), 2u) != offered.end()) return PinUvProtocol::two;
  if (std::find(offered.begin(), offered.end(), 1u) != offered.end() || offered.empty()) return PinUvProtocol::one;
  return std::nullopt;
}

cbor::Map agreement_cose_key(ByteView point) {
  // The result is dereferenced unchecked, so the point must be one that cose_p256_key accepts.
  return *webauthn::cose_p256_key(point, kAlgEcdhEsHkdf256);
}

Result<Bytes> parse_cose_p256_key(const cbor::Map& key) {
  const cbor::Value* x = key.find(-2);
  const cbor::Value* y = key.find(-3);
  if (!x || !y || !x->is_bytes() || !y->is_bytes()) return fail("key agreement: not an EC2 key");
  if (x->bytes()->size() != 32 || y->bytes()->size() != 32) return fail("key agreement: not a P-256 key");
  Bytes point{0x04};
  point.insert(point.end(), x->bytes()->begin(), x->bytes()->end());
  point.insert(point.end(), y->bytes()->begin(), y->bytes()->end());
  // Building the key object serves purely as the curve check; the point returned is the 65 bytes
  // put together above.
  if (!crypto::p256_public_key_object(point)) return fail("key agreement: point not on the curve");
  return point;
}

Result<SecretBytes> pin_protocol_shared_secret(PinUvProtocol protocol, ByteView z) {
  if (protocol == PinUvProtocol::one) return SecretBytes(crypto::sha256(z));
  const Bytes salt(32, 0);
  // Salt and input are the same for both derivations; the differing labels are what make the two
  // keys distinct.
  auto hmac_key = crypto::hkdf_sha256(salt, z, as_bytes("CTAP2 HMAC key"), 32);
  auto aes = crypto::hkdf_sha256(salt, z, as_bytes("CTAP2 AES key"), 32);
  if (!hmac_key || !aes) return fail("key derivation");
  Bytes secret = std::move(*hmac_key);
  secret.insert(secret.end(), aes->begin(), aes->end());
  // The insert above copied the AES key, so this leftover buffer is cleared.
  secure_wipe(*aes);
  return SecretBytes(std::move(secret));
}

Result<PinProtocol> pin_protocol_key_agreement(PinUvProtocol protocol, ByteView scalar, const cbor::Map& peer_key) {
  auto peer = parse_cose_p256_key(peer_key);
  if (!peer) return fail(peer.error());
  auto z = crypto::p256_ecdh(scalar, *peer);
  if (!z) return fail(z.error());
  auto secret = pin_protocol_shared_secret(protocol, z->view());
  if (!secret) return fail(secret.error());
  auto own = crypto::p256_public(scalar);
  if (!own) return fail(own.error());
  return PinProtocol{protocol, agreement_cose_key(*own), std::move(*secret)};
}

Result<PinProtocol> pin_protocol_new(PinUvProtocol protocol, const cbor::Map& peer_key) {
  // The generator draws from the system source until the scalar is valid.
  const crypto::KeyPair ephemeral = crypto::p256_generate();
  // The private scalar lives only for this call; the returned state keeps the public key and the
  // derived secret.
  return pin_protocol_key_agreement(protocol, ephemeral.private_key.view(), peer_key);
}

Result<Bytes> pin_protocol_encrypt(const PinProtocol& state, ByteView plaintext) {
  if (plaintext.size() % 16 != 0) return fail("plaintext is not a whole number of blocks");
  if (state.protocol == PinUvProtocol::one) return crypto::aes256_cbc_encrypt(aes_key(state), kZeroIv, plaintext);
  auto iv = webauthn::random_bytes(16);
  if (!iv) return iv;
  auto ciphertext = crypto::aes256_cbc_encrypt(aes_key(state), *iv, plaintext);
  if (!ciphertext) return ciphertext;
  // The IV travels in front of the ciphertext, so 64 bytes of plaintext become 80. Decryption
  // under Two expects this layout.
  iv->insert(iv->end(), ciphertext->begin(), ciphertext->end());
  return iv;
}

Result<Bytes> pin_protocol_decrypt(const PinProtocol& state, ByteView ciphertext) {
  ByteView iv = kZeroIv;
  if (state.protocol == PinUvProtocol::two) {
    if (ciphertext.size() < 16) return fail("ciphertext too short");
    // The IV must be taken before the view is narrowed. An input of 17 bytes leaves 1 here and
    // fails the block test below.
    iv = ciphertext.first(16);
    ciphertext = ciphertext.subspan(16);
  }
  if (ciphertext.size() % 16 != 0) return fail("ciphertext is not a whole number of blocks");
  return crypto::aes256_cbc_decrypt(aes_key(state), iv, ciphertext);
}

Bytes pin_protocol_authenticate(PinUvProtocol protocol, ByteView key, ByteView message) {
  if (protocol == PinUvProtocol::one) {
    Bytes mac = crypto::hmac_sha256(key, message);
    mac.resize(16);
    return mac;
  }
  // A 64-byte shared secret is cut to its HMAC half, while a shorter key such as a 16-byte token
  // is used whole.
  return crypto::hmac_sha256(key.size() >= 32 ? key.first(32) : key, message);
}

Result<Bytes> pad_pin(std::string_view pin) {
  // The limit counts bytes, not characters, and a PIN of at most 63 leaves at least one zero byte
  // of padding.
  if (pin.size() >= 64) return fail("PIN too long");
  Bytes padded(64, 0);
  std::copy(pin.begin(), pin.end(), padded.begin());
  return padded;
}

Bytes pin_hash(std::string_view pin) {
  Bytes digest = crypto::sha256(as_bytes(pin));
  secure_wipe(digest.data() + 16, digest.size() - 16);  // the part dropped stays in the buffer
  digest.resize(16);
  return digest;
}

}  // namespace vor::ctap2
