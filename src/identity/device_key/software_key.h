// The device key in software: a P-256 key pair whose PKCS#8 form is kept in
// a protected key file as PEM ("PRIVATE KEY").
#pragma once

#include <filesystem>
#include <memory>

#include "identity/device_key/device_key.h"

namespace vor::identity {

class SoftwareKey final : public DeviceKey {
 public:
  SoftwareKey(SecretBytes scalar, Bytes point) : scalar_(std::move(scalar)), point_(std::move(point)) {}
  std::string debug_name() const override { return "SoftwareKey"; }
  const Bytes& public_key() const override { return point_; }
  Result<Bytes> sign_digest(ByteView digest) const override;
  // The key file's content: PKCS#8 in PEM, lines of 64 characters.
  Result<SecretBytes> pem() const;

 private:
  SecretBytes scalar_;
  Bytes point_;
};

Result<std::shared_ptr<SoftwareKey>> generate_software_key();
// A PKCS#8 document of a P-256 key.
Result<std::shared_ptr<SoftwareKey>> software_key_from_pkcs8(ByteView der);

Result<void> write_software_key(const SoftwareKey& key, const std::filesystem::path& path,
                                platform::MasterKeyStore& secrets);
Result<std::shared_ptr<SoftwareKey>> read_software_key(const std::filesystem::path& path,
                                                       platform::MasterKeyStore& secrets);

}  // namespace vor::identity
