/*
 * Puts the MLS labels and framing around the primitives of the crypto library. Key expansion,
 * signing and HPKE encryption each serialise a prefixed label together with their context or
 * content, so that a result made for one purpose doesn't fit another. The secret tree and TreeKEM
 * build their key chains on these expansions. The functions share no state.
 */
#include "mls/suite.h"

#include <openssl/rand.h>

#include "crypto/crypto.h"

namespace vor::mls {

namespace {

// The label "tree" becomes "MLS 1.0 tree". Peers must build the same bytes, so a change here
// alters derived keys, signatures and HPKE contexts alike.
Bytes with_prefix(std::string_view label) {
  std::string text = "MLS 1.0 ";
  text += label;
  return to_bytes(text);
}

}  // namespace

Bytes hash(ByteView data) { return crypto::sha256(data); }
Bytes mac(ByteView key, ByteView data) { return crypto::hmac_sha256(key, data); }
// Constant time, so that the duration doesn't tell how many leading bytes matched.
bool mac_equal(ByteView a, ByteView b) { return crypto::constant_time_equal(a, b); }
Bytes extract(ByteView salt, ByteView ikm) { return crypto::hkdf_extract_sha256(salt, ikm); }

Result<Bytes> expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  // The length is encoded in 16 bits. As it is part of the expansion's input, asking for 16 bytes
  // doesn't give the first half of a 32-byte result.
  if (length > 0xffff) return fail("expansion too long");
  Writer w;
  w.u16(std::uint16_t(length));
  w.opaque(with_prefix(label));
  w.opaque(context);
  return crypto::hkdf_expand_sha256(secret, w.bytes(), length);
}

// kHashSize is far below the length limit, so that check can't fail here.
Bytes expand_secret(ByteView secret, std::string_view label, ByteView context) {
  return *expand_with_label(secret, label, context, kHashSize);
}

Bytes derive_secret(ByteView secret, std::string_view label) { return expand_secret(secret, label, {}); }

// The generation serves as the context, so one secret gives different output for each generation.
Result<Bytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                 std::size_t length) {
  Writer w;
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

// Unlike the other labelled forms, the label is hashed without the prefix, so the caller passes it
// whole.
Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(as_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

namespace {

Bytes sign_content(std::string_view label, ByteView content) {
  Writer w;
  w.opaque(with_prefix(label));
  w.opaque(content);
  return w.take();
}

Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  w.opaque(with_prefix(label));
  w.opaque(context);
  return w.take();
}

}  // namespace

Result<Bytes> sign_with_label(const crypto::Ed25519PrivateKey& key, std::string_view label, ByteView content) {
  return key.sign(sign_content(label, content));
}

// The signed bytes are rebuilt from label and content; a signature made under another label
// doesn't verify.
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  return crypto::ed25519_verify(public_key, sign_content(label, content), signature);
}

// Label and context enter through the HPKE setup and the associated data stays empty. Each call
// sets up a new sender context, so the encapsulated key belongs to this one ciphertext.
Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext) {
  auto sender = crypto::hpke::setup_sender(public_key, encrypt_context(label, context));
  if (!sender) return fail(sender.error());
  auto sealed = sender->context.seal({}, plaintext);
  if (!sealed) return fail(sealed.error());
  return HpkeCiphertext{std::move(sender->enc), std::move(*sealed)};
}

// Label and context must equal the sender's byte for byte, or opening fails.
Result<Bytes> decrypt_with_label(ByteView private_key, ByteView public_key, std::string_view label, ByteView context,
                                 ByteView kem_output, ByteView ciphertext) {
  auto receiver = crypto::hpke::setup_recipient(kem_output, private_key, public_key, encrypt_context(label, context));
  if (!receiver) return fail(receiver.error());
  return receiver->open({}, ciphertext);
}

Result<crypto::KeyPair> derive_key_pair(ByteView secret) { return crypto::hpke::derive_key_pair(secret); }

crypto::KeyPair generate_signature_key() { return crypto::ed25519_generate(); }

// Zero bytes give an empty result without asking the generator.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // A failing system random source leaves nothing safe to do.
  if (n > 0 && RAND_bytes(out.data(), int(n)) != 1) std::abort();
  return out;
}

// A nonce must not repeat under the same key, which would break AES-GCM; the caller has to see to
// that.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return crypto::aes_gcm_seal(key, nonce, aad, plaintext);
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  return crypto::aes_gcm_open(key, nonce, aad, ciphertext);
}

}  // namespace vor::mls
