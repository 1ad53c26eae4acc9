/*
 * Turns an X25519 agreement into a shared secret and runs the HPKE key schedule over it, giving a
 * Context that seals or opens messages. Sender and recipient compute the same Diffie-Hellman value
 * from opposite key halves, mix in the encapsulated and the recipient's public key, and pass the
 * result with info to make_context. Each context counts its own messages, so a recipient must open
 * them in the order they were sealed.
 */
#include "crypto/hpke.h"

#include <cstring>

#include "crypto/aead.h"
#include "crypto/hash.h"

namespace vor::crypto::hpke {

// Declared outside the unnamed namespace so that it's the very function Context names as its
// friend.
Result<Context> make_context(ByteView shared_secret, ByteView info);

namespace {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kNonceSize = 12;

// KEM 0x0020, KDF 0x0001, AEAD 0x0001.
const Bytes kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
// The KEM's steps carry the KEM id alone; the key schedule and the exporter carry all three ids,
// which keeps the outputs of the two apart.
const Bytes kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

void append(Bytes& out, ByteView data) {
  if (data.empty()) return;
  std::size_t at = out.size();
  out.resize(at + data.size());
  std::memcpy(out.data() + at, data.data(), data.size());
}

Bytes labeled(const Bytes& suite, std::string_view label, ByteView data) {
  constexpr std::string_view prefix = "HPKE-v1";
  Bytes out;
  out.reserve(prefix.size() + suite.size() + label.size() + data.size());
  append(out, as_bytes(prefix));
  append(out, suite);
  append(out, as_bytes(label));
  append(out, data);
  return out;
}

Bytes labeled_extract(const Bytes& suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = labeled(suite, label, ikm);
  Bytes prk = hkdf_extract_sha256(salt, input);
  secure_wipe(input);
  return prk;
}

Result<Bytes> labeled_expand(const Bytes& suite, ByteView prk, std::string_view label, ByteView info,
                             std::size_t length) {
  // The output length goes first as two big-endian bytes: 32 gives 00 20. Lengths that wouldn't
  // fit fail in hkdf_expand_sha256, which stops at 8160.
  Bytes full = {std::uint8_t(length >> 8), std::uint8_t(length)};
  Bytes rest = labeled(suite, label, info);
  append(full, rest);
  return hkdf_expand_sha256(prk, full, length);
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  append(out, b);
  return out;
}

Result<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  SecretBytes prk(labeled_extract(kKemSuite, {}, "eae_prk", dh));
  auto secret = labeled_expand(kKemSuite, prk.view(), "shared_secret", kem_context, kSecretSize);
  if (!secret) return fail(secret.error());
  return SecretBytes(std::move(*secret));
}

}  // namespace

Result<KeyPair> derive_key_pair(ByteView ikm) {
  SecretBytes prk(labeled_extract(kKemSuite, {}, "dkp_prk", ikm));
  auto sk = labeled_expand(kKemSuite, prk.view(), "sk", {}, kSecretSize);
  if (!sk) return fail(sk.error());
  auto pk = x25519_public(*sk);
  if (!pk) return fail(pk.error());
  return KeyPair{SecretBytes(std::move(*sk)), std::move(*pk)};
}

Result<Context> make_context(ByteView shared_secret, ByteView info) {
  // The context is 65 bytes: the mode, then two 32-byte hashes. Base mode has no pre-shared key,
  // so its id and the key itself enter as empty strings, while the shared secret serves as salt.
  Bytes context = {0x00};  // base mode
  Bytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  append(context, psk_id_hash);
  append(context, info_hash);
  SecretBytes secret(labeled_extract(kHpkeSuite, shared_secret, "secret", {}));

  auto key = labeled_expand(kHpkeSuite, secret.view(), "key", context, kKeySize);
  auto nonce = labeled_expand(kHpkeSuite, secret.view(), "base_nonce", context, kNonceSize);
  auto exporter = labeled_expand(kHpkeSuite, secret.view(), "exp", context, kSecretSize);
  if (!key) return fail(key.error());
  if (!nonce) return fail(nonce.error());
  if (!exporter) return fail(exporter.error());
  Context c;
  c.key_ = SecretBytes(std::move(*key));
  c.base_nonce_ = std::move(*nonce);
  c.exporter_secret_ = SecretBytes(std::move(*exporter));
  return c;
}

Bytes Context::next_nonce() const {
  Bytes nonce = base_nonce_;
  // XORs the sequence number, big-endian, into the last 8 of the 12 bytes: number 1 flips only the
  // lowest bit of byte 11, number 256 that of byte 10. The first 4 bytes stay as they are.
  for (std::size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= std::uint8_t(sequence_ >> (8 * i));
  return nonce;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  // Stopping here keeps the counter from wrapping to 0 and repeating a nonce under the same key.
  if (sequence_ == UINT64_MAX) return fail("HPKE message limit reached");
  auto sealed = aes_gcm_seal(key_.view(), next_nonce(), aad, plaintext);
  if (sealed) ++sequence_;
  return sealed;
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (sequence_ == UINT64_MAX) return fail("HPKE message limit reached");
  auto opened = aes_gcm_open(key_.view(), next_nonce(), aad, ciphertext);
  // A message that fails to open uses up no number, so the genuine one can still be opened after
  // it.
  if (opened) ++sequence_;
  return opened;
}

Result<Bytes> Context::export_secret(ByteView exporter_context, std::size_t length) const {
  return labeled_expand(kHpkeSuite, exporter_secret_.view(), "sec", exporter_context, length);
}

Result<Sender> setup_sender(ByteView recipient_public, ByteView info) {
  return setup_sender(recipient_public, info, x25519_generate());
}

// The same ephemeral key, recipient and info give the same key and nonces, so an ephemeral key
// must serve a single setup unless that setup is being reproduced.
Result<Sender> setup_sender(ByteView recipient_public, ByteView info, const KeyPair& ephemeral) {
  auto dh = x25519(ephemeral.private_key.view(), ephemeral.public_key, recipient_public);
  if (!dh) return fail(dh.error());
  auto shared = extract_and_expand(dh->view(), concat(ephemeral.public_key, recipient_public));
  if (!shared) return fail(shared.error());
  auto context = make_context(shared->view(), info);
  if (!context) return fail(context.error());
  return Sender{ephemeral.public_key, std::move(*context)};
}

Result<Context> setup_recipient(ByteView enc, ByteView recipient_private, ByteView recipient_public, ByteView info) {
  auto dh = x25519(recipient_private, recipient_public, enc);
  if (!dh) return fail(dh.error());
  // enc comes first, as on the sender's side; another order would give a different secret.
  auto shared = extract_and_expand(dh->view(), concat(enc, recipient_public));
  if (!shared) return fail(shared.error());
  return make_context(shared->view(), info);
}

}  // namespace vor::crypto::hpke
