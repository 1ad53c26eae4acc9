// What a device keeps about itself: device.json (plain text, indented) and the
// contents of its protected secret files (compact).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vor {

// A dotted-decimal IPv4 address: four parts 0..255 without leading zeros.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  static std::optional<Ipv4Address> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Ipv4Address&) const = default;
};

enum class NcryptProvider { Tpm, Software };

// Where the device key lives; the JSON form is an object tagged by "kind".
struct FileKeyStorage {
  bool operator==(const FileKeyStorage&) const = default;
};
struct NcryptKeyStorage {
  NcryptProvider provider = NcryptProvider::Tpm;
  std::string name;
  bool operator==(const NcryptKeyStorage&) const = default;
};
struct SecureEnclaveKeyStorage {
  bool operator==(const SecureEnclaveKeyStorage&) const = default;
};
struct AndroidKeystoreKeyStorage {
  std::string alias;
  bool strongbox = false;
  bool operator==(const AndroidKeystoreKeyStorage&) const = default;
};
using KeyStorage = std::variant<FileKeyStorage, NcryptKeyStorage, SecureEnclaveKeyStorage, AndroidKeystoreKeyStorage>;

struct DeviceState {
  std::string server_name;
  std::string rp_id;
  std::string user;
  std::string device_id;
  std::string device_name;
  Ipv4Address address;
  Ipv4Address gateway;
  std::vector<std::string> endpoints;
  std::string server_key;
  std::string ca_pem;
  std::string cert_pem;
  KeyStorage key_storage;
  std::string key_protection;
  std::string status;
  std::optional<std::string> verification_code;
  std::int64_t enrolled_at = 0;
  bool operator==(const DeviceState&) const = default;
};

// The records that hold key material wipe it when they are released.

// wireguard.secret
struct WgSecrets {
  std::string private_key;
  std::string psk;
  ~WgSecrets();
  bool operator==(const WgSecrets&) const = default;
};

// mls.secret: the MLS identity, its signature public key, the key store's
// entries as pairs of standard Base64 texts, and per conversation the server
// sequence through which the state has consumed its messages (missing in
// files of older versions).
struct Persisted {
  std::string identity;
  Bytes signer_public;
  std::vector<std::pair<std::string, std::string>> values;
  std::map<std::string, std::int64_t> consumed;
  ~Persisted();
  bool operator==(const Persisted&) const = default;
};

// history.secret
struct Stored {
  std::string id;
  std::string key;
  ~Stored();
  bool operator==(const Stored&) const = default;
};

// The software authenticator's state.
struct SoftState {
  std::map<std::string, std::string> credentials;
  std::uint32_t counter = 0;
  std::map<std::string, std::string> hmac;
  ~SoftState();
  bool operator==(const SoftState&) const = default;
};

// Raises the signature counter by one and gives the new value. At its 32-bit
// maximum the counter is refused rather than wrapped to 0: relying parties take
// a counter that goes back as a sign of a cloned key.
Result<std::uint32_t> advance_signature_counter(SoftState& state);

std::string device_state_to_json(const DeviceState& state);
Result<DeviceState> device_state_from_json(std::string_view text);
std::string wg_secrets_to_json(const WgSecrets& secrets);
Result<WgSecrets> wg_secrets_from_json(std::string_view text);
std::string persisted_to_json(const Persisted& state);
Result<Persisted> persisted_from_json(std::string_view text);
std::string stored_key_to_json(const Stored& key);
Result<Stored> stored_key_from_json(std::string_view text);
std::string soft_state_to_json(const SoftState& state);
Result<SoftState> soft_state_from_json(std::string_view text);
// The state as its file was read (its content, or none when there is no file):
// only a missing file starts the empty state. A file that exists but can't be
// read, or doesn't read as a state, is an error: starting empty would let the
// next save drop every credential.
Result<SoftState> soft_state_from_file(const Result<std::optional<Bytes>>& file);

}  // namespace vor
