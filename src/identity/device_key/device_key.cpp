#include "identity/device_key/device_key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/base64.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "identity/device_key/software_key.h"
#include "identity/device_key/tpm_key.h"
#include "profile/profile.h"

namespace vor::identity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyNamePrefix = "Vorlith-";

// A software key kept under a key-store name lives in its own protected file.
Result<fs::path> named_software_key_file(const fs::path& key_file, const std::string& name) {
  if (!valid_key_name(name)) return fail("invalid device key name");
  return key_file.parent_path() / (name + ".key");
}

platform::MasterKeyStore& secrets_of(const DeviceKeyOptions& options) {
  return options.secrets ? *options.secrets : *platform::default_master_key_store();
}

template <class Key>
Result<SharedDeviceKey> shared(Result<std::shared_ptr<Key>> key) {
  if (!key) return fail(std::move(key.error()));
  return SharedDeviceKey(std::move(*key));
}

}  // namespace

Result<Bytes> DeviceKey::sign(ByteView message) const { return sign_digest(crypto::sha256(message)); }

Result<SharedDeviceKey> device_key_from_storage(const KeyStorage& storage, const fs::path& key_file,
                                                const DeviceKeyOptions& options) {
  if (std::holds_alternative<FileKeyStorage>(storage)) return shared(read_software_key(key_file, secrets_of(options)));
  if (const auto* ncrypt = std::get_if<NcryptKeyStorage>(&storage)) {
    if (ncrypt->provider == NcryptProvider::Tpm) return shared(open_tpm_key(options, key_file.parent_path(), ncrypt->name));
    Result<fs::path> path = named_software_key_file(key_file, ncrypt->name);
    if (!path) return fail(std::move(path.error()));
    return shared(read_software_key(*path, secrets_of(options)));
  }
  if (std::holds_alternative<SecureEnclaveKeyStorage>(storage)) {
    std::ifstream in(key_file, std::ios::binary);
    if (!in) return fail(Error(std::string(std::strerror(errno))).context("reading " + key_file.string()));
    return fail("secure_enclave_unavailable");
  }
  return fail("this device key is in an Android keystore");
}

Result<SharedDeviceKey> load_device_key(const DeviceState& state, const fs::path& profile, const DeviceKeyOptions& options) {
  return device_key_from_storage(state.key_storage, profile / profile::kDeviceKeyFile, options);
}

Result<CreatedDeviceKey> create_device_key(KeyStorageChoice choice, const fs::path& key_file, const DeviceKeyOptions& options) {
  if (choice == KeyStorageChoice::Software) {
    Result<std::shared_ptr<SoftwareKey>> key = generate_software_key();
    if (!key) return fail(std::move(key.error()));
    if (Result<void> written = write_software_key(**key, key_file, secrets_of(options)); !written) return fail(std::move(written.error()));
    return CreatedDeviceKey{FileKeyStorage{}, std::move(*key)};
  }
  std::string name = std::string(kKeyNamePrefix) + random_hex_id();
  Result<std::shared_ptr<TpmKey>> key = create_tpm_key(options, key_file.parent_path(), name);
  if (!key) {
    if (choice == KeyStorageChoice::Tpm) return fail(std::move(key.error().context("creating the device key in the TPM")));
    return fail("no usable TPM 2.0 (" + key.error().to_string() +
                "); to enroll with a software key (reduced security), run enroll again with --key-storage software");
  }
  return CreatedDeviceKey{NcryptKeyStorage{NcryptProvider::Tpm, name}, std::move(*key)};
}

void delete_device_key(const KeyStorage& storage, const fs::path& key_file) {
  std::error_code ignored;
  if (std::holds_alternative<FileKeyStorage>(storage) || std::holds_alternative<SecureEnclaveKeyStorage>(storage)) {
    fs::remove(key_file, ignored);
  } else if (const auto* ncrypt = std::get_if<NcryptKeyStorage>(&storage)) {
    if (ncrypt->provider == NcryptProvider::Tpm) {
      delete_tpm_key(key_file.parent_path(), ncrypt->name);
    } else if (Result<fs::path> path = named_software_key_file(key_file, ncrypt->name)) {
      fs::remove(*path, ignored);
    }
  }
}

Result<tpm::TpmProof> attest_device_key(const DeviceKey& key, tpm::AttestationRelay& relay, const tpm::LogLine& log) {
  const auto* tpm_key = dynamic_cast<const TpmKey*>(&key);
  if (!tpm_key) return fail("the device key is not in a TPM");
  return tpm_key->attest(relay, log);
}

Result<Bytes> ecdsa_signature_to_der(ByteView raw) {
  if (raw.size() != 64) return fail("unexpected ECDSA signature length " + std::to_string(raw.size()));
  return crypto::ecdsa_der_from_rs(raw.first(32), raw.last(32));
}

std::string random_hex_id() {
  std::uint8_t bytes[8];
  // Without randomness no name is safe to hand out.
  if (!fill_random(bytes)) std::abort();
  return to_hex(bytes);
}

}  // namespace vor::identity
