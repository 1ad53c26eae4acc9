// Protection of secrets at rest for the current user.
//
// Protected data is AES-256-GCM under a per-user master key, with a versioned
// header and a fixed application text bound in as associated data:
//
//   "VDP" | version 0x01 | nonce (12) | ciphertext | tag (16)
//
// The master key lives in the desktop's Secret Service when a session bus
// offers one, otherwise in a 0600 key file under $XDG_DATA_HOME. Which of the
// two holds it is remembered beside the key file, so a session without its
// keyring reports "master key unavailable" instead of making a new key that
// would make every protected file unreadable.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::platform {

// The code of every failure to reach the master key; never reported as
// damaged data.
inline constexpr const char* kMasterKeyUnavailable = "master key unavailable";

class MasterKeyStore {
 public:
  virtual ~MasterKeyStore() = default;
  // The 32-byte master key. With `create` set, a missing key is made and
  // stored first; without it a missing key is "master key unavailable".
  virtual Result<SecretBytes> master_key(bool create) = 0;
};

// A key file (created 0600, its folder 0700).
std::shared_ptr<MasterKeyStore> key_file_store(std::filesystem::path path);
// A Secret Service item labelled for this application and the given folder.
std::shared_ptr<MasterKeyStore> secret_service_store(std::filesystem::path data_dir);
// The store for a data folder: whichever one its marker names; for a folder
// without one, the Secret Service when it answers, else the key file.
std::shared_ptr<MasterKeyStore> master_key_store_for(std::filesystem::path data_dir);
// master_key_store_for($XDG_DATA_HOME/com.vorlith.app), made once per process.
std::shared_ptr<MasterKeyStore> default_master_key_store();

Result<Bytes> protect_data(MasterKeyStore& store, ByteView plaintext);
// The same into `blob`, whose memory is reused (it is resized to fit).
Result<void> protect_data_into(MasterKeyStore& store, ByteView plaintext, Bytes& blob);
Result<SecretBytes> unprotect_data(MasterKeyStore& store, ByteView blob);

}  // namespace vor::platform
