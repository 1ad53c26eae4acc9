/*
 * Builds and parses WebAuthn authenticator data and wraps it in an attestation object. A P-256
 * point becomes a COSE key, which goes into the attested credential data, then into the
 * authenticator data after the hash, flags and counter. The parser walks the same layout with one
 * running position and lets the flags decide which parts to expect.
 */
#include "identity/webauthn/authenticator_data.h"

#include "base/base.h"
#include "crypto/crypto.h"

namespace vor::webauthn {

Result<cbor::Map> cose_p256_key(ByteView point, std::int64_t alg) {
  if (point.size() != 65 || point[0] != 0x04) return fail("not an uncompressed P-256 point");
  // The COSE labels are 1 for key type (2 is EC2), 3 for algorithm, -1 for curve (1 is P-256), -2
  // for X and -3 for Y.
  return cbor::Map{{1, 2},
                   {3, alg},
                   {-1, 1},
                   {-2, Bytes(point.begin() + 1, point.begin() + 33)},
                   {-3, Bytes(point.begin() + 33, point.end())}};
}

Bytes attested_credential_data(ByteView aaguid, ByteView credential_id, const cbor::Map& cose_key) {
  Bytes out(aaguid.begin(), aaguid.end());
  // The length has 16 bits, so the id must stay below 65536 bytes; 300 is written as 01 2C.
  out.push_back(static_cast<std::uint8_t>(credential_id.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(credential_id.size()));
  out.insert(out.end(), credential_id.begin(), credential_id.end());
  cbor::encode_into(cbor::Value(cose_key), out);
  return out;
}

// The flags are written as given, so the caller must set them to match the parts passed, or
// parse_authenticator_data will reject or misread the result.
Bytes authenticator_data(std::string_view rp_id, std::uint8_t flags, std::uint32_t counter, ByteView attested,
                         ByteView extensions) {
  Bytes out = crypto::sha256(as_bytes(rp_id));
  out.push_back(flags);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(counter >> s));
  out.insert(out.end(), attested.begin(), attested.end());
  out.insert(out.end(), extensions.begin(), extensions.end());
  return out;
}

Bytes attestation_object(std::string fmt, cbor::Value statement, ByteView auth_data) {
  return cbor::encode(cbor::Value(cbor::Map{{"fmt", std::move(fmt)}, {"attStmt", std::move(statement)}, {"authData", auth_data}}));
}

Result<ParsedAuthenticatorData> parse_authenticator_data(ByteView data) {
  if (data.size() < kHeaderSize) return fail("authenticator data too short");
  ParsedAuthenticatorData parsed;
  parsed.flags = data[kFlagsOffset];
  parsed.counter = load_be32(&data[33]);
  std::size_t pos = kHeaderSize;
  if (parsed.flags & kFlagAttestedData) {
    // The 18 bytes are a 16-byte AAGUID and the two-byte id length.
    if (data.size() < pos + 18) return fail("attested credential data too short");
    const std::size_t id_length = (std::size_t{data[pos + 16]} << 8) | data[pos + 17];
    pos += 18;
    if (data.size() - pos < id_length) return fail("credential id runs past the authenticator data");
    parsed.credential_id = Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + id_length));
    pos += id_length;
    // The key has no length field, so the count of bytes decoded is what locates the extensions.
    auto key = cbor::decode_prefix(data.subspan(pos));
    if (!key) return fail(key.error().context("credential public key"));
    if (!key->first.is_map()) return fail("credential public key is not a map");
    parsed.credential_key = *key->first.map();
    pos += key->second;
  }
  if (parsed.flags & kFlagExtensions) {
    auto ext = cbor::decode_prefix(data.subspan(pos));
    if (!ext) return fail(ext.error().context("extensions"));
    if (!ext->first.is_map()) return fail("extensions are not a map");
    parsed.extensions = *ext->first.map();
    pos += ext->second;
  }
  if (pos != data.size()) return fail("trailing bytes after the authenticator data");
  return parsed;
}

}  // namespace vor::webauthn
