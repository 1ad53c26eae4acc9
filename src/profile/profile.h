// The profile folder: the enrolled device's file names, protected secret
// files (whole files whose content is protected for the current user by
// platform/data_protection, replaced through a temporary sibling of their
// own), and the profile lock that keeps a second process out.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/data_protection/data_protection.h"
#include "records/records.h"

namespace vor::profile {

inline constexpr std::string_view kDeviceStateFile = "device.json";
inline constexpr std::string_view kDeviceKeyFile = "device.key";
inline constexpr std::string_view kWireguardSecretsFile = "wireguard.secret";
inline constexpr std::string_view kMlsStateFile = "mls.secret";
inline constexpr std::string_view kLocalStoreFile = "messages.secret";
// The saves made since messages.secret was last written whole.
inline constexpr std::string_view kLocalStoreJournalFile = "messages.journal";
inline constexpr std::string_view kHistoryKeyFile = "history.secret";
inline constexpr std::string_view kSealedSecretsFile = "secrets.se";

inline constexpr std::string_view kProfileLockFile = "profile.lock";

// The status a device state has once the device has connected.
inline constexpr std::string_view kActiveStatus = "active";

inline constexpr std::string_view kProfileInUse = "the profile is in use by another process";

// An flock on the folder's "profile.lock", held while a connection, a
// messenger or an enrollment uses the folder, so that two processes never
// write its files at once. Every user in this process shares one lock, which
// goes with its last holder.
class ProfileLock {
 public:
  explicit ProfileLock(int fd) : fd_(fd) {}
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

 private:
  int fd_;
};
using SharedProfileLock = std::shared_ptr<const ProfileLock>;

// Locks the folder, creating it (0700) when it is missing. Fails at once with
// "the profile is in use by another process" while another process holds
// it. Taking the lock removes the temporary files of writers that died.
Result<SharedProfileLock> lock_profile(const std::filesystem::path& profile);

// The plaintext of a protected secret file. A missing file is an error
// ("reading {path}: ..."); a refusal to open it has the context
// "decrypting {path}" (a missing master key keeps its own code,
// platform::kMasterKeyUnavailable).
Result<SecretBytes> read_secret_file(const std::filesystem::path& path,
                                     platform::MasterKeyStore& keys = *platform::default_master_key_store());
// The same, with none for a file that doesn't exist: for callers that start
// afresh only then.
Result<std::optional<SecretBytes>> read_secret_file_if_present(
    const std::filesystem::path& path, platform::MasterKeyStore& keys = *platform::default_master_key_store());
// Protects and writes the file whole ("writing {path}: ..." on failure; the old
// file stays as it was). The folder must exist.
Result<void> write_secret_file(const std::filesystem::path& path, ByteView plaintext,
                               platform::MasterKeyStore& keys = *platform::default_master_key_store());
// The same, protecting into `sealed`, whose memory is kept for the next write
// of a large file.
Result<void> write_secret_file(const std::filesystem::path& path, ByteView plaintext, platform::MasterKeyStore& keys,
                               Bytes& sealed);

// The device state of "device.json"; none when the file doesn't exist. Other
// read failures come back as they are; text that is no device state fails
// with "device.json is damaged: ...".
Result<std::optional<DeviceState>> load_device_state(const std::filesystem::path& profile);
// Writes "device.json" whole, creating the profile folder (0700) first.
Result<void> save_device_state(const DeviceState& state, const std::filesystem::path& profile);
// After a successful connection: sets the status to "active", drops the
// verification code and saves the state when it isn't active yet (true when
// it saved). On failure `state`
// stays as it was; callers go on regardless.
Result<bool> mark_device_active(DeviceState& state, const std::filesystem::path& profile);

// The WireGuard keys of "wireguard.secret"; the decrypted text is wiped.
Result<WgSecrets> load_wireguard_secrets(const std::filesystem::path& profile,
                                         platform::MasterKeyStore& keys = *platform::default_master_key_store());

}  // namespace vor::profile
