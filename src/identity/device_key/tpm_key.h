// The device key in the TPM: a P-256 signing key under the storage root key.
// Its public area and its wrapped private part live in the profile
// directory as "{name}.pub" and "{name}.priv"; only the TPM can use them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "identity/device_key/device_key.h"

namespace vor::identity {

class TpmKey final : public DeviceKey {
 public:
  TpmKey(std::shared_ptr<platform::TpmTransport> tpm, std::uint32_t handle, Bytes public_area, Bytes point)
      : tpm_(std::move(tpm)), handle_(handle), public_area_(std::move(public_area)), point_(std::move(point)) {}
  ~TpmKey() override;
  TpmKey(const TpmKey&) = delete;
  TpmKey& operator=(const TpmKey&) = delete;

  // Its storage kind is "ncrypt"; the name says so in diagnostics.
  std::string debug_name() const override { return "NcryptKey"; }
  const Bytes& public_key() const override { return point_; }
  Result<Bytes> sign_digest(ByteView digest) const override;

  Result<tpm::TpmProof> attest(tpm::AttestationRelay& relay, const tpm::LogLine& log) const;

 private:
  std::shared_ptr<platform::TpmTransport> tpm_;
  std::uint32_t handle_;
  Bytes public_area_;
  Bytes point_;
};

// Key names come from device.json; only these may become file names.
bool valid_key_name(std::string_view name);

Result<std::shared_ptr<TpmKey>> create_tpm_key(const DeviceKeyOptions& settings, const std::filesystem::path& folder,
                                               const std::string& name);
Result<std::shared_ptr<TpmKey>> open_tpm_key(const DeviceKeyOptions& settings, const std::filesystem::path& folder,
                                             const std::string& name);
void delete_tpm_key(const std::filesystem::path& folder, const std::string& name);

}  // namespace vor::identity
