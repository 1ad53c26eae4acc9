/*
 * Keeps lookups over a message list: the position by id, and the sequence numbers and call ids
 * present. It stores positions, not messages, so an appended message needs its own add, and
 * sorting the list makes the positions stale.
 */
#include "core/messenger/messenger.h"

namespace vor::core {

StoredMessageIndex::StoredMessageIndex(const std::vector<ChatMessage>& messages) {
  ids_.reserve(messages.size());
  seqs_.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) add(messages[i], i);
}

std::optional<std::size_t> StoredMessageIndex::position_of(const std::string& id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

bool StoredMessageIndex::holds(const ChatMessage& message) const {
  return seqs_.contains(message.seq) || (message.call && calls_.contains(message.call->call_id));
}

void StoredMessageIndex::add(const ChatMessage& message, std::size_t position) {
  // The first position stays when an id comes twice: added at 2 and again at 5, it is found at 2.
  ids_.try_emplace(message.id, position);
  seqs_.insert(message.seq);
  if (message.call) calls_.insert(message.call->call_id);
}

}  // namespace vor::core
