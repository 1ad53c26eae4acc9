// The update decision and the state file "update-state.json" that keeps its
// three facts across restarts: the anti-rollback time, when the offered
// version was first seen, and the last failed installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/update.h"
#include "update/release.h"

namespace vor::update {

inline constexpr std::int64_t kNormalGraceMillis = 14'400'000;  // 4 h
inline constexpr std::int64_t kRetryDelayMillis = 21'600'000;   // 6 h

// profile/update-state.json, the profile folder created (0700) when missing.
Result<std::filesystem::path> update_state_path(const std::filesystem::path& profile_dir);

// Never fails: a missing, unreadable or malformed file is the empty state.
SavedUpdateState load_update_state(const std::filesystem::path& path);
// The compact form with all three keys, written whole (a crash keeps the
// previous anti-rollback time).
Result<void> save_update_state(const SavedUpdateState& state, const std::filesystem::path& path);
std::string update_state_text(const SavedUpdateState& state);

struct UpdateDecision {
  struct Offer {
    std::string version;
    std::string severity;
    std::string notes;
    ClientPackage package;
  };
  std::optional<Offer> offer;
  std::optional<std::int64_t> due;  // ms since 1970
  std::optional<std::string> last_failure;
};

// Rollback when the description is older than the last accepted one; else
// the package of `prefix` when it is newer than the running version.
UpdateResult<std::optional<ClientPackage>> select_update(const ReleaseDescription& description,
                                                         std::string_view prefix, const ReleaseVersion& running,
                                                         std::optional<std::int64_t> last_accepted_seconds);

// Updates `state` (untouched on Rollback) and decides the offer and its due time.
UpdateResult<UpdateDecision> plan_update(SavedUpdateState& state, const ReleaseDescription& description,
                                         std::string_view prefix, const ReleaseVersion& running,
                                         std::string_view policy, std::int64_t now_millis);

}  // namespace vor::update
