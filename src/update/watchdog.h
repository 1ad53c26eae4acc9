// The previous program's last task after an installation ("--update-guard
// PID VERSION STATEPATH"): wait for the old process, start the new version,
// and confirm it by its marker file or put the previous files back.
// And the new version's side: the marker, written once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "update/config.h"

namespace vor::update {

inline constexpr const char* kMarkerVariable = "VORLITH_UPDATE_MARKER";
inline constexpr const char* kMarkerName = ".update-ok";

// 0 confirmed, 1 rolled back (or no app folder), 2 bad arguments.
int update_watchdog(const std::vector<std::string>& arguments, const UpdaterConfig& config);

// Puts back every NAME.old of the layout; gives the names that could not be.
std::vector<std::string> restore_previous_version(const PackageLayout& layout, const std::filesystem::path& folder);

// Reads and removes VORLITH_UPDATE_MARKER from the environment (before any
// thread starts), so nothing this process starts inherits it.
void claim_update_marker_request();
// Writes `version` into <app folder>/.update-ok when this process was
// started to confirm an installation (the variable names exactly that file).
void write_update_marker_for(const std::string& version);

}  // namespace vor::update
