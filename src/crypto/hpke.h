// Hybrid public-key encryption in base mode with DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and AES-128-GCM: the one suite MLS asks of it.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ec.h"

namespace vor::crypto::hpke {

// The key pair that a seed determines (DeriveKeyPair).
Result<KeyPair> derive_key_pair(ByteView ikm);

// An encryption context after setup: nonces follow the sequence number, and
// the exporter derives secrets bound to the context.
class Context {
 public:
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
  Result<Bytes> export_secret(ByteView exporter_context, std::size_t length) const;

 private:
  friend Result<Context> make_context(ByteView shared_secret, ByteView info);
  Bytes next_nonce() const;
  SecretBytes key_;
  Bytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t sequence_ = 0;
};

struct Sender {
  Bytes enc;  // the encapsulated key the recipient needs
  Context context;
};

// Setup for a recipient's public key, with a fresh ephemeral key, or with a
// given one where a result must be reproduced.
Result<Sender> setup_sender(ByteView recipient_public, ByteView info);
Result<Sender> setup_sender(ByteView recipient_public, ByteView info, const KeyPair& ephemeral);
// The recipient's public key is the one of its private key, taken from the
// caller instead of being computed again; any other makes a context that
// opens nothing.
Result<Context> setup_recipient(ByteView enc, ByteView recipient_private, ByteView recipient_public, ByteView info);

}  // namespace vor::crypto::hpke
