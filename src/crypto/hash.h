// Hashes, MACs and key derivation.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/openssl_ptr.h"

namespace vor::crypto {

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Bytes digest_so_far() const;  // the digest of what was given so far; updating may go on
  Bytes finish();               // the digest; the object can't be updated afterwards

 private:
  EvpMdCtx ctx_;
};

Bytes hmac_sha256(ByteView key, ByteView data);
Bytes hkdf_extract_sha256(ByteView salt, ByteView ikm);
// Fails when length is above 255 * 32.
Result<Bytes> hkdf_expand_sha256(ByteView prk, ByteView info, std::size_t length);
Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);
Result<Bytes> pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

// BLAKE2s with a 32-byte digest; keyed BLAKE2s (key up to 32 bytes, output
// 1 to 32 bytes); HMAC over BLAKE2s-256.
Bytes blake2s256(ByteView data);
Bytes blake2s_keyed(ByteView key, ByteView data, std::size_t out_length);
Bytes hmac_blake2s(ByteView key, ByteView data);

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace vor::crypto
