// The device key: the P-256 key that identifies an enrolled device and signs
// the TLS client authentication of every connection. It lives in the TPM
// (created under the storage root key, its blobs in the profile directory)
// or, where asked for, in a protected key file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "identity/device_key/key_storage.h"
#include "identity/tpm/attestation.h"
#include "platform/data_protection/data_protection.h"
#include "platform/tpm/transport.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

namespace vor::identity {

// Immutable once made; shared between threads, which may sign at once.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // The implementation's name only; never key material.
  virtual std::string debug_name() const = 0;
  // The 65-byte uncompressed point: 0x04, X, Y.
  virtual const Bytes& public_key() const = 0;
  // DER ECDSA P-256 signature over the SHA-256 of the message.
  Result<Bytes> sign(ByteView message) const;
  // DER ECDSA P-256 signature over a 32-byte SHA-256 digest (what TLS hands over).
  virtual Result<Bytes> sign_digest(ByteView digest) const = 0;
};
using SharedDeviceKey = std::shared_ptr<const DeviceKey>;

enum class KeyStorageChoice {
  Default,   // a TPM key; a failing TPM gives advice to enroll with a software key
  Tpm,       // a TPM key, asked for explicitly
  Software,  // a key in the protected key file
};

struct DeviceKeyOptions {
  // Where the TPM is: the TCTI string from the settings.
  std::string tcti = platform::default_tcti();
  // What protects software key files; none means the user's default store.
  platform::MasterKeyStore* secrets = nullptr;
};

// The key the storage describes; nothing is created or changed. The key file
// path is the profile's "device.key"; TPM key blobs sit beside it.
Result<SharedDeviceKey> device_key_from_storage(const KeyStorage& storage, const std::filesystem::path& key_file,
                                                const DeviceKeyOptions& options = {});
// The key that the profile's "device.json" names, with its "device.key" as
// the key file.
Result<SharedDeviceKey> load_device_key(const DeviceState& state, const std::filesystem::path& profile,
                                        const DeviceKeyOptions& options = {});

struct CreatedDeviceKey {
  KeyStorage storage;
  SharedDeviceKey key;
};
Result<CreatedDeviceKey> create_device_key(KeyStorageChoice choice, const std::filesystem::path& key_file,
                                           const DeviceKeyOptions& options = {});

// Best effort; reports nothing.
void delete_device_key(const KeyStorage& storage, const std::filesystem::path& key_file);

// Proves to the server that a TPM-held device key lives in a TPM it can
// check; other keys fail.
Result<tpm::TpmProof> attest_device_key(const DeviceKey& key, tpm::AttestationRelay& relay, const tpm::LogLine& log);

// An OpenSSL key whose private operations are the device key's sign, so a
// TPM key never leaves the TPM. The object keeps the device key alive.
Result<EVP_PKEY*> device_key_as_openssl_key(SharedDeviceKey key);

// Makes TLS client authentication on the context use the device key and its
// certificate (DER), offering only ecdsa_secp256r1_sha256 and showing the
// certificate only to a server that accepts that scheme.
Result<void> use_device_key_for_tls(SSL_CTX* context, SharedDeviceKey key, ByteView certificate_der);

// Helpers that live beside the device key.

// 64 bytes r||s to a DER ECDSA signature.
Result<Bytes> ecdsa_signature_to_der(ByteView raw);
// 8 random bytes as 16 lower-case hexadecimal digits.
std::string random_hex_id();
// The DER of the first PEM block with that label.
Result<Bytes> parse_pem(ByteView data, std::string_view label);

}  // namespace vor::identity
