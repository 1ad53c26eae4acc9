#include "update/update.h"

#include <cstdio>
#include <thread>

#include "update/build_settings.h"

namespace vor::update {

int update_watchdog(const std::vector<std::string>&) {
  std::fputs("this build does not install updates\n", stderr);
  return 2;
}

Result<ReleaseKey> load_release_key() {
  const auto settings = build_settings();
  if (!settings) return ReleaseKey{};
  auto key = parse_release_key_pem(settings->release_key_pem);
  if (!key) return fail(key.error().diagnostic());
  return ReleaseKey{key->raw};
}

void write_update_marker() {}

void cleanup_update_leftovers() {
  if (!build_settings()) return;
  std::this_thread::sleep_for(kCleanupDelay);
  if (auto folder = app_folder()) remove_update_leftovers(linux_layout(), *folder);
}

}  // namespace vor::update
