/*
 * Answers registration and sign-in with software P-256 keys held in one state of credentials, PRF
 * secrets and a shared signature counter. Each ceremony works on a copy of that state, advances
 * the counter in it and commits it before any response goes out, so a failure before the commit
 * changes nothing. The mutex is held from the copy to the commit; without it two ceremonies could
 * use the same counter value or lose each other's changes.
 */
#include "identity/authenticator/soft_authenticator.h"

#include "crypto/crypto.h"
#include "identity/authenticator/credential_key.h"

namespace vor::authenticator {
namespace {

using webauthn::Json;

constexpr std::uint8_t kRegistrationFlags =
    webauthn::kFlagUserPresent | webauthn::kFlagUserVerified | webauthn::kFlagAttestedData;
constexpr std::uint8_t kAssertionFlags = webauthn::kFlagUserPresent | webauthn::kFlagUserVerified;

}  // namespace

// A state that fails to load is an error here and never replaced by an empty one, since the next
// commit would overwrite the file.
Result<std::unique_ptr<SoftAuthenticator>> open_soft_authenticator(const std::filesystem::path& path,
                                                                   std::shared_ptr<platform::MasterKeyStore> keys) {
  auto state = load_soft_state(path, *keys);
  if (!state) return fail(state.error());
  return std::make_unique<SoftAuthenticator>(path, std::move(keys), std::move(*state));
}

// Without a path commit skips the save, so the null key store is never dereferenced.
std::unique_ptr<SoftAuthenticator> memory_soft_authenticator() {
  return std::make_unique<SoftAuthenticator>(std::nullopt, nullptr, SoftState{});
}

SoftState SoftAuthenticator::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Result<void> SoftAuthenticator::commit(SoftState next) {
  if (path_)
    if (auto saved = save_soft_state(*path_, next, *keys_); !saved) return saved;
  state_ = std::move(next);
  return {};
}

Result<Json> SoftAuthenticator::make_credential(const Json& options) {
  auto target = webauthn::ceremony_target(options, webauthn::Ceremony::create);
  if (!target) return fail(target.error());
  const auto& [rp_id, challenge] = *target;
  // Only the presence of vorPrf counts at registration; its value is not looked at.
  const bool wants_prf = options.contains("vorPrf");

  // The key and id don't depend on the state, so they are made before the lock is taken.
  auto key = CredentialKey::generate();
  if (!key) return fail(key.error());
  auto id = webauthn::random_bytes(32);
  if (!id) return fail(id.error());
  auto cose = webauthn::cose_p256_key(key->public_point(), -7);
  if (!cose) return fail("key");
  const Bytes attested = webauthn::attested_credential_data(Bytes(16, 0), *id, *cose);
  const std::string id_text = vor::encode_base64url(*id);

  std::lock_guard lock(mutex_);
  SoftState next = state_;
  auto counter = advance_signature_counter(next);
  if (!counter) return fail(counter.error());
  const Bytes auth_data = webauthn::authenticator_data(rp_id, kRegistrationFlags, *counter, attested);
  const Bytes attestation = webauthn::attestation_object("none", cbor::Value(cbor::Map{}), auth_data);
  // The private key is stored under the id's base64url text, the same text that sign-in looks up.
  next.credentials[id_text] = vor::encode_base64url(key->pkcs8().view());
  if (wants_prf) {
    auto secret = webauthn::random_bytes(32);
    if (!secret) return fail(secret.error());
    next.hmac[id_text] = vor::encode_base64url(*secret);
    secure_wipe(*secret);
  }
  // The credential is returned only after its key is saved, so a server can't be given an id whose
  // key was lost.
  if (auto saved = commit(std::move(next)); !saved) return fail(saved.error());

  const Bytes client_data = webauthn::client_data_json("webauthn.create", challenge, rp_id);
  Json credential = webauthn::registration_credential(*id, client_data, attestation, {"usb"});
  if (wants_prf) credential["vorPrfEnabled"] = true;
  return credential;
}

Result<Json> SoftAuthenticator::get_assertion(const Json& options) {
  auto target = webauthn::ceremony_target(options, webauthn::Ceremony::get);
  if (!target) return fail(target.error());
  const auto& [rp_id, challenge] = *target;
  std::lock_guard lock(mutex_);

  // Points into options, not into state_, so it stays valid when commit replaces the state. Ids
  // are compared as exact text, letter case included.
  const std::string* matched = nullptr;
  if (options.contains("allowCredentials") && options["allowCredentials"].is_array())
    for (const auto& entry : options["allowCredentials"])
      if (const std::string* id = webauthn::json_text(entry, "id"); id && state_.credentials.contains(*id)) {
        matched = id;
        break;
      }
  if (!matched) return fail("this security key is not registered for this account");

  auto document = webauthn::decode_base64url(state_.credentials.at(*matched));
  if (!document) return fail(document.error());
  auto key = CredentialKey::from_pkcs8(*document);
  // Wiped before the result is checked, so the decoded private key is cleared on the failure path
  // too.
  secure_wipe(*document);
  if (!key) return fail(key.error());

  SoftState next = state_;
  auto counter = advance_signature_counter(next);
  if (!counter) return fail(counter.error());
  const Bytes auth_data = webauthn::authenticator_data(rp_id, kAssertionFlags, *counter);
  // The counter is saved before signing. If signing then fails, a number is skipped, but none is
  // used twice.
  if (auto saved = commit(std::move(next)); !saved) return fail(saved.error());

  const Bytes client_data = webauthn::client_data_json("webauthn.get", challenge, rp_id);
  Bytes message = auth_data;
  const Bytes hash = crypto::sha256(client_data);
  message.insert(message.end(), hash.begin(), hash.end());
  auto signature = key->sign(message);
  if (!signature) return fail(signature.error());
  Json credential = webauthn::assertion_credential(*matched, client_data, auth_data, *signature, std::nullopt);

  const Json* prf = options.contains("vorPrf") ? &options["vorPrf"] : nullptr;
  const std::string* salt_text = prf ? webauthn::json_text(*prf, "salt") : nullptr;
  // The PRF part needs both a salt in the request and a secret from registration. If either is
  // missing, the assertion succeeds without vorPrf.
  if (auto secret_text = state_.hmac.find(*matched); salt_text && secret_text != state_.hmac.end()) {
    auto secret = webauthn::decode_base64url(secret_text->second);
    if (!secret) return fail(secret.error());
    auto salt = webauthn::decode_base64url(*salt_text);
    if (!salt) {
      secure_wipe(*secret);
      return fail(salt.error());
    }
    // The secret is the HMAC key and the decoded salt the message, so the same credential and salt
    // give the same 32 bytes, and a salt of another length works too.
    Bytes output = crypto::hmac_sha256(*secret, *salt);
    secure_wipe(*secret);
    credential["vorPrf"] = vor::encode_base64url(output);
    secure_wipe(output);
  }
  return credential;
}

}  // namespace vor::authenticator
