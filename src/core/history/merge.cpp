// The merge of a restored history backup into the store.
#include <algorithm>
#include <tuple>

#include "core/history/history.h"
#include "records/backup_stream.h"
#include "records/records.h"

namespace vor::core {
namespace {

// The stored copy of a backup message: the first with its id, else the
// placeholder left where that server message could not be decrypted (its id
// is made from the sequence number, as the real id was inside the
// ciphertext).
ChatMessage* stored_copy(std::vector<ChatMessage>& stored, const StoredMessageIndex& index, const ChatMessage& m) {
  if (auto at = index.position_of(m.id)) return &stored[*at];
  auto at = index.position_of(undecryptable_message_id(m.seq));
  if (at && stored[*at].kind == "undecryptable" && stored[*at].seq == m.seq) return &stored[*at];
  return nullptr;
}

// Applies one backup message to the stored ones; true when it changed them.
bool merge_message(std::vector<ChatMessage>& stored, StoredMessageIndex& index, const ChatMessage& m) {
  ChatMessage* copy = stored_copy(stored, index, m);
  if (!copy) {
    index.add(m, stored.size());
    stored.push_back(m);
    return true;
  }
  ChatMessage& l = *copy;
  if (m.deleted && !l.deleted) {
    l.deleted = true;
    l.body = m.body;
    l.file.reset();
    return true;
  }
  if (l.kind == "undecryptable") {
    l = m;
    index.add(l, static_cast<std::size_t>(&l - stored.data()));
    return true;
  }
  if (m.edited && !l.edited && !l.deleted) {
    l.body = m.body;
    l.edited = true;
    return true;
  }
  return false;
}

}  // namespace

Result<MergeOutcome> merge_history_backup(Messenger& messenger, ByteView backup_json) {
  // Read in place (the decrypted backup gets no unwiped copy) and as a
  // stream: a backup holds about the whole store, and a second copy of it
  // cost more than the merge. The outline checks all of it first, so a
  // backup that doesn't read changes nothing.
  const std::string_view text = as_text(backup_json);
  auto outline = history_backup_outline(text);
  if (!outline) return fail(std::move(outline.error()).context("history backup"));
  MergeOutcome outcome;
  Result<void> read;
  auto changed = messenger.change_store([&](LocalStore& store) -> std::uint64_t {
    for (const auto& [id, start] : outline->conversations) {
      auto it = store.conversations.find(id);
      if (it == store.conversations.end()) {
        ++outcome.skipped;
        continue;
      }
      auto& stored = it->second.messages;
      std::uint64_t counted = 0;
      StoredMessageIndex index(stored);
      read = read_backup_messages(text, start, [&](const ChatMessage& m) {
        if (is_kept_in_backup(m) && merge_message(stored, index, m)) ++counted;
      });
      if (counted > 0) {
        std::stable_sort(stored.begin(), stored.end(), [](const ChatMessage& a, const ChatMessage& b) {
          return std::tie(a.seq, a.sent_at) < std::tie(b.seq, b.sent_at);
        });
      }
      outcome.changed += counted;
      if (!read) break;
    }
    return outcome.changed;
  });
  if (!changed) return fail(std::move(changed.error()));
  if (!read) return fail(std::move(read.error()).context("history backup"));
  return outcome;
}

}  // namespace vor::core
