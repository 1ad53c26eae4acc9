/*
 * Decides per ceremony whether a host key store or the inner backend answers, and builds the
 * WebAuthn responses for the store's keys. Registration goes to the store when the options ask for
 * platform attachment, and sign-in when the allow list names a credential whose key the store has.
 * The alias derived from the credential id is the only link between the two, so no list of
 * credentials is kept here. A registration that fails after its key was created deletes that key
 * again.
 */
#include "identity/authenticator/fingerprint_backend.h"

#include "base/base64.h"
#include "crypto/crypto.h"

namespace vor::authenticator {
namespace {

using webauthn::Json;
using webauthn::key_error;

bool wants_platform(const Json& options) {
  if (!options.is_object() || !options.contains("authenticatorSelection")) return false;
  const std::string* attachment = webauthn::json_text(options["authenticatorSelection"], "authenticatorAttachment");
  return attachment && *attachment == "platform";
}

}  // namespace

std::string platform_key_alias(ByteView credential_id) {
  return "vorlith-fp-" + to_hex(credential_id);
}

bool is_fingerprint_fallback(const Error& error) {
  return error.key_error() && error.key_error()->code == "fingerprint_fallback";
}

// Takes the first entry, in list order, whose key is in the store. Entries without a text id or
// with an undecodable one are skipped, so one bad entry does not hide a later match.
std::optional<Bytes> find_platform_credential(FingerprintKeyStore& store, const Json& options) {
  if (!options.is_object() || !options.contains("allowCredentials") || !options["allowCredentials"].is_array()) return std::nullopt;
  for (const auto& entry : options["allowCredentials"]) {
    const std::string* id = webauthn::json_text(entry, "id");
    if (!id) continue;
    auto bytes = webauthn::decode_base64url(*id);
    if (bytes && store.has_key(platform_key_alias(*bytes))) return *bytes;
  }
  return std::nullopt;
}

Result<Json> platform_make_credential(FingerprintKeyStore& store, const Json& options) {
  if (auto ready = store.ensure_ready(); !ready) return fail(ready.error());
  auto rp_id = webauthn::rp_id_of_options(options, "rp");
  if (!rp_id) return fail(rp_id.error());
  const std::string* challenge = webauthn::json_text(options, "challenge");
  if (!challenge) return fail("options without challenge");
  // A missing list passes, but an empty array is refused, because no entry in it sets es256. The
  // value -7 is the COSE number of ES256.
  if (options.contains("pubKeyCredParams") && options["pubKeyCredParams"].is_array()) {
    bool es256 = false;
    for (const auto& entry : options["pubKeyCredParams"])
      if (entry.is_object() && entry.contains("alg") && entry["alg"].is_number_integer() && entry["alg"].get<std::int64_t>() == -7)
        es256 = true;
    if (!es256) return fail(key_error("key_error", "the server does not accept ES256"));
  }
  const Bytes client_data = webauthn::client_data_json("webauthn.create", *challenge, *rp_id);
  const Bytes client_data_hash = crypto::sha256(client_data);
  auto credential_id = webauthn::random_bytes(32);
  if (!credential_id) return fail(credential_id.error());
  const std::string alias = platform_key_alias(*credential_id);

  // The hash of the client data is the attestation challenge, which ties the new key to the
  // server's challenge and the RP ID.
  auto created = store.create_key(alias, client_data_hash);
  if (!created) return fail(created.error());
  // The point built below is 04|x|y with fixed widths, so a coordinate of 31 bytes would shift the
  // rest. From here on the key exists, and each failure path has to delete it.
  if (created->x.size() != 32 || created->y.size() != 32 || created->chain.empty()) {
    store.delete_key(alias);
    return fail("keystore: unexpected key");
  }
  Bytes point{0x04};
  point.insert(point.end(), created->x.begin(), created->x.end());
  point.insert(point.end(), created->y.begin(), created->y.end());
  auto cose = webauthn::cose_p256_key(point, -7);
  if (!cose) {
    store.delete_key(alias);
    return fail("keystore: unexpected key");
  }
  // The user confirms the new credential with the fingerprint once.
  if (auto confirmed = store.sign(alias, client_data_hash, false); !confirmed) {
    store.delete_key(alias);
    // Sign-in hands this error to the inner backend; registration does not, and ends as cancelled
    // instead.
    if (is_fingerprint_fallback(confirmed.error()))
      return fail(key_error("key_cancelled", "fingerprint registration cancelled"));
    return fail(confirmed.error());
  }
  // The signature counter is 0 here and at sign-in, which in WebAuthn means that no counter is
  // kept. The AAGUID is 16 zero bytes.
  const Bytes auth_data = webauthn::authenticator_data(
      *rp_id, webauthn::kFlagUserPresent | webauthn::kFlagUserVerified | webauthn::kFlagAttestedData, 0,
      webauthn::attested_credential_data(Bytes(16, 0), *credential_id, *cose));
  // The attestation object itself claims "none"; the store's certificates travel beside it in
  // vorAndroidAttestation.
  const Bytes attestation = webauthn::attestation_object("none", cbor::Value(cbor::Map{}), auth_data);
  Json credential = webauthn::registration_credential(*credential_id, client_data, attestation, {"internal"});
  credential["authenticatorAttachment"] = "platform";
  credential["vorAndroidAttestation"] = created->chain;
  return credential;
}

Result<Json> platform_get_assertion(FingerprintKeyStore& store, const Json& options, ByteView credential_id) {
  auto rp_id = webauthn::rp_id_of_options(options, std::nullopt);
  if (!rp_id) return fail(rp_id.error());
  const std::string* challenge = webauthn::json_text(options, "challenge");
  if (!challenge) return fail("options without challenge");
  const Bytes client_data = webauthn::client_data_json("webauthn.get", *challenge, *rp_id);
  const Bytes auth_data = webauthn::authenticator_data(*rp_id, webauthn::kFlagUserPresent | webauthn::kFlagUserVerified, 0);
  // WebAuthn signs the authenticator data followed by the SHA-256 of the client data: 37 + 32 = 69
  // bytes here.
  Bytes message = auth_data;
  const Bytes hash = crypto::sha256(client_data);
  message.insert(message.end(), hash.begin(), hash.end());
  auto signature = store.sign(platform_key_alias(credential_id), message, true);
  if (!signature) return fail(signature.error());
  Json credential = webauthn::assertion_credential(vor::encode_base64url(credential_id), client_data, auth_data,
                                                   *signature, std::nullopt);
  credential["authenticatorAttachment"] = "platform";
  return credential;
}

Result<Json> FingerprintBackend::make_credential(const Json& options) {
  if (wants_platform(options)) return platform_make_credential(*store_, options);
  return inner_->make_credential(options);
}

Result<Json> FingerprintBackend::get_assertion(const Json& options) {
  auto credential_id = find_platform_credential(*store_, options);
  if (!credential_id) return inner_->get_assertion(options);
  auto result = platform_get_assertion(*store_, options, *credential_id);
  // Only the user's choice of the other method leads to the inner backend. Other errors are
  // returned, so a broken sensor does not silently start a second ceremony.
  if (!result && is_fingerprint_fallback(result.error())) return inner_->get_assertion(options);
  return result;
}

}  // namespace vor::authenticator
