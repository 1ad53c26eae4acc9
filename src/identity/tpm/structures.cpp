/*
 * Parses TPM public areas and certification attestations, and checks that a certification ties a
 * device point to a key held in a TPM. A TpmReader walks each input; once a read fails it stays
 * failed, so a run of reads needs one ok() test before the values are used.
 * verify_key_certification calls check_certified_key for the contents and then rsa_verify for the
 * signature over the same certification bytes. The functions share no state, and parsed results
 * hold their own copies of the bytes.
 */
#include "identity/tpm/structures.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "identity/tpm/wire.h"

namespace vor::tpm {
namespace {

// The result is a view into the caller's bytes, empty when they are all zero.
ByteView strip_zeros(ByteView value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  return value.subspan(i);
}

// Symmetric definition and schemes: an algorithm, then its details unless NULL.
void skip_symmetric(TpmReader& r) {
  // After a failed read u16() gives 0, which is not TPM_ALG_NULL; the skip then does nothing
  // because the reader has already failed.
  if (r.u16() != TPM_ALG_NULL) r.skip(4);
}
void skip_scheme(TpmReader& r) {
  if (r.u16() != TPM_ALG_NULL) r.skip(2);
}

// An algorithm or curve identifier as its four wire bytes in hexadecimal.
std::string id_hex(std::uint16_t id) { return to_hex(TpmWriter().u16(id).bytes()); }

}  // namespace

Result<Bytes> read_tpm2b(ByteView data) {
  TpmReader r(data, kTruncatedStructure);
  ByteView part = r.tpm2b();
  if (!r.ok()) return r.truncated();
  return Bytes(part.begin(), part.end());
}

Result<TpmPublicArea> parse_tpmt_public(ByteView bytes) {
  TpmReader r(bytes, kTruncatedStructure);
  TpmPublicArea area;
  area.type = r.u16();
  area.name_alg = r.u16();
  area.attributes = r.u32();
  r.tpm2b();  // authPolicy
  // This test precedes the type check so that an empty input is reported as truncated and not as
  // key type 0x0000.
  if (!r.ok()) return r.truncated();
  if (area.type == TPM_ALG_RSA) {
    skip_symmetric(r);
    skip_scheme(r);
    r.u16();  // key bits
    std::uint32_t exponent = r.u32();
    ByteView modulus = r.tpm2b();
    if (!r.ok()) return r.truncated();
    if (exponent == 0) exponent = 65537;
    // Four big-endian bytes, then stripped: 65537 is 00 01 00 01 and is kept as 01 00 01.
    Bytes e = {static_cast<std::uint8_t>(exponent >> 24), static_cast<std::uint8_t>(exponent >> 16),
               static_cast<std::uint8_t>(exponent >> 8), static_cast<std::uint8_t>(exponent)};
    ByteView stripped = strip_zeros(e);
    area.rsa_exponent.assign(stripped.begin(), stripped.end());
    area.rsa_modulus.assign(modulus.begin(), modulus.end());
  } else if (area.type == TPM_ALG_ECC) {
    skip_symmetric(r);
    skip_scheme(r);
    std::uint16_t curve = r.u16();
    if (!r.ok()) return r.truncated();
    if (curve != TPM_ECC_NIST_P256) return fail("unsupported ECC curve 0x" + id_hex(curve));
    skip_scheme(r);  // KDF
    ByteView x = r.tpm2b();
    ByteView y = r.tpm2b();
    if (!r.ok()) return r.truncated();
    // A longer coordinate would make the padding below negative, and the copy would start before
    // its 32-byte slot.
    if (x.size() > 32 || y.size() > 32) return fail("invalid ECC point");
    area.ecc_point.assign(65, 0);
    area.ecc_point[0] = 0x04;
    // Short coordinates are right-aligned over the zeros: X of 31 bytes starts at index 2, so
    // index 1 stays 0, and Y of 32 bytes starts at 33.
    std::copy(x.begin(), x.end(), area.ecc_point.begin() + 1 + (32 - static_cast<std::ptrdiff_t>(x.size())));
    std::copy(y.begin(), y.end(), area.ecc_point.begin() + 33 + (32 - static_cast<std::ptrdiff_t>(y.size())));
  } else {
    return fail("unsupported TPM key type 0x" + id_hex(area.type));
  }
  // tpm_object_name hashes its whole input, so bytes left over here would count towards the name
  // without having been parsed.
  if (!r.at_end()) return fail("trailing bytes after TPMT_PUBLIC");
  return area;
}

Result<Bytes> tpm_object_name(ByteView public_area) {
  if (public_area.size() < 4) return fail("truncated TPMT_PUBLIC");
  std::uint16_t alg = load_be16(public_area.data() + 2);
  if (alg != TPM_ALG_SHA256) return fail("unsupported name algorithm 0x" + id_hex(alg));
  Bytes name = {0x00, 0x0B};
  Bytes digest = crypto::sha256(public_area);
  name.insert(name.end(), digest.begin(), digest.end());
  return name;
}

namespace {

struct AttestParts {
  std::size_t length = 0;
  CertifyInfo info;
};

// Bytes after qualifiedName are not an error; the length returned tells the caller where the
// attestation ends.
Result<AttestParts> read_attest(ByteView bytes) {
  TpmReader r(bytes, kTruncatedStructure);
  std::uint32_t magic = r.u32();
  std::uint16_t type = r.u16();
  if (!r.ok()) return r.truncated();
  if (magic != TPM_GENERATED_VALUE) return fail("not a TPM-generated attestation");
  if (type != TPM_ST_ATTEST_CERTIFY) return fail("not a certification");
  r.tpm2b();  // qualifiedSigner
  ByteView extra = r.tpm2b();
  // The clock takes 8 bytes, two counters 4 each, a flag 1 and the firmware version 8, which makes
  // 25.
  r.skip(25);  // clock information and firmware version
  ByteView name = r.tpm2b();
  r.tpm2b();  // qualifiedName
  if (!r.ok()) return r.truncated();
  return AttestParts{r.offset(), {Bytes(extra.begin(), extra.end()), Bytes(name.begin(), name.end())}};
}

}  // namespace

Result<std::size_t> parse_tpm_attest_header(ByteView bytes) {
  Result<AttestParts> parts = read_attest(bytes);
  if (!parts) return fail(std::move(parts.error()));
  return parts->length;
}

Result<CertifyInfo> parse_tpms_attest(ByteView bytes) {
  Result<AttestParts> parts = read_attest(bytes);
  if (!parts) return fail(std::move(parts.error()));
  return std::move(parts->info);
}

Result<EndorsementKey> check_ek_rsa2048(std::string label, ByteView modulus, ByteView exponent) {
  ByteView n = strip_zeros(modulus);
  ByteView e = strip_zeros(exponent);
  if (n.size() != 256) return fail("EK is not an RSA 2048 key");
  if (e.empty()) return fail("EK exponent is empty");
  return EndorsementKey{std::move(label), Bytes(n.begin(), n.end()), Bytes(e.begin(), e.end())};
}

bool rsa_verify(RsaScheme scheme, ByteView modulus, ByteView exponent, ByteView message, ByteView signature) {
  if (strip_zeros(modulus).size() < 256) return false;
  Result<crypto::EvpPkey> key = crypto::rsa_public_key_object(modulus, exponent);
  if (!key) return false;
  crypto::EvpMdCtx ctx(EVP_MD_CTX_new());
  // Belongs to ctx once initialisation succeeds, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = scheme == RsaScheme::kPkcs1Sha1 ? EVP_sha1() : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key->get()) != 1) return false;
  if (scheme == RsaScheme::kPssSha256) {
    // The automatic salt length is recovered from the signature itself, so signers may use
    // different ones.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)
      return false;
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<void> check_certified_key(ByteView device_point, ByteView certified_public, ByteView certification,
                                 ByteView nonce) {
  Result<TpmPublicArea> area = parse_tpmt_public(certified_public);
  // An RSA area leaves ecc_point empty, so it cannot equal a 65-byte point.
  if (!area || !std::ranges::equal(area->ecc_point, device_point)) return fail("the certified key is not the device key");
  // All the mask's bits must be set and others may be: attributes 0x40072 pass against the mask
  // 0x40032.
  if ((area->attributes & kBoundKeyMask) != kBoundKeyMask) return fail("the device key is not bound to the TPM");
  Result<CertifyInfo> info = parse_tpms_attest(certification);
  if (!info) return fail(std::move(info.error()));
  if (!std::ranges::equal(info->extra_data, nonce)) return fail("the certification does not carry the server's nonce");
  // Recomputing the name ties the attestation to the point and attributes just examined; otherwise
  // it could describe a different key.
  Result<Bytes> name = tpm_object_name(certified_public);
  if (!name || *name != info->name) return fail("the certification is for another key");
  return {};
}

Result<void> verify_key_certification(ByteView device_point, ByteView certified_public, ByteView certification,
                                      ByteView signature, const TpmPublicArea& attestation_key, ByteView nonce) {
  Result<void> checked = check_certified_key(device_point, certified_public, certification, nonce);
  if (!checked) return checked;
  if (attestation_key.type != TPM_ALG_RSA) return fail("the AIK is not an RSA key");
  if (!rsa_verify(RsaScheme::kPkcs1Sha256, attestation_key.rsa_modulus, attestation_key.rsa_exponent, certification,
                  signature))
    return fail("the AIK signature does not verify");
  return {};
}

}  // namespace vor::tpm
