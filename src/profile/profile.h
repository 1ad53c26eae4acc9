// The enrolled device's files in the profile folder, and protected secret
// files: whole files whose content is protected for the current user
// (platform/data_protection) and replaced through a temporary sibling.
#pragma once

#include <filesystem>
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
inline constexpr std::string_view kHistoryKeyFile = "history.secret";
inline constexpr std::string_view kSealedSecretsFile = "secrets.se";

// The status a device state has once the device has connected.
inline constexpr std::string_view kActiveStatus = "active";

// The temporary name a file of the profile folder is written through: the
// extension replaced by "tmp", except for "device.key", which would share
// "device.tmp" with "device.json".
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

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
