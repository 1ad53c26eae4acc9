// What one updater works with: the package layout, the running version, the
// release settings and its timings. The program's comes from the build
// settings; tests pass their own keys, layout and short timings.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "update/layout.h"

namespace vor::update {

struct WatchdogTimings {
  std::chrono::milliseconds old_process_wait{60'000};
  std::chrono::milliseconds confirm_within{120'000};
  std::chrono::milliseconds look_every{500};
};

struct UpdaterConfig {
  PackageLayout layout;
  std::string version;  // the running program's, "0.2.40"
  std::string release_key_pem;
  std::string code_signing_roots_pem;
  std::string publisher_name;
  WatchdogTimings watchdog;
};

// The program's own updater; none in a build without release settings.
std::optional<UpdaterConfig> program_updater_config();

}  // namespace vor::update
