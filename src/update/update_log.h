// The updater's log "update.log" beside the state file (one older
// generation, "update.log.1"), the application folder, and the removal of
// what an earlier installation left there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/log_file.h"
#include "update/layout.h"

namespace vor::update {

inline constexpr std::uint64_t kUpdateLogLimit = 262'144;
inline constexpr std::chrono::seconds kCleanupDelay{180};

// "2031-03-07 9:05:03.25 +00:00:00 0.2.40 check: ..." appended to the log
// beside `state_path`; every failure is silent.
void rotate_update_log(const std::filesystem::path& state_path, std::string_view version, std::string_view text,
                       LogText form = LogText::Escape);

// The folder of /proc/self/exe.
Result<std::filesystem::path> app_folder();

// Removes the layout's kept previous files (NAME.old, regular files or
// links) and the staging folders (".update-" + a version, real folders).
// Everything else stays; removal errors are skipped.
void remove_update_leftovers(const PackageLayout& layout, const std::filesystem::path& folder);

}  // namespace vor::update
