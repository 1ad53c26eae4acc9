// Authenticator data, COSE keys and attestation objects as WebAuthn lays them
// out, for the authenticators that build them and the client that reads them.
//
//   rpIdHash(32) | flags(1) | signCount(4, big-endian) | [attested credential data] | [extensions map]
//   attested credential data = aaguid(16) | idLength(2) | id | COSE_Key
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "identity/cbor/cbor.h"

namespace vor::webauthn {

constexpr std::uint8_t kFlagUserPresent = 0x01;
constexpr std::uint8_t kFlagUserVerified = 0x04;
constexpr std::uint8_t kFlagAttestedData = 0x40;
constexpr std::uint8_t kFlagExtensions = 0x80;

constexpr std::size_t kRpIdHashSize = 32;
constexpr std::size_t kFlagsOffset = 32;
constexpr std::size_t kHeaderSize = 37;  // hash, flags, counter

// The COSE_Key of a P-256 public key (uncompressed point 04|x|y):
// {1: 2, 3: alg, -1: 1, -2: x, -3: y}. Fails on anything but a 65-byte point.
Result<cbor::Map> cose_p256_key(ByteView point, std::int64_t alg);

Bytes attested_credential_data(ByteView aaguid, ByteView credential_id, const cbor::Map& cose_key);

// SHA-256 of the RP id, the flags, the counter, then the optional parts.
Bytes authenticator_data(std::string_view rp_id, std::uint8_t flags, std::uint32_t counter,
                         ByteView attested = {}, ByteView extensions = {});

// {"fmt": fmt, "attStmt": statement, "authData": authData}.
Bytes attestation_object(std::string fmt, cbor::Value statement, ByteView auth_data);

// The parts a client reads back.
struct ParsedAuthenticatorData {
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
  std::optional<Bytes> credential_id;     // with the attested-data flag
  std::optional<cbor::Map> credential_key;
  std::optional<cbor::Map> extensions;    // with the extensions flag
};
// Strict: every part that a flag announces must be there and whole, and no
// byte may follow. Errors name what is wrong.
Result<ParsedAuthenticatorData> parse_authenticator_data(ByteView data);

}  // namespace vor::webauthn
