/*
 * Works on the shared Core: it keeps file transfers and an installation from overlapping, turns
 * empty slots into named errors, and builds the status record. Transfers and the installer meet at
 * install_gate, where each side checks the other's mark before setting its own. The slot readers
 * copy a shared_ptr out, so the object outlives a slot that is emptied meanwhile.
 */
#include "app/core.h"

#include <unistd.h>

#include <climits>

#include "base/utf8.h"
#include "core/connection/connection.h"
#include "profile/profile.h"
#include "core/messenger/messenger.h"
#include "platform/data_protection/data_protection.h"
#include "platform/user_folders/user_folders.h"
#include "update/update.h"

namespace vor::app {

Result<TransferGuard> TransferGuard::start(Core& core) {
  std::lock_guard lock(core.install_gate);
  if (core.installing) return fail("update_busy");
  core.transfers_running.fetch_add(1);
  return TransferGuard(core);
}

// A moved-from guard holds null, so each counted transfer is subtracted once. The gate isn't
// needed here: an installer that reads the old count is merely refused.
TransferGuard::~TransferGuard() {
  if (core_) core_->transfers_running.fetch_sub(1);
}

// Refuses at once instead of waiting. Each success needs an end_install, or later transfers and
// installations keep getting "update_busy".
Result<void> begin_install(Core& core) {
  std::lock_guard lock(core.install_gate);
  if (core.installing || core.transfers_running.load() > 0) return fail("update_busy");
  core.installing = true;
  return {};
}

void end_install(Core& core) {
  std::lock_guard lock(core.install_gate);
  core.installing = false;
}

Result<std::shared_ptr<core::Connection>> core_connection(Core& core) {
  auto connection = core.connection.get();
  if (!connection) return fail("not_connected");
  return connection;
}

Result<std::shared_ptr<core::Messenger>> core_session(Core& core) {
  auto messenger = core.session.get();
  if (!messenger) return fail("not_signed_in");
  return messenger;
}

std::shared_ptr<platform::MasterKeyStore> device_secret_store(const Core& core) {
  if (!core.device_keys.secrets) return platform::default_master_key_store();
  // An empty owner makes this pointer uncounted: it never deletes the store, which must outlive
  // every copy.
  return std::shared_ptr<platform::MasterKeyStore>(std::shared_ptr<void>(), core.device_keys.secrets);
}

Result<std::filesystem::path> profile_dir() {
  auto dir = platform::profile_dir();
  if (!dir) return fail(dir.error().to_string());
  return dir;
}

AppStatus app_status(Core& core) {
  static std::once_flag marker_written;
  std::call_once(marker_written, update::write_update_marker);

  std::optional<DeviceState> device;
  if (auto dir = profile_dir()) {
    // Damaged or unreadable counts as not enrolled; the status never fails.
    if (auto loaded = profile::load_device_state(*dir)) device = std::move(*loaded);
  }
  // One copy serves both connected and signed_in, so they describe the same connection.
  const auto connection = core.connection.get();

  AppStatus status;
  status.version = std::string(kVersion);
  status.platform = std::string(kPlatform);
  status.enrolled = device.has_value();
  if (device) {
    status.status = device->status;
    status.server_name = device->server_name;
    status.server_host = device->rp_id;
    status.user = device->user;
    status.device_name = device->device_name;
    status.verification_code = device->verification_code;
    status.key_protection = device->key_protection;
  }
  status.connected = connection != nullptr;
  status.signed_in = connection && connection->is_signed_in();
  return status;
}

std::string default_device_name() {
  // The zeroed last byte is never offered to gethostname, so a truncated name still ends.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return to_valid_utf8(name);
}

std::string log_prefix(std::string_view text) {
  // With seven ASCII letters and then a two-byte character, byte 8 is a continuation byte, so the
  // cut moves back to 7.
  std::size_t cut = std::min<std::size_t>(text.size(), 8);
  // Back off continuation bytes so the cut lands on a character's start.
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace vor::app
