// What the application calls of the self-updater. Until the updater is built
// these are placeholders: the watchdog mode refuses to run (exit 2) and the
// other hooks do nothing.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::update {

// The built-in key that release descriptions are signed with.
struct ReleaseKey {
  Bytes public_key;
};

// The watchdog process of an installation ("--update-guard" and the arguments
// after it): its exit code, 0, 1 or 2.
int update_watchdog(const std::vector<std::string>& arguments);

// Reads the built-in release key; start-up only checks that it reads.
Result<ReleaseKey> load_release_key();

// The new version's side of an installation: run once per process before the
// first application status is built.
void write_update_marker();

// Removes what an earlier installation left behind; the body of a thread.
void cleanup_update_leftovers();

}  // namespace vor::update
