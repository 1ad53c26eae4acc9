// Attestation of a TPM-held device key: the server encrypts a credential to
// a fresh attestation key and the TPM's endorsement key; activating it proves
// both live in one TPM; the attestation key then certifies the device key
// over the server's nonce.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identity/tpm/command.h"
#include "identity/tpm/structures.h"

namespace vor::tpm {

// What the server needs to make a credential (sent to "/attest-start").
struct AttestationStart {
  std::optional<Bytes> ek_certificate;  // the certificate that holds the EK's modulus
  std::vector<Bytes> ek_chain;          // the other certificates found, at most 16
  Bytes ek_public;                      // DER SubjectPublicKeyInfo of the EK
  Bytes ak_public;                      // TPMT_PUBLIC of the attestation key
};

// The server's answer, with its Base64 already decoded.
struct AttestationChallenge {
  std::string session_id;
  Bytes credential;  // see credential.h for the layout
  Bytes nonce;
};

// The enrollment relay, as far as attestation talks to it.
class AttestationRelay {
 public:
  virtual ~AttestationRelay() = default;
  virtual Result<AttestationChallenge> attest_start(const AttestationStart& request) = 0;
};

struct TpmProof {
  std::string session_id;
  Bytes activated_secret;
  Bytes key_public;  // the device key's TPMT_PUBLIC
  Bytes certify_info;
  Bytes certify_signature;
};

// The TPM-held device key to attest: its loaded handle and public parts.
struct AttestedKey {
  std::uint32_t handle = 0;
  Bytes public_area;  // TPMT_PUBLIC
  Bytes point;        // 65-byte uncompressed point
};

using LogLine = std::function<void(const std::string&)>;

struct EkCertificate {
  std::string label;
  Bytes der;
};

// An endorsement key the TPM holds at a handle (persistent, or a transient
// one made from the standard template when none is persisted).
struct EndorsementKeyHandle {
  EndorsementKey key;
  std::uint32_t handle = 0;
  bool transient = false;
};

struct Endorsement {
  std::vector<EndorsementKeyHandle> keys;
  std::vector<EkCertificate> certificates;
};
// Transient endorsement keys in the result are the caller's to flush.
Result<Endorsement> read_endorsement_keys(TpmTransport& tpm);

// The first 6 bytes of the SHA-256 of the EK's DER SubjectPublicKeyInfo in hex.
std::string ek_fingerprint(ByteView ek_public);

Result<TpmProof> attest_device_key(TpmTransport& tpm, const AttestedKey& key, AttestationRelay& relay,
                                   const LogLine& log);

}  // namespace vor::tpm
