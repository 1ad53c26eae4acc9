// The program's own updater, from the build's release settings.
#include "update/update.h"

#include <cstdio>
#include <thread>

#include "update/build_settings.h"
#include "update/watchdog.h"

namespace vor::update {

// Returns nullopt for a build without release settings, and the functions below take that to mean
// that there is no updater.
std::optional<UpdaterConfig> program_updater_config() {
  const auto settings = build_settings();
  if (!settings) return std::nullopt;
  UpdaterConfig config;
  config.layout = linux_layout();
  config.version = VOR_VERSION;
  config.release_key_pem = settings->release_key_pem;
  config.code_signing_roots_pem = settings->code_signing_roots_pem;
  config.publisher_name = settings->publisher_name;
  return config;
}

int update_watchdog(const std::vector<std::string>& arguments) {
  const auto config = program_updater_config();
  // Code 2 is also the answer to bad arguments, so nothing has been waited for, started or put
  // back when it is returned.
  if (!config) {
    std::fputs("this build does not install updates\n", stderr);
    return 2;
  }
  return update_watchdog(arguments, *config);
}

Result<ReleaseKey> load_release_key() {
  const auto config = program_updater_config();
  // An empty key with success, so callers must tell "no key" by its empty bytes and not by an
  // error.
  if (!config) return ReleaseKey{};
  auto key = parse_release_key_pem(config->release_key_pem);
  if (!key) return fail(key.error().diagnostic());
  return ReleaseKey{key->raw};
}

void write_update_marker() { write_update_marker_for(VOR_VERSION); }

void cleanup_update_leftovers() {
  // Asked before the long sleep, so a build that can't update ends this thread at once. The wait
  // matters because the .old files are what the guard puts back when a new version fails.
  const auto config = program_updater_config();
  if (!config) return;
  std::this_thread::sleep_for(kCleanupDelay);
  if (auto folder = app_folder()) remove_update_leftovers(config->layout, *folder);
}

}  // namespace vor::update
