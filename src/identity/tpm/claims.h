// Structures of the Windows key store (little-endian): key blobs of the
// platform crypto provider, RSA public-key blobs, serialized certificate
// stores, identity bindings and key attestation statements, and the checks
// made on a claim. Linux never receives them from a key store; they are read
// from stored or relayed bytes only.
#pragma once

#include <string>
#include <vector>

#include "identity/tpm/structures.h"

namespace vor::tpm {

Result<Bytes> parse_pcp_key_blob(ByteView bytes);
Result<std::vector<Bytes>> parse_certificate_store(ByteView bytes);
Result<EndorsementKey> parse_rsa_public_blob(std::string label, ByteView bytes);
// The attestation key's public area: the first TPM2B of the binding.
Result<Bytes> parse_identity_binding(ByteView bytes);

struct KastClaim {
  Bytes attestation_key_public;  // TPMT_PUBLIC
  Bytes certification;           // TPMS_ATTEST
  Bytes signature;               // DER ECDSA
  Bytes certified_public;        // TPMT_PUBLIC
  Bytes attestation_key_blob;    // opaque, for loading that key later
};
Result<KastClaim> parse_kast_claim(ByteView bytes);
Result<void> verify_kast_claim(const KastClaim& claim, ByteView device_point, ByteView nonce);

struct CertifiedKey {
  Bytes certification;
  Bytes signature;
  Bytes certified_public;
  TpmPublicArea attestation_key;
};
// Finds, in a claim of no known layout, a certification signed by the
// attestation key and the public area it certifies.
Result<CertifiedKey> verify_aik_signature(ByteView claim, const TpmPublicArea& attestation_key,
                                          const std::vector<Bytes>& extra_public_areas);

}  // namespace vor::tpm
