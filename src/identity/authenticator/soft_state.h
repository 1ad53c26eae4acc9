// The software authenticator's state and its protected state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/json_record.h"
#include "platform/data_protection/data_protection.h"

namespace vor::authenticator {

struct SoftState {
  // credential id (URL-safe Base64) -> PKCS#8 private key (URL-safe Base64)
  std::map<std::string, std::string> credentials;
  std::uint32_t counter = 0;
  // credential id -> 32-byte PRF secret (URL-safe Base64)
  std::map<std::string, std::string> hmac;

  SoftState() = default;
  SoftState(const SoftState&) = default;
  SoftState& operator=(const SoftState&) = default;
  ~SoftState();
};

constexpr auto json_record(const SoftState*) {
  using namespace vor::json;
  return record<SoftState>("struct SoftState", field("credentials", &SoftState::credentials),
                           field("counter", &SoftState::counter), field("hmac", &SoftState::hmac, defaulted));
}

// The state in the file. Only a file that does not exist gives the empty
// state: a file that can't be read or decrypted is an error, so that the
// next save can never overwrite credentials that are merely unreadable now.
// A file of plain JSON (from before it was protected) is still read.
Result<SoftState> load_soft_state(const std::filesystem::path& path, platform::MasterKeyStore& keys);

// Protects the compact JSON and writes it whole through a "tmp" sibling.
Result<void> save_soft_state(const std::filesystem::path& path, const SoftState& state, platform::MasterKeyStore& keys);

}  // namespace vor::authenticator
