// PIN/UV auth protocols One and Two: the ephemeral P-256 key agreement with a
// security key, the shared secret, and encrypt / decrypt / authenticate under
// it; plus the PIN padding and hash of the clientPin commands. Both sides of
// the agreement use the same functions: a key agreement with our own scalar
// and the peer's COSE key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "identity/cbor/cbor.h"

namespace vor::ctap2 {

enum class PinUvProtocol : std::uint8_t { one = 1, two = 2 };

struct PinProtocol {
  PinUvProtocol protocol = PinUvProtocol::two;
  cbor::Map platform_key;     // our public key as COSE_Key (alg ECDH-ES+HKDF-256)
  SecretBytes shared_secret;  // One: 32 bytes; Two: HMAC key (32) then AES key (32)
};

// Two when offered, else One when offered or when the list is empty, else none.
std::optional<PinUvProtocol> choose_pin_protocol(std::span<const std::uint64_t> offered);

// A fresh ephemeral key agreed with the authenticator's COSE_Key.
Result<PinProtocol> pin_protocol_new(PinUvProtocol protocol, const cbor::Map& peer_key);
Result<PinProtocol> pin_protocol_key_agreement(PinUvProtocol protocol, ByteView scalar, const cbor::Map& peer_key);
Result<SecretBytes> pin_protocol_shared_secret(PinUvProtocol protocol, ByteView z);

Result<Bytes> pin_protocol_encrypt(const PinProtocol& state, ByteView plaintext);
Result<Bytes> pin_protocol_decrypt(const PinProtocol& state, ByteView ciphertext);
// HMAC-SHA-256: One keeps 16 bytes; Two uses the first 32 key bytes and keeps all 32.
Bytes pin_protocol_authenticate(PinUvProtocol protocol, ByteView key, ByteView message);

Result<Bytes> pad_pin(std::string_view pin);  // 64 bytes
Bytes pin_hash(std::string_view pin);         // 16 bytes

// The uncompressed point (65 bytes) of a COSE_Key's -2/-3 entries.
Result<Bytes> parse_cose_p256_key(const cbor::Map& key);

// The COSE_Key of a platform or authenticator agreement key.
cbor::Map agreement_cose_key(ByteView point);

}  // namespace vor::ctap2
