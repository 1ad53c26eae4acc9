#include "update/update.h"

#include <cstdio>

namespace vor::update {

int update_watchdog(const std::vector<std::string>&) {
  std::fputs("this build does not install updates\n", stderr);
  return 2;
}

Result<ReleaseKey> load_release_key() { return ReleaseKey{}; }

void write_update_marker() {}

void cleanup_update_leftovers() {}

}  // namespace vor::update
