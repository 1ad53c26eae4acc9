/*
 * Builds public templates and command parameters byte by byte, sends them through tpm_call and
 * copies the wanted fields out of the reply. A key's usual path is create_primary for a parent,
 * create_key under it, then load_key, whose handle sign_digest or certify can use. Activating a
 * credential first needs a session from start_endorsement_policy. Handles returned by
 * create_primary, load_key and start_endorsement_policy occupy TPM memory until flush_context, so
 * the caller that receives one must release it.
 */
#include "identity/tpm/objects.h"

#include "identity/tpm/wire.h"

namespace vor::tpm {
namespace {

// Writes a TPMT_PUBLIC in its fixed order: type, name hash, attributes, empty policy, symmetric
// cipher, scheme, curve, KDF, then the unique point. A storage key needs a cipher to wrap its
// children; a signing key has the null algorithm there.
Bytes ecc_template(std::uint32_t attributes, bool storage, std::uint16_t scheme) {
  TpmWriter w;
  w.u16(TPM_ALG_ECC).u16(TPM_ALG_SHA256).u32(attributes).tpm2b({});
  if (storage) w.u16(TPM_ALG_AES).u16(128).u16(TPM_ALG_CFB);
  else w.u16(TPM_ALG_NULL);
  w.u16(scheme);
  // The null scheme has no hash field, so writing one would shift the curve and everything after
  // it.
  if (scheme != TPM_ALG_NULL) w.u16(TPM_ALG_SHA256);
  w.u16(TPM_ECC_NIST_P256).u16(TPM_ALG_NULL);
  // The standard templates carry zero-filled unique fields.
  const Bytes zeros(storage ? 32 : 0, 0);
  // The unique field of an ECC key is a point, hence two buffers, x and y. For a signing key both
  // are empty, which leaves just two zero sizes.
  w.tpm2b(zeros).tpm2b(zeros);
  return w.take();
}

// An empty TPM2B_SENSITIVE_CREATE: no auth value, no data.
constexpr std::uint8_t kEmptySensitive[] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00};

Bytes creation_parameters(ByteView public_template) {
  TpmWriter w;
  // kEmptySensitive already begins with its own size, so it goes in raw; tpm2b would add a second
  // size in front.
  w.raw(kEmptySensitive).tpm2b(public_template).tpm2b({}).u32(0);  // outsideInfo, no PCRs
  return w.take();
}

}  // namespace

Bytes srk_template() {
  // Restricted together with decrypt makes this a storage parent, which is why it names a cipher
  // and leaves the scheme null.
  return ecc_template(kFixedTpm | kFixedParent | kSensitiveDataOrigin | kUserWithAuth | kNoDa | kRestricted | kDecrypt,
                      true, TPM_ALG_NULL);
}

// Not restricted, so the TPM signs digests computed outside it. Without kAdminWithPolicy, the
// empty password also satisfies the admin role that TPM2_Certify asks of the object being
// certified.
Bytes device_key_template() {
  return ecc_template(kFixedTpm | kFixedParent | kSensitiveDataOrigin | kUserWithAuth | kNoDa | kSign, false,
                      TPM_ALG_ECDSA);
}

Bytes ek_rsa2048_template() {
  // PolicySecret(TPM_RH_ENDORSEMENT), the standard endorsement key policy.
  static constexpr std::uint8_t kPolicy[] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                             0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                             0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
  TpmWriter w;
  w.u16(TPM_ALG_RSA).u16(TPM_ALG_SHA256);
  // kAdminWithPolicy without kUserWithAuth means a password cannot authorize use of this key;
  // activate_credential therefore has to bring a policy session for it.
  w.u32(kFixedTpm | kFixedParent | kSensitiveDataOrigin | kAdminWithPolicy | kRestricted | kDecrypt);
  // After the policy come the cipher, a null scheme, the key bits and the exponent, where 0
  // selects the TPM's default of 65537.
  w.tpm2b(kPolicy).u16(TPM_ALG_AES).u16(128).u16(TPM_ALG_CFB).u16(TPM_ALG_NULL).u16(2048).u32(0);
  // The unique field is as long as the modulus: 2048 bits are 256 bytes. A primary key is derived
  // from its template too, so changing these zeros would yield a different key.
  w.tpm2b(Bytes(256, 0));
  return w.take();
}

Bytes attestation_key_template() {
  TpmWriter w;
  w.u16(TPM_ALG_RSA).u16(TPM_ALG_SHA256);
  // Restricted with sign limits the key to data the TPM itself produced or hashed, which gives its
  // certifications their meaning.
  w.u32(kFixedTpm | kFixedParent | kSensitiveDataOrigin | kUserWithAuth | kRestricted | kSign);
  w.tpm2b({}).u16(TPM_ALG_NULL).u16(TPM_ALG_RSASSA).u16(TPM_ALG_SHA256).u16(2048).u32(0).tpm2b({});
  return w.take();
}

// Creates the key from the hierarchy's seed and leaves it loaded; the caller owns the returned
// handle. Only the public area is read, and the creation data behind it is ignored.
Result<LoadedObject> create_primary(TpmTransport& tpm, std::uint32_t hierarchy, ByteView public_template) {
  const std::uint32_t handles[] = {hierarchy};
  const Bytes sessions[] = {password_session()};
  Result<TpmReply> reply =
      tpm_call(tpm, TPM_CC_CreatePrimary, handles, sessions, creation_parameters(public_template), 1);
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  ByteView area = r.tpm2b();
  if (!r.ok()) {
    // The object is already loaded when parsing fails, and the caller will never see its handle,
    // so it has to be released here.
    flush_context(tpm, reply->handles[0]);
    return r.truncated();
  }
  return LoadedObject{reply->handles[0], Bytes(area.begin(), area.end())};
}

// Unlike create_primary this loads nothing, so no failure path has a handle to flush. The two
// blobs can go to load_key under the same parent.
Result<CreatedKey> create_key(TpmTransport& tpm, std::uint32_t parent, ByteView public_template) {
  const std::uint32_t handles[] = {parent};
  const Bytes sessions[] = {password_session()};
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_Create, handles, sessions, creation_parameters(public_template));
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  ByteView priv = r.tpm2b();
  ByteView area = r.tpm2b();
  if (!r.ok()) return r.truncated();
  return CreatedKey{Bytes(priv.begin(), priv.end()), Bytes(area.begin(), area.end())};
}

Result<std::uint32_t> load_key(TpmTransport& tpm, std::uint32_t parent, ByteView private_blob,
                               ByteView public_area) {
  const std::uint32_t handles[] = {parent};
  const Bytes sessions[] = {password_session()};
  TpmWriter params;
  params.tpm2b(private_blob).tpm2b(public_area);
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_Load, handles, sessions, params.bytes(), 1);
  if (!reply) return fail(std::move(reply.error()));
  return reply->handles[0];
}

void flush_context(TpmTransport& tpm, std::uint32_t handle) {
  TpmWriter params;
  // FlushContext takes its handle as a parameter, not in the handle area, so the handle list stays
  // empty.
  params.u32(handle);
  (void)tpm_call(tpm, TPM_CC_FlushContext, {}, {}, params.bytes());
}

Result<Bytes> sign_digest(TpmTransport& tpm, std::uint32_t key, ByteView digest) {
  // Checked before anything is sent, because the scheme below names SHA-256 and its digest is 32
  // bytes.
  if (digest.size() != 32) return fail("the TPM key signs SHA-256 digests only");
  const std::uint32_t handles[] = {key};
  const Bytes sessions[] = {password_session()};
  TpmWriter params;
  params.tpm2b(digest).u16(TPM_ALG_ECDSA).u16(TPM_ALG_SHA256);
  params.u16(TPM_ST_HASHCHECK).u32(TPM_RH_NULL).tpm2b({});  // no ticket: the key is not restricted
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_Sign, handles, sessions, params.bytes());
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  std::uint16_t alg = r.u16();
  r.u16();  // hash
  ByteView sig_r = r.tpm2b();
  ByteView sig_s = r.tpm2b();
  if (!r.ok()) return r.truncated();
  // The size limits also keep the copy offsets below from going negative, which would write
  // outside raw.
  if (alg != TPM_ALG_ECDSA || sig_r.size() > 32 || sig_s.size() > 32) return fail("unexpected TPM signature");
  // The TPM drops leading zero bytes; the raw form has fixed 32-byte halves.
  Bytes raw(64, 0);
  // Right-aligns each number in its half: a 31-byte r starts at offset 1 and a 32-byte s at offset
  // 32.
  std::copy(sig_r.begin(), sig_r.end(), raw.begin() + (32 - static_cast<std::ptrdiff_t>(sig_r.size())));
  std::copy(sig_s.begin(), sig_s.end(), raw.begin() + (64 - static_cast<std::ptrdiff_t>(sig_s.size())));
  return raw;
}

// Opens a policy session and runs PolicySecret in it. On success the session stays open and the
// caller has to flush it.
Result<std::uint32_t> start_endorsement_policy(TpmTransport& tpm) {
  const std::uint32_t no_keys[] = {TPM_RH_NULL, TPM_RH_NULL};
  TpmWriter params;
  params.tpm2b(Bytes(32, 0));  // nonceCaller: any value of the digest's size; the session is unsalted and unbound
  params.tpm2b({}).u8(TPM_SE_POLICY).u16(TPM_ALG_NULL).u16(TPM_ALG_SHA256);
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_StartAuthSession, no_keys, {}, params.bytes(), 1);
  if (!reply) return fail(std::move(reply.error()));
  std::uint32_t session = reply->handles[0];

  const std::uint32_t handles[] = {TPM_RH_ENDORSEMENT, session};
  // The single password session authorizes the endorsement hierarchy, the first handle. The policy
  // session is only the object being updated and needs no authorization.
  const Bytes sessions[] = {password_session()};
  TpmWriter secret;
  secret.tpm2b({}).tpm2b({}).tpm2b({}).u32(0);  // nonceTPM, cpHashA, policyRef, expiration
  Result<TpmReply> satisfied = tpm_call(tpm, TPM_CC_PolicySecret, handles, sessions, secret.bytes());
  if (!satisfied) {
    // The session exists although its policy was not satisfied, so it is released before the error
    // is returned.
    flush_context(tpm, session);
    return fail(std::move(satisfied.error()));
  }
  return session;
}

Result<Bytes> activate_credential(TpmTransport& tpm, std::uint32_t attestation_key, std::uint32_t endorsement_key,
                                  std::uint32_t policy, ByteView id_object, ByteView encrypted_secret) {
  const std::uint32_t handles[] = {attestation_key, endorsement_key};
  // Sessions pair with handles by position: the password is for the attestation key, the policy
  // session for the endorsement key. Swapping either list alone would make the authorization fail.
  const Bytes sessions[] = {password_session(), policy_session(policy)};
  TpmWriter params;
  params.tpm2b(id_object).tpm2b(encrypted_secret);
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_ActivateCredential, handles, sessions, params.bytes());
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  ByteView secret = r.tpm2b();
  if (!r.ok()) return r.truncated();
  return Bytes(secret.begin(), secret.end());
}

// The qualifying data comes back inside the signed certify_info, which lets a verifier tie the
// answer to its own request.
Result<Certification> certify(TpmTransport& tpm, std::uint32_t object, std::uint32_t attestation_key,
                              ByteView qualifying_data) {
  const std::uint32_t handles[] = {object, attestation_key};
  // Both handles need authorization, the object and the signing key, so there are two password
  // sessions in handle order.
  const Bytes sessions[] = {password_session(), password_session()};
  TpmWriter params;
  params.tpm2b(qualifying_data).u16(TPM_ALG_RSASSA).u16(TPM_ALG_SHA256);
  Result<TpmReply> reply = tpm_call(tpm, TPM_CC_Certify, handles, sessions, params.bytes());
  if (!reply) return fail(std::move(reply.error()));
  TpmReader r(reply->parameters, kTruncatedResponse);
  ByteView info = r.tpm2b();
  std::uint16_t alg = r.u16();
  r.u16();  // hash
  ByteView signature = r.tpm2b();
  if (!r.ok()) return r.truncated();
  if (alg != TPM_ALG_RSASSA) return fail("unexpected certification signature");
  return Certification{Bytes(info.begin(), info.end()), Bytes(signature.begin(), signature.end())};
}

}  // namespace vor::tpm
