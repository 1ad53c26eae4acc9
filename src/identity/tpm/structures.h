// TPM structures the attestation reads (TPMT_PUBLIC, TPMS_ATTEST) and the
// local checks that a certification proves the device key is in the TPM.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::tpm {

struct TpmPublicArea {
  std::uint16_t type = 0;
  std::uint16_t name_alg = 0;
  std::uint32_t attributes = 0;
  Bytes ecc_point;     // 0x04, X, Y (ECC keys)
  Bytes rsa_modulus;   // as stored (RSA keys)
  Bytes rsa_exponent;  // big-endian without leading zeros; 0 stored means 65537
};

// A 16-bit size and that many bytes, else "truncated TPM structure".
Result<Bytes> read_tpm2b(ByteView data);

Result<TpmPublicArea> parse_tpmt_public(ByteView bytes);

// The TPM Name of a public area: 0x000B and its SHA-256 (34 bytes).
Result<Bytes> tpm_object_name(ByteView public_area);

struct CertifyInfo {
  Bytes extra_data;
  Bytes name;
};

// How many bytes a TPMS_ATTEST of a certification takes.
Result<std::size_t> parse_tpm_attest_header(ByteView bytes);
Result<CertifyInfo> parse_tpms_attest(ByteView bytes);

struct EndorsementKey {
  std::string label;
  Bytes modulus;   // 256 bytes
  Bytes exponent;  // without leading zeros, never empty
};

// An RSA-2048 endorsement key from its numbers (leading zeros removed).
Result<EndorsementKey> check_ek_rsa2048(std::string label, ByteView modulus, ByteView exponent);

// Checks that the certified area is the device key's, bound to the TPM, that
// the certification names it and carries the nonce (steps shared with the
// key attestation statement).
Result<void> check_certified_key(ByteView device_point, ByteView certified_public, ByteView certification,
                                 ByteView nonce);

// check_certified_key, then the attestation key's RSASSA-PKCS1-v1_5 SHA-256
// signature over the certification.
Result<void> verify_key_certification(ByteView device_point, ByteView certified_public, ByteView certification,
                                      ByteView signature, const TpmPublicArea& attestation_key, ByteView nonce);

// RSA signature checks over a message with an RSA key of at least 2048 bits.
enum class RsaScheme { kPkcs1Sha256, kPkcs1Sha1, kPssSha256 };
bool rsa_verify(RsaScheme scheme, ByteView modulus, ByteView exponent, ByteView message, ByteView signature);

}  // namespace vor::tpm
