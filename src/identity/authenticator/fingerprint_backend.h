// A platform authenticator over a host key store whose keys sign only after a
// fingerprint check: ES256 credentials whose private keys never leave the
// store. Platform registrations and sign-ins with a stored credential are
// served here; everything else goes to the inner backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/webauthn/webauthn.h"

namespace vor::authenticator {

struct CreatedKey {
  Bytes x, y;                      // the public point's coordinates
  std::vector<std::string> chain;  // the store's attestation certificates
};

class FingerprintKeyStore {
 public:
  virtual ~FingerprintKeyStore() = default;
  virtual Result<void> ensure_ready() = 0;
  // A new P-256 key under the alias, the challenge bound into its attestation.
  virtual Result<CreatedKey> create_key(const std::string& alias, ByteView challenge) = 0;
  virtual bool has_key(const std::string& alias) = 0;
  virtual void delete_key(const std::string& alias) = 0;
  // DER ECDSA over SHA-256 of the message, after the fingerprint check. The
  // user choosing the other method is KeyError "fingerprint_fallback".
  virtual Result<Bytes> sign(const std::string& alias, ByteView message, bool for_sign_in) = 0;
};

// "vorlith-fp-" and the credential id in lower-case hex.
std::string platform_key_alias(ByteView credential_id);
bool is_fingerprint_fallback(const Error& error);

std::optional<Bytes> find_platform_credential(FingerprintKeyStore& store, const webauthn::Json& options);
Result<webauthn::Json> platform_make_credential(FingerprintKeyStore& store, const webauthn::Json& options);
Result<webauthn::Json> platform_get_assertion(FingerprintKeyStore& store, const webauthn::Json& options,
                                              ByteView credential_id);

class FingerprintBackend : public webauthn::SecurityKeyBackend {
 public:
  FingerprintBackend(std::shared_ptr<FingerprintKeyStore> store, std::unique_ptr<webauthn::SecurityKeyBackend> inner)
      : store_(std::move(store)), inner_(std::move(inner)) {}
  Result<webauthn::Json> make_credential(const webauthn::Json& options) override;
  Result<webauthn::Json> get_assertion(const webauthn::Json& options) override;

 private:
  std::shared_ptr<FingerprintKeyStore> store_;
  std::unique_ptr<webauthn::SecurityKeyBackend> inner_;
};

}  // namespace vor::authenticator
