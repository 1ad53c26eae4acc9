// Authenticated encryption and the raw block cipher mode some protocols need.
// Sealed output is the ciphertext followed by the 16-byte tag; opening fails
// with "decryption failed" whenever the tag doesn't match.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"

struct evp_cipher_ctx_st;

namespace vor::crypto {

// AES-GCM with a 16- or 32-byte key and a 12-byte nonce.
Result<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The same into `out`, which must be plaintext + 16 bytes long: for callers
// that reuse one large buffer.
Result<void> aes_gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                               std::span<std::uint8_t> out);
Result<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);
// The same into `out`, which must be sealed - 16 bytes long; wiped on failure.
Result<void> aes_gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                               std::span<std::uint8_t> out);

// ChaCha20-Poly1305 (IETF: 32-byte key, 12-byte nonce).
Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// ChaCha20-Poly1305 under one key for many short messages (a tunnel's
// packets), in one direction: the cipher context is made once, and each
// message is sealed or opened with a nonce of its own, from one buffer into
// another of the same size or in place (the same bytes; a partial overlap
// is refused).
class ChaCha20Poly1305Key {
 public:
  enum class Use { Seal, Open };
  // Fails on a key that is not 32 bytes.
  static Result<ChaCha20Poly1305Key> create(ByteView key, Use use);

  // Seal only: encrypts `plaintext` into `ciphertext` and writes its 16-byte
  // tag.
  Result<void> seal(ByteView nonce, ByteView plaintext, std::span<std::uint8_t> ciphertext,
                    std::span<std::uint8_t, 16> tag);
  // Open only: decrypts `ciphertext` into `plaintext`; "decryption failed",
  // with `plaintext` wiped, when the tag doesn't match.
  Result<void> open(ByteView nonce, ByteView ciphertext, std::span<std::uint8_t> plaintext, ByteView tag);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  ChaCha20Poly1305Key(std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx, Use use);
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;  // holds the key; OpenSSL clears it on free
  Use use_;
};

// XChaCha20-Poly1305 (32-byte key, 24-byte nonce).
Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// AES-256-CBC without padding: the data must be a whole number of blocks.
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView data);
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView data);

}  // namespace vor::crypto
