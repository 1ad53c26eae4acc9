// A security key emulated in software, for tests and development only: it
// never asks the user and always reports the user as present and verified,
// so it is never offered as a backend to users. Credentials are ES256 keys
// kept in a protected state file, with one signature counter for all.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "identity/authenticator/soft_state.h"
#include "identity/webauthn/webauthn.h"

namespace vor::authenticator {

class SoftAuthenticator : public webauthn::SecurityKeyBackend {
 public:
  // Without a path the state lives in memory only.
  SoftAuthenticator(std::optional<std::filesystem::path> path, std::shared_ptr<platform::MasterKeyStore> keys,
                    SoftState state)
      : path_(std::move(path)), keys_(std::move(keys)), state_(std::move(state)) {}

  Result<webauthn::Json> make_credential(const webauthn::Json& options) override;
  Result<webauthn::Json> get_assertion(const webauthn::Json& options) override;

  SoftState state() const;

 private:
  // Saves the next state and only then takes it, so that what is in memory
  // is never ahead of the file (mutex_ held).
  Result<void> commit(SoftState next);

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<platform::MasterKeyStore> keys_;
  mutable std::mutex mutex_;
  SoftState state_;
};

Result<std::unique_ptr<SoftAuthenticator>> open_soft_authenticator(
    const std::filesystem::path& path, std::shared_ptr<platform::MasterKeyStore> keys = platform::default_master_key_store());
std::unique_ptr<SoftAuthenticator> memory_soft_authenticator();

}  // namespace vor::authenticator
