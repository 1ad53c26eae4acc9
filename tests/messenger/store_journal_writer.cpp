// The store journal kill test's program: opens the store files of a profile
// folder, goes on from the step they hold for a number of steps, saving after
// each, and prints each step once its save has returned.
//
//   store_journal_writer PROFILE MASTER_KEY_FILE STEPS
#include <cstdio>
#include <string>

#include "core/messenger/store_journal.h"
#include "journal_steps.h"

// Small, so that a run passes it several times.
constexpr std::size_t kFoldBytes = 16 * 1024;

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  auto keys = vor::platform::key_file_store(argv[2]);
  auto opened = vor::core::open_store_files(argv[1], keys, kFoldBytes);
  if (!opened) {
    std::fprintf(stderr, "opening: %s\n", opened.error().to_string().c_str());
    return 2;
  }
  vor::LocalStore& store = opened->store;
  vor::core::StoreFiles& files = opened->files;
  const std::uint64_t first = vor::testing::steps_in(store) + 1;
  for (std::uint64_t step = first; step < first + std::stoull(argv[3]); ++step) {
    auto effect = vor::testing::apply_step(store, step);
    if (effect.changed_in_place) files.note_changed_in_place(vor::testing::kJournalConversation, *effect.changed_in_place);
    if (effect.removed_message) files.note_fold_needed();
    auto saved = effect.fold ? files.fold(store) : files.save(store);
    if (!saved) {
      std::fprintf(stderr, "step %llu: %s\n", static_cast<unsigned long long>(step), saved.error().to_string().c_str());
      return 3;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(step));
    std::fflush(stdout);
  }
  return 0;
}
