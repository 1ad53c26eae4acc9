// The saves of the store journal's kill test: step n changes the store in a
// way fixed by n alone (appends, changes in place, new and removed
// conversations, removed messages, explicit folds), so that the store after
// any number of steps is known.
#pragma once

#include <cstdint>
#include <optional>

#include "records/records.h"

namespace vor::testing {

// The conversation every step appends to; its processed_seq counts the steps.
inline constexpr const char* kJournalConversation = "c";

struct StepEffect {
  std::optional<std::size_t> changed_in_place;  // in kJournalConversation
  bool removed_message = false;
  bool fold = false;  // saved by a fold, as at close
};

StepEffect apply_step(LocalStore& store, std::uint64_t step);
LocalStore store_after(std::uint64_t steps);
std::uint64_t steps_in(const LocalStore& store);

}  // namespace vor::testing
