/*
 * Reads Windows key-store byte layouts into owned copies of the TPM structures they carry, and
 * checks attestation claims. Sizes found in the input are held against the bytes present before
 * use, and bad input comes back as an error. A claim of known layout goes through
 * parse_kast_claim, whose result verify_kast_claim then compares with the device key and the
 * nonce. verify_aik_signature handles a claim of no known layout by scanning for byte patterns and
 * trying a signature at successive offsets.
 */
#include "identity/tpm/claims.h"

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/crypto.h"
#include "identity/tpm/wire.h"

namespace vor::tpm {
namespace {

bool magic_is(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// `count` bytes at `offset`, when they lie inside `bytes` (no overflow).
std::optional<ByteView> part(ByteView bytes, std::uint64_t offset, std::uint64_t count) {
  // Testing the offset first keeps the subtraction from wrapping. An offset equal to the size
  // passes with a count of 0; in 20 bytes, offset 18 with count 4 fails because 4 > 2.
  if (offset > bytes.size() || count > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

Bytes copy(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// KAST and KADS lay out three parts the same way: four little-endian 32-bit
// values at `at` (the header size, then each part's size; the caller has
// checked that they are there), and the parts one after another from the end
// of the header on. None when a part reaches past the end.
struct ThreeParts {
  // Views into the caller's bytes, so they must not outlive that buffer.
  std::array<ByteView, 3> parts;
  // Offset just past the last part, counted from the start of `bytes`; 64 bits wide so that four
  // 32-bit values cannot overflow it.
  std::uint64_t end = 0;
};
std::optional<ThreeParts> three_parts(ByteView bytes, std::size_t at) {
  ThreeParts found;
  found.end = load_le32(bytes.data() + at);
  for (std::size_t i = 0; i < found.parts.size(); ++i) {
    // With `at` = 12 the three sizes are read at 16, 20 and 24, after the header size at 12.
    const std::uint64_t size = load_le32(bytes.data() + at + 4 * (i + 1));
    std::optional<ByteView> piece = part(bytes, found.end, size);
    if (!piece) return std::nullopt;
    found.parts[i] = *piece;
    found.end += size;
  }
  return found;
}

}  // namespace

Result<Bytes> parse_pcp_key_blob(ByteView bytes) {
  // 20 bytes are needed to reach the last field read, the public area's size at offset 16.
  if (bytes.size() < 20) return fail("truncated PCP key blob");
  if (!magic_is(bytes, "PCPM") && !magic_is(bytes, "MPCP")) return fail("not a PCP key blob ('PCPM')");
  std::uint32_t header = load_le32(bytes.data() + 4);
  std::uint32_t size = load_le32(bytes.data() + 16);
  std::optional<ByteView> area = part(bytes, header, size);
  if (!area) return fail("truncated PCP key blob");
  if (size < 2) return fail("empty public area");
  // A size prefix counts everything after itself: a 90-byte area starting with 88 loses its first
  // two bytes. A bare 88-byte ECC area starts with its type 00 23, which reads as 35 and not 86,
  // so it is kept whole.
  if (load_be16(area->data()) == size - 2) return copy(area->subspan(2));  // a TPM2B_PUBLIC
  return copy(*area);
}

Result<std::vector<Bytes>> parse_certificate_store(ByteView bytes) {
  const std::string none = "no certificate in the TPM certificate store";
  if (bytes.empty()) return fail(none);
  // 0x30 is the DER SEQUENCE tag, so the input is taken as one bare certificate and returned
  // whole, without parsing it.
  if (bytes[0] == 0x30) return std::vector<Bytes>{copy(bytes)};
  if (bytes.size() < 8) return fail(none);
  std::size_t pos = 0;
  // The 8-byte store header is optional; without it the elements are read from offset 0.
  if (load_le32(bytes.data()) == 0 && magic_is(bytes.subspan(4), "CERT")) pos = 8;
  std::vector<Bytes> certificates;
  // Each element has a 12-byte header with the id at 0 and the length at 8. `pos` never passes the
  // end, so the subtraction cannot wrap, and a remainder under 12 bytes ends the loop without an
  // error.
  while (bytes.size() - pos >= 12) {
    std::uint32_t id = load_le32(bytes.data() + pos);
    std::uint32_t length = load_le32(bytes.data() + pos + 8);
    pos += 12;
    if (id == 0 && length == 0) break;
    if (length > bytes.size() - pos) return fail("truncated certificate store");
    // Elements with another id are stepped over by their length, which has to fit all the same.
    if (id == 32) certificates.push_back(copy(bytes.subspan(pos, length)));
    pos += length;
  }
  if (certificates.empty()) return fail(none);
  return certificates;
}

Result<EndorsementKey> parse_rsa_public_blob(std::string label, ByteView bytes) {
  if (bytes.size() < 24) return fail("truncated RSA public key blob");
  if (!magic_is(bytes, "RSA1")) return fail("not an RSA public key blob");
  // Widened to 64 bits so that 24 + exponent_size below cannot wrap.
  std::uint64_t exponent_size = load_le32(bytes.data() + 8);
  std::uint64_t modulus_size = load_le32(bytes.data() + 12);
  std::optional<ByteView> exponent = part(bytes, 24, exponent_size);
  std::optional<ByteView> modulus = part(bytes, 24 + exponent_size, modulus_size);
  if (!exponent || !modulus) return fail("truncated RSA public key blob");
  return check_ek_rsa2048(std::move(label), *modulus, *exponent);
}

Result<Bytes> parse_identity_binding(ByteView bytes) {
  return with_context(read_tpm2b(bytes), "invalid identity binding");
}

Result<KastClaim> parse_kast_claim(ByteView bytes) {
  const std::string truncated = "truncated KAST claim";
  if (bytes.size() < 4) return fail(truncated);
  if (!magic_is(bytes, "KAST")) return fail("not a key attestation statement ('KAST')");
  // The length is checked again before each group of fields, so a short input with the wrong magic
  // is reported as such and not as truncated.
  if (bytes.size() < 12) return fail(truncated);
  if (load_le32(bytes.data() + 4) != 1 || load_le32(bytes.data() + 8) != 2)
    return fail("unsupported KAST version or platform");
  if (bytes.size() < 28) return fail(truncated);
  std::optional<ThreeParts> claim = three_parts(bytes, 12);
  if (!claim) return fail(truncated);
  // The header and the three parts must account for the whole input exactly.
  if (claim->end != bytes.size()) return fail("trailing bytes after the KAST claim");
  const auto [binding, kads, ak_blob] = claim->parts;
  Result<Bytes> ak_public = read_tpm2b(binding);
  if (!ak_public) return fail(std::move(ak_public.error()));

  if (kads.size() < 4) return fail(truncated);
  if (!magic_is(kads, "KADS")) return fail("no key attestation ('KADS') in the KAST claim");
  if (kads.size() < 8) return fail(truncated);
  if (load_le32(kads.data() + 4) != 2) return fail("unsupported KADS version");
  if (kads.size() < 24) return fail(truncated);
  // Offsets inside KADS count from its own start: 8 bytes of magic and version, then four values,
  // which makes the 24 bytes required above.
  std::optional<ThreeParts> attestation = three_parts(kads, 8);
  if (!attestation) return fail("truncated KADS");
  const auto [certification, signature, key_blob] = attestation->parts;

  Result<Bytes> certified = parse_pcp_key_blob(key_blob);
  if (!certified) return fail(std::move(certified.error()));
  Result<std::size_t> length = parse_tpm_attest_header(certification);
  // The parsed length must fill the part, so even one stray byte after the certification is
  // refused.
  if (!length || *length != certification.size()) return fail("malformed certification in the KAST claim");
  // The AK occurs twice, in the binding and in its own blob. Both must agree, because later checks
  // use the first while the blob is what gets kept for loading the key.
  Result<Bytes> blob_public = parse_pcp_key_blob(ak_blob);
  if (!blob_public || *blob_public != *ak_public) return fail("the AK blob of the KAST claim is not its AK");
  if (signature.size() != 64)
    return fail("unexpected signature in the KAST claim (" + std::to_string(signature.size()) +
                " bytes; ECDSA P-256 expected)");
  // The 64 bytes are r and then s, 32 bytes each; KastClaim carries them as DER.
  Result<Bytes> der = crypto::ecdsa_der_from_rs(signature.first(32), signature.last(32));
  if (!der) return fail(std::move(der.error()));
  return KastClaim{std::move(*ak_public), copy(certification), std::move(*der), std::move(*certified), copy(ak_blob)};
}

Result<void> verify_kast_claim(const KastClaim& claim, ByteView device_point, ByteView nonce) {
  Result<TpmPublicArea> ak = parse_tpmt_public(claim.attestation_key_public);
  if (!ak) return fail(std::move(ak.error().context("the AK of the KAST claim")));
  // The comparison with the mask demands all of its bits, not just one; further attributes are
  // allowed.
  if (ak->type != TPM_ALG_ECC || (ak->attributes & kAttestationKeyMask) != kAttestationKeyMask)
    return fail("the AK of the KAST claim is not a restricted ECC signing key of the TPM");
  return check_certified_key(device_point, claim.certified_public, claim.certification, nonce);
}

namespace {

struct Candidate {
  std::size_t offset;
  std::size_t length;
};

std::optional<std::size_t> find_signature(ByteView claim, ByteView certification, const TpmPublicArea& key,
                                          RsaScheme scheme) {
  // An RSA signature is as long as the modulus, so a window of that length slides over the claim,
  // at the cost of one verification per offset until one matches.
  std::size_t k = key.rsa_modulus.size();
  for (std::size_t at = 0; at + k <= claim.size(); ++at) {
    if (rsa_verify(scheme, key.rsa_modulus, key.rsa_exponent, certification, claim.subspan(at, k))) return at;
  }
  return std::nullopt;
}

std::optional<Bytes> find_public_area(ByteView claim, ByteView name) {
  static constexpr std::uint8_t kEccSha256[] = {0x00, 0x23, 0x00, 0x0B};
  // Starts at 2 because the area's big-endian size is read from the two bytes before the pattern.
  for (std::size_t i = 2; i + 4 <= claim.size(); ++i) {
    if (!std::equal(std::begin(kEccSha256), std::end(kEccSha256), claim.begin() + static_cast<std::ptrdiff_t>(i)))
      continue;
    std::size_t length = load_be16(claim.data() + i - 2);
    if (length > claim.size() - i) continue;
    ByteView area = claim.subspan(i, length);
    Result<Bytes> area_name = tpm_object_name(area);
    // The name is derived from a hash of the area, so a chance match of the four-byte pattern is
    // dropped here and the search goes on.
    if (area_name && std::ranges::equal(*area_name, name)) return copy(area);
  }
  return std::nullopt;
}

}  // namespace

Result<CertifiedKey> verify_aik_signature(ByteView claim, const TpmPublicArea& attestation_key,
                                          const std::vector<Bytes>& extra_public_areas) {
  if (attestation_key.type != TPM_ALG_RSA) return fail("the AIK is not an RSA key");
  // The big-endian TPM_GENERATED_VALUE and the tag TPM_ST_ATTEST_CERTIFY, with which a
  // TPM2_Certify result begins.
  static constexpr std::uint8_t kCertifyStart[] = {0xFF, 0x54, 0x43, 0x47, 0x80, 0x17};
  std::vector<Candidate> candidates;
  for (std::size_t at = 0; at + sizeof kCertifyStart <= claim.size(); ++at) {
    if (!std::equal(std::begin(kCertifyStart), std::end(kCertifyStart), claim.begin() + static_cast<std::ptrdiff_t>(at)))
      continue;
    // The parsed length fixes which bytes the signature must cover; a match whose header does not
    // parse is no candidate.
    if (Result<std::size_t> length = parse_tpm_attest_header(claim.subspan(at))) candidates.push_back({at, *length});
  }
  if (candidates.empty()) return fail("no TPM2_Certify result in the claim");
  std::size_t k = attestation_key.rsa_modulus.size();
  if (claim.size() < k) return fail("no AIK signature in the claim");

  // The first candidate with a matching signature decides: a failure after that point is returned,
  // and later candidates are not tried.
  for (const Candidate& c : candidates) {
    ByteView certification = claim.subspan(c.offset, c.length);
    std::optional<std::size_t> at = find_signature(claim, certification, attestation_key, RsaScheme::kPkcs1Sha256);
    if (!at) continue;
    Result<CertifyInfo> info = parse_tpms_attest(certification);
    if (!info) return fail(std::move(info.error()));
    std::optional<Bytes> area = find_public_area(claim, info->name);
    // The extra areas are consulted only when the claim itself holds no area with the certified
    // name.
    for (std::size_t i = 0; !area && i < extra_public_areas.size(); ++i) {
      Result<Bytes> name = tpm_object_name(extra_public_areas[i]);
      if (name && *name == info->name) area = extra_public_areas[i];
    }
    if (!area) return fail("the certified public area is neither in the claim nor in the key blob");
    return CertifiedKey{copy(certification), copy(claim.subspan(*at, k)), std::move(*area), attestation_key};
  }

  // Name the scheme the claim is signed with, when it is one we know.
  std::string error = "no AIK signature (RSASSA/SHA-256) over the certification in the claim";
  // These schemes only make the error more precise; a claim signed with one of them still fails.
  const std::pair<RsaScheme, const char*> others[] = {{RsaScheme::kPkcs1Sha1, "RSASSA/SHA-1"},
                                                      {RsaScheme::kPssSha256, "RSAPSS/SHA-256"}};
  for (const auto& [scheme, label] : others) {
    for (const Candidate& c : candidates) {
      if (find_signature(claim, claim.subspan(c.offset, c.length), attestation_key, scheme))
        return fail(error + " (it is signed with " + label + ")");
    }
  }
  return fail(error);
}

}  // namespace vor::tpm
