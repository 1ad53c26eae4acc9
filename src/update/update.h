// The self-updater: release descriptions, the update decision and its state
// file, the update log, the package's gates, code signatures, installation,
// the watchdog mode and the scheduler. What the application calls is at the
// end; the rest is for the updater's own parts and tests.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "update/archive.h"
#include "update/config.h"
#include "update/layout.h"
#include "update/release.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/update_log.h"
#include "update/updater.h"
#include "update/watchdog.h"

namespace vor::update {

// The built-in key that release descriptions are signed with.
struct ReleaseKey {
  Bytes public_key;
};

// The watchdog process of an installation ("--update-guard" and the arguments
// after it): its exit code, 0, 1 or 2.
int update_watchdog(const std::vector<std::string>& arguments);

// Reads the built-in release key (an error named after the failure, "BadKey");
// a build without release settings has none and always succeeds.
Result<ReleaseKey> load_release_key();

// The new version's side of an installation: run once per process before the
// first application status is built.
void write_update_marker();

// Removes what an earlier installation left behind, 180 s after the start;
// the body of a thread.
void cleanup_update_leftovers();

}  // namespace vor::update
