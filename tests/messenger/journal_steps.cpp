/*
 * Builds a predictable LocalStore from numbered steps, each deriving its changes from its number
 * and the messages earlier steps left. Steps must therefore run in order from 1 on an empty store,
 * as store_after does; steps_in reads the count back from processed_seq.
 */
#include "journal_steps.h"

#include <string>

namespace vor::testing {

StepEffect apply_step(LocalStore& store, std::uint64_t step) {
  const std::string n = std::to_string(step);
  StepEffect effect;
  store.owner = "u1:d1";
  store.version = static_cast<std::int64_t>(step / 3);
  LocalConversation& c = store.conversations[kJournalConversation];
  c.processed_seq = static_cast<std::int64_t>(step);
  ChatMessage m;
  m.id = "m" + n;
  m.seq = static_cast<std::int64_t>(step);
  m.sender_user = "u2";
  m.sender_name = "Bob";
  m.kind = "text";
  // Now and then a large one, so that the journal passes its size.
  m.body = std::string(step % 7 == 0 ? 6000 : 20 + step % 40, static_cast<char>('a' + step % 26));
  c.messages.push_back(std::move(m));
  if (step % 5 == 0) {
    // Step 20 sees 19 messages, as step 17 removed one, and edits index 140 % 19 = 7.
    const std::size_t at = (step * 7) % c.messages.size();
    c.messages[at].body += " edited at " + n;
    c.messages[at].edited = true;
    effect.changed_in_place = at;
  }
  if (step % 11 == 0) {
    LocalConversation& g = store.conversations["g" + n];
    g.processed_seq = static_cast<std::int64_t>(step);
    g.messages = c.messages.size() > 1 ? std::vector<ChatMessage>{c.messages[1]} : std::vector<ChatMessage>{};
  }
  // Step 22 adds g22 and drops g11; even multiples of 11 stay.
  if (step % 22 == 0) store.conversations.erase("g" + std::to_string(step - 11));
  // Comes after the edit, so at step 85 changed_in_place is an index from before this removal.
  if (step % 17 == 0) {
    c.messages.erase(c.messages.begin());
    effect.removed_message = true;
  }
  effect.fold = step % 13 == 0;
  return effect;
}

LocalStore store_after(std::uint64_t steps) {
  LocalStore store;
  for (std::uint64_t step = 1; step <= steps; ++step) apply_step(store, step);
  return store;
}

std::uint64_t steps_in(const LocalStore& store) {
  auto it = store.conversations.find(kJournalConversation);
  return it == store.conversations.end() ? 0 : static_cast<std::uint64_t>(it->second.processed_seq);
}

}  // namespace vor::testing
