/*
 * Gathers evidence for a server that a device key sits in the same TPM as one of its endorsement
 * keys. The endorsement keys and their certificates are read and an attestation key is created;
 * the endorsement keys are then offered to the server in turn until the TPM can open the
 * credential that comes back. The attestation key certifies the device key over the nonce of that
 * same challenge, and the result is verified locally before it is returned. Session id, nonce and
 * secret must therefore all stem from one attempt.
 */
#include "identity/tpm/attestation.h"

#include <unistd.h>

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "identity/tpm/credential.h"
#include "identity/tpm/objects.h"
#include "identity/tpm/reads.h"
#include "identity/tpm/wire.h"

namespace vor::tpm {
namespace {

constexpr std::size_t kMostChainCertificates = 16;

// An empty needle counts as not contained.
bool contains(ByteView haystack, ByteView needle) {
  return !needle.empty() && !std::ranges::search(haystack, needle).empty();
}

// An endorsement key at a persistent handle: an RSA-2048 storage key
// (restricted, decrypt, not sign).
std::optional<EndorsementKey> persistent_ek(const PersistentKey& entry) {
  Result<TpmPublicArea> area = parse_tpmt_public(entry.public_area);
  if (!area || area->type != TPM_ALG_RSA) return std::nullopt;
  // Masks out three attributes and wants exactly two of them set, so a key that may sign is
  // refused whatever its other attributes are.
  if ((area->attributes & (kRestricted | kDecrypt | kSign)) != (kRestricted | kDecrypt)) return std::nullopt;
  Result<EndorsementKey> key = check_ek_rsa2048("TPM " + hex_code(entry.handle, 8), area->rsa_modulus, area->rsa_exponent);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Used for messages alone; no decision here depends on it.
std::string elevation_text() { return geteuid() == 0 ? "true" : "false"; }

}  // namespace

// Six bytes of the hash give twelve hex digits, enough to tell keys apart in messages.
std::string ek_fingerprint(ByteView ek_public) { return to_hex(ByteView(crypto::sha256(ek_public)).first(6)); }

// A key marked transient in the result is still loaded in the TPM, and the caller has to flush it.
// Persistent handles must be left alone.
Result<Endorsement> read_endorsement_keys(TpmTransport& tpm) {
  Endorsement found;
  for (NvCertificate& cert : read_ek_certificates_nv(tpm))
    found.certificates.push_back({"TPM NV " + hex_code(cert.index, 8), std::move(cert.der)});

  auto add = [&](EndorsementKey key, std::uint32_t handle, bool transient) {
    // Keys are compared by modulus, so one key stored at two handles is listed once, under the
    // handle found first.
    bool known = std::ranges::any_of(found.keys, [&](const EndorsementKeyHandle& k) { return k.key.modulus == key.modulus; });
    if (known) return false;
    found.keys.push_back({std::move(key), handle, transient});
    return true;
  };
  for (const PersistentKey& entry : list_persistent_ek_handles(tpm)) {
    if (std::optional<EndorsementKey> key = persistent_ek(entry)) add(std::move(*key), entry.handle, false);
  }
  if (found.keys.empty()) {
    // No persisted endorsement key: the standard template gives the same key
    // from the endorsement seed.
    Result<LoadedObject> ek = create_primary(tpm, TPM_RH_ENDORSEMENT, ek_rsa2048_template());
    if (!ek) return fail(std::move(ek.error().context("creating the endorsement key")));
    Result<TpmPublicArea> area = parse_tpmt_public(ek->public_area);
    Result<EndorsementKey> key = area ? check_ek_rsa2048("TPM EK template", area->rsa_modulus, area->rsa_exponent)
                                      : fail(std::move(area.error()));
    if (!key) {
      // The key is not in the result yet, so the caller could not know this handle; it has to be
      // flushed here.
      flush_context(tpm, ek->handle);
      return fail(std::move(key.error().context("reading the endorsement key")));
    }
    // The list is empty at this point, so the key is sure to be added and its handle passes to the
    // caller.
    add(std::move(*key), ek->handle, true);
  }
  return found;
}

namespace {

// Builds the request for one endorsement key: its own certificate, if found, goes in a separate
// field and the others become the chain. With certificates A, B, A, C and B belonging to the key,
// the chain is A, C.
Result<AttestationStart> start_request(const EndorsementKey& ek, const std::vector<EkCertificate>& certificates,
                                       ByteView ak_public) {
  AttestationStart request;
  Result<Bytes> ek_public = crypto::rsa_public_key_der(ek.modulus, ek.exponent);
  if (!ek_public) return fail(std::move(ek_public.error().context("encoding the " + ek.label + " EK")));
  request.ek_public = std::move(*ek_public);
  request.ak_public.assign(ak_public.begin(), ak_public.end());
  const EkCertificate* own = nullptr;
  for (const EkCertificate& cert : certificates) {
    // A certificate is matched by looking for the modulus bytes in its DER encoding, which holds
    // them as one unbroken run; the certificate itself is not parsed.
    if (contains(cert.der, ek.modulus)) {
      own = &cert;
      break;
    }
  }
  if (own) request.ek_certificate = own->der;
  for (const EkCertificate& cert : certificates) {
    if (&cert == own || (own && cert.der == own->der)) continue;
    if (std::ranges::find(request.ek_chain, cert.der) != request.ek_chain.end()) continue;
    // Further certificates are left out without an error.
    if (request.ek_chain.size() == kMostChainCertificates) break;
    request.ek_chain.push_back(cert.der);
  }
  return request;
}

// Keeps the secret together with the challenge it answers, since the nonce and session id of that
// challenge are needed later.
struct Activation {
  AttestationChallenge challenge;
  Bytes secret;
};

Result<Bytes> activate(TpmTransport& tpm, std::uint32_t ak, std::uint32_t ek, ByteView credential_bytes) {
  Result<Credential> credential = parse_credential(credential_bytes);
  if (!credential) return fail(std::move(credential.error().context("invalid credential from the server")));
  // The endorsement key is used under a policy, so a session for it must exist before the
  // activation command. Each attempt starts its own.
  Result<std::uint32_t> policy = start_endorsement_policy(tpm);
  if (!policy) return fail(std::move(policy.error().context("starting the endorsement key's policy session")));
  Result<Bytes> secret =
      activate_credential(tpm, ak, ek, *policy, credential->id_object, credential->encrypted_secret);
  // A failed command leaves the session open; a successful one closed it.
  if (!secret) flush_context(tpm, *policy);
  return with_context(std::move(secret), "activating the credential");
}

}  // namespace

Result<TpmProof> attest_device_key(TpmTransport& tpm, const AttestedKey& key, AttestationRelay& relay,
                                   const LogLine& log) {
  Result<Endorsement> endorsement = read_endorsement_keys(tpm);
  if (!endorsement) return fail(std::move(endorsement.error()));
  // Flushes the transient endorsement keys on every return below. It refers to the list inside
  // endorsement and is declared after it, so it is destroyed first, while the list still exists.
  struct TransientEks {
    TpmTransport& tpm;
    const std::vector<EndorsementKeyHandle>& keys;
    ~TransientEks() {
      for (const EndorsementKeyHandle& k : keys)
        if (k.transient) flush_context(tpm, k.handle);
    }
  } transient_eks{tpm, endorsement->keys};

  std::vector<std::string> labels;
  for (const EndorsementKeyHandle& k : endorsement->keys) labels.push_back(k.key.label);
  // Collected for the log line only; start_request removes duplicates again for each key.
  std::vector<Bytes> distinct;
  for (const EkCertificate& cert : endorsement->certificates) {
    if (distinct.size() < kMostChainCertificates && std::ranges::find(distinct, cert.der) == distinct.end())
      distinct.push_back(cert.der);
  }
  log("TPM: endorsement keys " + joined(labels, ", ") + "; " + std::to_string(distinct.size()) +
      " other certificates; administrator: " + elevation_text());

  Result<LoadedObject> ak = create_primary(tpm, TPM_RH_ENDORSEMENT, attestation_key_template());
  if (!ak) return fail(std::move(ak.error().context("creating the attestation key")));
  // Nothing below flushes the attestation key explicitly; its handle is left to this guard.
  FlushGuard ak_guard(tpm, ak->handle);
  Result<TpmPublicArea> ak_area = parse_tpmt_public(ak->public_area);
  if (!ak_area) return fail(std::move(ak_area.error().context("parsing the AIK")));

  std::vector<std::string> failures;
  std::optional<Activation> activation;
  // Only a failed activation moves on to the next key. An error in building the request or from
  // the relay ends the whole attestation, and each key gets a challenge of its own.
  for (const EndorsementKeyHandle& ek : endorsement->keys) {
    Result<AttestationStart> start = start_request(ek.key, endorsement->certificates, ak->public_area);
    if (!start) return fail(std::move(start.error()));
    Result<AttestationChallenge> challenge = relay.attest_start(*start);
    if (!challenge) return fail(std::move(challenge.error()));
    std::string fingerprint = ek_fingerprint(start->ek_public);
    Result<Bytes> secret = activate(tpm, ak->handle, ek.handle, challenge->credential);
    if (!secret) {
      // Kept instead of returned, so that the final error can give the reason for each key and not
      // just the last one.
      failures.push_back(ek.key.label + " EK " + fingerprint + ": " + secret.error().to_string());
      continue;
    }
    log("TPM: credential activated with the " + ek.key.label + " EK " + fingerprint);
    activation = Activation{std::move(*challenge), std::move(*secret)};
    break;
  }
  if (!activation)
    return fail("activating the credential failed with every endorsement key [" + joined(failures, "; ") +
                "] (EKs: " + joined(labels, ", ") + "; administrator: " + elevation_text() + ")");
  // Failures are also logged when a later key worked, or they would go unnoticed.
  if (!failures.empty()) log("TPM: before that: " + joined(failures, "; "));

  // A reference into activation, which therefore has to stay in place until the verification is
  // done.
  const Bytes& nonce = activation->challenge.nonce;
  Result<Certification> certification = certify(tpm, key.handle, ak->handle, nonce);
  if (!certification) return fail(std::move(certification.error().context("certifying the device key failed")));
  // Checks the TPM's answer against the device key, the attestation key and the nonce, so a
  // certification that does not fit fails here and not at the server.
  Result<void> verified = verify_key_certification(key.point, key.public_area, certification->certify_info,
                                                   certification->signature, *ak_area, nonce);
  if (!verified) return fail(std::move(verified.error().context("certifying the device key failed")));

  // The key's public area is copied because key belongs to the caller; the other parts are moved,
  // as nothing uses them afterwards.
  return TpmProof{std::move(activation->challenge.session_id), std::move(activation->secret), key.public_area,
                  std::move(certification->certify_info), std::move(certification->signature)};
}

}  // namespace vor::tpm
