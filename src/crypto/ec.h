// Elliptic-curve keys: X25519, Ed25519 and P-256. Private keys are raw 32-byte
// scalars or seeds, public keys raw (X25519/Ed25519: 32 bytes; P-256: the
// 65-byte uncompressed point).
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/openssl_ptr.h"

namespace vor::crypto {

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

KeyPair x25519_generate();
Result<Bytes> x25519_public(ByteView private_key);
// Fails on a low-order peer key (all-zero shared secret).
Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public);
// The same for a private key whose public key the caller holds: importing a
// bare private key computes its public key, a scalar multiplication as
// costly as the agreement. The result depends on the private key alone.
Result<SecretBytes> x25519(ByteView private_key, ByteView own_public, ByteView peer_public);

KeyPair ed25519_generate();
Result<Bytes> ed25519_public(ByteView private_key);
Result<Bytes> ed25519_sign(ByteView private_key, ByteView message);

// An Ed25519 private key imported once for many signatures: importing a seed
// costs a scalar multiplication. OpenSSL clears its copy when the key goes.
class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey() = default;  // no key: signing fails
  static Result<Ed25519PrivateKey> import(ByteView seed);
  Result<Bytes> sign(ByteView message) const;
  Result<Bytes> public_key() const;

 private:
  explicit Ed25519PrivateKey(EvpPkey key) : key_(std::move(key)) {}
  EvpPkey key_;
};
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

KeyPair p256_generate();
Result<Bytes> p256_public(ByteView private_key);
// ECDSA with SHA-256 over the message, DER-encoded signature.
Result<Bytes> p256_sign(ByteView private_key, ByteView message);
// ECDSA over a 32-byte digest computed elsewhere.
Result<Bytes> p256_sign_digest(ByteView private_key, ByteView digest);
bool p256_verify(ByteView public_key, ByteView message, ByteView der_signature);
bool p256_verify_digest(ByteView public_key, ByteView digest, ByteView der_signature);
// ECDH: the 32-byte x coordinate of the shared point.
Result<SecretBytes> p256_ecdh(ByteView private_key, ByteView peer_public);

// OpenSSL key objects for the rest of the program (TLS, X.509).
Result<EvpPkey> p256_public_key_object(ByteView public_key);
Result<EvpPkey> p256_private_key_object(ByteView private_key);
// The uncompressed point of a P-256 key object.
Result<Bytes> p256_public_of(EVP_PKEY* key);

// ECDSA signature forms: DER from r and s (each at most 32 bytes, left-padded),
// and the 64-byte r||s from DER.
Result<Bytes> ecdsa_der_from_rs(ByteView r, ByteView s);
Result<Bytes> ecdsa_rs_from_der(ByteView der);

}  // namespace vor::crypto
