// Authenticated encryption and the raw block cipher mode some protocols need.
// Sealed output is the ciphertext followed by the 16-byte tag; opening fails
// with "decryption failed" whenever the tag doesn't match.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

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

// XChaCha20-Poly1305 (32-byte key, 24-byte nonce).
Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// AES-256-CBC without padding: the data must be a whole number of blocks.
Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView data);
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView data);

}  // namespace vor::crypto
