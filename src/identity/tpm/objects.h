// TPM objects the device makes and uses: the storage root key, the device's
// P-256 signing key, the endorsement key and a temporary attestation key, and
// the commands that create, load, use and flush them.
#pragma once

#include <cstdint>

#include "identity/tpm/command.h"

namespace vor::tpm {

// Public templates (TPMT_PUBLIC bytes).
Bytes srk_template();           // ECC P-256 storage root key, the standard SRK template
Bytes ek_rsa2048_template();    // RSA-2048 endorsement key, the standard low-range template
Bytes attestation_key_template();  // restricted RSA-2048 signing key, RSASSA SHA-256
Bytes device_key_template();    // P-256 ECDSA SHA-256 signing key bound to the TPM

struct LoadedObject {
  std::uint32_t handle = 0;
  Bytes public_area;  // TPMT_PUBLIC
};

struct CreatedKey {
  Bytes private_blob;  // TPM2B_PRIVATE contents, wrapped by the parent
  Bytes public_area;   // TPMT_PUBLIC
};

Result<LoadedObject> create_primary(TpmTransport& tpm, std::uint32_t hierarchy, ByteView public_template);
Result<CreatedKey> create_key(TpmTransport& tpm, std::uint32_t parent, ByteView public_template);
Result<std::uint32_t> load_key(TpmTransport& tpm, std::uint32_t parent, ByteView private_blob,
                               ByteView public_area);
// Best effort: a handle that is already gone is no error worth reporting.
void flush_context(TpmTransport& tpm, std::uint32_t handle);

// ECDSA P-256 with SHA-256 over a 32-byte digest: r and s, each left-padded
// to 32 bytes (64 bytes in all).
Result<Bytes> sign_digest(TpmTransport& tpm, std::uint32_t key, ByteView digest);

// A policy session satisfied by the endorsement hierarchy's (empty) auth,
// which the standard endorsement key's policy asks for.
Result<std::uint32_t> start_endorsement_policy(TpmTransport& tpm);

// TPM2_ActivateCredential: the secret the credential carries, when it was
// made for this attestation key and endorsement key.
Result<Bytes> activate_credential(TpmTransport& tpm, std::uint32_t attestation_key, std::uint32_t endorsement_key,
                                  std::uint32_t policy_session, ByteView id_object, ByteView encrypted_secret);

struct Certification {
  Bytes certify_info;  // TPMS_ATTEST
  Bytes signature;     // the RSASSA signature bytes
};
// TPM2_Certify of an object by the attestation key over qualifying data.
Result<Certification> certify(TpmTransport& tpm, std::uint32_t object, std::uint32_t attestation_key,
                              ByteView qualifying_data);

// A loaded transient object flushed when the guard goes.
class FlushGuard {
 public:
  FlushGuard(TpmTransport& tpm, std::uint32_t handle) : tpm_(tpm), handle_(handle) {}
  ~FlushGuard() { flush_context(tpm_, handle_); }
  FlushGuard(const FlushGuard&) = delete;
  FlushGuard& operator=(const FlushGuard&) = delete;

 private:
  TpmTransport& tpm_;
  std::uint32_t handle_;
};

}  // namespace vor::tpm
