#include "update/state.h"

#include <algorithm>

#include "base/file_io.h"
#include "base/json_record.h"

namespace vor::update {
namespace {

// Years -9999 to 9999.
constexpr std::int64_t kEarliestSeconds = -377'705'116'800;
constexpr std::int64_t kLatestSeconds = 253'402'300'799;

}  // namespace

Result<std::filesystem::path> update_state_path(const std::filesystem::path& profile_dir) {
  if (auto created = create_private_folder(profile_dir); !created) return std::unexpected(created.error());
  return profile_dir / "update-state.json";
}

SavedUpdateState load_update_state(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !*bytes) return {};
  auto state = json::from_text<SavedUpdateState>(as_text(**bytes));
  return state ? *state : SavedUpdateState{};
}

std::string update_state_text(const SavedUpdateState& state) { return json::to_text(state); }

Result<void> save_update_state(const SavedUpdateState& state, const std::filesystem::path& path) {
  return write_file(path, update_state_text(state));
}

UpdateResult<std::optional<ClientPackage>> select_update(const ReleaseDescription& description,
                                                         std::string_view prefix, const ReleaseVersion& running,
                                                         std::optional<std::int64_t> last_accepted_seconds) {
  if (last_accepted_seconds && description.published < PublishedTime{*last_accepted_seconds, 0})
    return std::unexpected(UpdateError{UpdateError::Kind::Rollback, {}});
  auto package = package_for(description, prefix);
  if (!package || !(package->version > running)) return std::optional<ClientPackage>();
  return package;
}

UpdateResult<UpdateDecision> plan_update(SavedUpdateState& state, const ReleaseDescription& description,
                                         std::string_view prefix, const ReleaseVersion& running,
                                         std::string_view policy, std::int64_t now_millis) {
  std::optional<std::int64_t> last_accepted = state.last_accepted;
  if (last_accepted && (*last_accepted < kEarliestSeconds || *last_accepted > kLatestSeconds)) last_accepted.reset();
  auto selected = select_update(description, prefix, running, last_accepted);
  if (!selected) return std::unexpected(selected.error());
  state.last_accepted = description.published.seconds;

  UpdateDecision decision;
  if (!*selected) return decision;
  const std::string version = (*selected)->version.to_string();
  if (!state.first_seen || state.first_seen->first != version) state.first_seen = std::pair{version, now_millis};

  if (description.severity != "normal" || policy == "auto") {
    decision.due = now_millis;
  } else if (policy != "it") {
    decision.due = state.first_seen->second + kNormalGraceMillis;
  }
  if (state.failed && state.failed->version == version) {
    decision.last_failure = state.failed->error;
    if (decision.due) decision.due = std::max(*decision.due, state.failed->at + kRetryDelayMillis);
  }
  decision.offer = UpdateDecision::Offer{version, description.severity, description.notes, std::move(**selected)};
  return decision;
}

}  // namespace vor::update
