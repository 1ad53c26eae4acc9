// What the web view learns of the self-updater: the status answered by
// `update_status` and `update_check` and carried by the event "update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json_record.h"

namespace vor {

// The defaulted comparison covers each member, so two offers of the same version with different
// notes count as different.
struct UpdateOffer {
  std::string version;
  std::string severity;  // "normal", "security" or "critical"
  std::string notes;
  bool operator==(const UpdateOffer&) const = default;
};

// An unset optional differs from a zero or an empty text: last_check without a value means no time
// is held, while 0 would be the first instant of 1970.
struct UpdateStatus {
  bool supported = false;
  std::string installed;
  std::string policy;
  std::optional<UpdateOffer> available;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::int64_t> last_check;  // ms since 1970
  std::optional<std::int64_t> auto_at;     // ms since 1970
  bool operator==(const UpdateStatus&) const = default;
};

// The unnamed pointer is not read; its type alone selects the overload that describes UpdateOffer.
constexpr auto json_record(const UpdateOffer*) {
  using json::field;
  using O = UpdateOffer;
  return json::record<O>("struct UpdateOffer", field("version", &O::version), field("severity", &O::severity),
                         field("notes", &O::notes));
}

constexpr auto json_record(const UpdateStatus*) {
  using json::field;
  using S = UpdateStatus;
  // Members are listed by hand: one added to the struct joins operator== by itself but enters the
  // JSON form only when it is named here. The quoted keys are that form, so renaming a C++ member
  // need not change them.
  return json::record<S>("struct UpdateStatus", field("supported", &S::supported), field("installed", &S::installed),
                         field("policy", &S::policy), field("available", &S::available), field("status", &S::status),
                         field("error", &S::error), field("last_check", &S::last_check),
                         field("auto_at", &S::auto_at));
}

// The updater's file update-state.json, kept across restarts and versions.
struct UpdateFailure {
  std::string version;
  std::int64_t at = 0;  // ms since 1970
  std::string error;
  bool operator==(const UpdateFailure&) const = default;
};

struct SavedUpdateState {
  // This one counts seconds, unlike the two times below: 1700000000 here is the same instant as
  // 1700000000000 there, so scale by 1000 before comparing.
  std::optional<std::int64_t> last_accepted;                     // s since 1970
  // One optional holds the pair, so a version cannot be present without its time.
  std::optional<std::pair<std::string, std::int64_t>> first_seen;  // version, ms since 1970
  std::optional<UpdateFailure> failed;
  bool operator==(const SavedUpdateState&) const = default;
};

constexpr auto json_record(const UpdateFailure*) {
  using json::field;
  using F = UpdateFailure;
  // The label differs from the C++ type's name, and the keys are what must stay stable for files
  // already written.
  return json::record<F>("struct Failure", field("version", &F::version), field("at", &F::at),
                         field("error", &F::error));
}

constexpr auto json_record(const SavedUpdateState*) {
  using json::field;
  using S = SavedUpdateState;
  return json::record<S>("struct Saved", field("last_accepted", &S::last_accepted),
                         field("first_seen", &S::first_seen), field("failed", &S::failed));
}

}  // namespace vor
