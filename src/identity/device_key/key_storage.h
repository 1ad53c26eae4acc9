// Where a device key lives, as device.json records it.
#pragma once

#include <string>
#include <variant>

namespace vor::identity {

enum class NcryptProvider { Tpm, Software };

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

}  // namespace vor::identity
