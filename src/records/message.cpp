/*
 * Turns messages, the local store, its journal records and history backups into JSON text and
 * back, with the tables of json_forms.h deciding keys, order and defaults. File references and
 * call logs go through a json::Document instead, as parts of a payload. The two functions that
 * write into a caller's buffer share write_wiping; the others return or append a new string.
 */
#include "records/message.h"

#include "records/json_forms.h"

namespace vor {
namespace {

// Into `text`, whose memory is reused; what it outgrows is wiped.
template <class T>
void write_wiping(const T& value, std::string& text) {
  // The writer takes the buffer of `text` by move and take() hands it back, so `text` has no
  // usable content until the last line assigns it.
  json::Writer writer(std::move(text), json::Writer::Growth::Wiping);
  json::write_value(writer, value);
  text = writer.take();
}

}  // namespace

void chat_message_to_json(std::string& out, const ChatMessage& message) { out += json::to_text(message); }
std::string local_store_to_json(const LocalStore& store) { return json::to_text(store); }
void local_store_to_json_into(const LocalStore& store, std::string& text) { write_wiping(store, text); }
Result<LocalStore> local_store_from_json(std::string_view text) { return json::from_text<LocalStore>(text); }
void store_journal_record_to_json_into(const StoreJournalRecord& record, std::string& text) {
  write_wiping(record, text);
}
Result<StoreJournalRecord> store_journal_record_from_json(std::string_view text) {
  return json::from_text<StoreJournalRecord>(text);
}
std::string history_backup_to_json(const HistoryBackup& backup) { return json::to_text(backup); }
Result<HistoryBackup> history_backup_from_json(std::string_view text) { return json::from_text<HistoryBackup>(text); }

json::Document file_ref_to_value(const FileRef& file) { return json::to_document(file); }
json::Document call_log_to_value(const CallLog& call) { return json::to_document(call); }
Result<FileRef> file_ref_from_value(const json::Document& value) { return json::from_document<FileRef>(value); }
Result<CallLog> call_log_from_value(const json::Document& value) { return json::from_document<CallLog>(value); }

}  // namespace vor
