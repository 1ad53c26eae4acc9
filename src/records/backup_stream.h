// A history backup read as a stream, never whole beside the store it goes
// into (a backup holds about every stored message): its outline checks every
// message, each read into one reused record, and notes where each
// conversation's list starts in the text, the last of a repeated key as a
// map keeps it; read_backup_messages then reads one list from there, a
// message at a time. Both read by the rules of history_backup_from_json and
// give its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/message.h"

namespace vor {

struct HistoryBackupOutline {
  std::uint32_t v = 1;
  std::map<std::string, std::size_t> conversations;  // offsets into the text
};

Result<HistoryBackupOutline> history_backup_outline(std::string_view text);
// `text` and `start` as the outline gave them; `each` gets the messages in
// text order.
Result<void> read_backup_messages(std::string_view text, std::size_t start,
                                  const std::function<void(const ChatMessage&)>& each);

}  // namespace vor
