#include "profile/profile.h"

#include "base/file_io.h"

namespace vor::profile {

Result<std::optional<DeviceState>> load_device_state(const std::filesystem::path& profile) {
  auto content = read_file(profile / kDeviceStateFile);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return std::optional<DeviceState>();
  auto state = device_state_from_json(to_text(**content));
  if (!state) return fail(std::move(state.error()).context("device.json is damaged"));
  return std::optional<DeviceState>(std::move(*state));
}

Result<void> save_device_state(const DeviceState& state, const std::filesystem::path& profile) {
  auto folder = create_private_folder(profile);
  if (!folder) return folder;
  return write_file(profile / kDeviceStateFile, device_state_to_json(state));
}

Result<bool> mark_device_active(DeviceState& state, const std::filesystem::path& profile) {
  if (state.status == kActiveStatus) return false;
  DeviceState changed = state;
  changed.status = std::string(kActiveStatus);
  changed.verification_code.reset();  // only shown while the device waits
  auto saved = save_device_state(changed, profile);
  if (!saved) return fail(std::move(saved.error()));
  state = std::move(changed);
  return true;
}

Result<WgSecrets> load_wireguard_secrets(const std::filesystem::path& profile, platform::MasterKeyStore& keys) {
  // The plaintext is SecretBytes, wiped when it goes, parsed or not; it is
  // read in place so that no unwiped copy is made.
  auto plain = read_secret_file(profile / kWireguardSecretsFile, keys);
  if (!plain) return fail(std::move(plain.error()));
  return wg_secrets_from_json(as_text(plain->view()));
}

}  // namespace vor::profile
