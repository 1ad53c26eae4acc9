/*
 * Reads a backup in two passes over the same text. The outline checks the lists and keeps only the
 * offset of each, then `read_backup_messages` opens a new reader at one offset and hands on its
 * messages. Both go through `read_message_list`, the first without a callback, so they accept the
 * same lists. Offsets are valid only for the text they came from.
 */
#include "records/backup_stream.h"

#include "records/json_forms.h"

namespace vor {
namespace {

// A list of messages, each read into `message` in turn.
Result<void> read_message_list(json::TextReader& reader, ChatMessage& message,
                               const std::function<void(const ChatMessage&)>& each) {
  if (auto ok = reader.begin_array("a sequence"); !ok) return ok;
  while (true) {
    auto more = reader.more_elements();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto ok = json::read_value(reader, message); !ok) return ok;
    // The next round reads into the same record, so `each` must copy what it wants to keep.
    if (each) each(message);
  }
  return reader.end_array();
}

// The outline's conversations: each list checked and its start noted.
struct ListStarts {
  static Result<void> read(json::TextReader& reader, std::map<std::string, std::size_t>& out) {
    if (auto ok = reader.begin_object("a map"); !ok) return ok;
    std::map<std::string, std::size_t> starts;
    ChatMessage message;
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // Peeking comes before the offset is taken, so that it falls on the list and not on white
      // space before it.
      if (auto next = reader.peek(); !next) return std::unexpected(std::move(next.error()));
      const std::size_t start = reader.offset();
      if (auto ok = read_message_list(reader, message, nullptr); !ok)
        return std::unexpected(reader.locate(std::move(ok.error())));
      // A plain `insert` would keep the first list of a repeated conversation.
      starts.insert_or_assign(std::move(**key), start);
    }
    if (auto ok = reader.end_object(); !ok) return ok;
    // Set only after the whole map was read, so a failure leaves `out` as it was.
    out = std::move(starts);
    return {};
  }
};

}  // namespace

// Named as the whole backup is, so that errors read the same.
static constexpr auto json_record(const HistoryBackupOutline*) {
  using json::field;
  using O = HistoryBackupOutline;
  return json::record<O>("struct HistoryBackup", field("v", &O::v),
                         field<ListStarts>("conversations", &O::conversations));
}

Result<HistoryBackupOutline> history_backup_outline(std::string_view text) {
  return json::from_text<HistoryBackupOutline>(text);
}

Result<void> read_backup_messages(std::string_view text, std::size_t start,
                                  const std::function<void(const ChatMessage&)>& each) {
  // `substr` would throw for a start past the end. A start equal to the size passes and then fails
  // in `begin_array`, as nothing is left to read.
  if (start > text.size()) return fail("no message list at " + std::to_string(start));
  json::TextReader reader(text.substr(start));
  ChatMessage message;
  if (auto ok = read_message_list(reader, message, each); !ok) return fail(reader.locate(std::move(ok.error())));
  return {};
}

}  // namespace vor
