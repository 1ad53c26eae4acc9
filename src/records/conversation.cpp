/*
 * Implements the JSON entry points for conversations, calls, presence and the directory on top of
 * the generic record functions. Writers add to the end of the caller's string, while readers
 * return a new record or an error. Sync answers and presence are read from text, directory entries
 * and server messages from values already parsed.
 */
#include "records/conversation.h"

#include "records/json_forms.h"

namespace vor {
namespace {

template <class T>
void append_compact(std::string& out, const T& record) {
  // Adds no separator, so a caller building a list has to put in the commas.
  out += json::to_text(record);
}

}  // namespace

void append_json(std::string& out, const ConversationInfo& info) { append_compact(out, info); }
void append_json(std::string& out, const Member& member) { append_compact(out, member); }
void append_json(std::string& out, const CallInfo& call) { append_compact(out, call); }
void append_json(std::string& out, const CallParticipant& participant) { append_compact(out, participant); }
void append_json(std::string& out, const CallSummary& summary) { append_compact(out, summary); }
void append_json(std::string& out, const Presence& presence) { append_compact(out, presence); }
void append_json(std::string& out, const DirectoryEntry& entry) { append_compact(out, entry); }

Result<SyncAnswer> sync_answer_from_json(std::string_view text) { return json::from_text<SyncAnswer>(text); }
Result<Presence> presence_from_json(std::string_view text) { return json::from_text<Presence>(text); }
Result<DirectoryEntry> directory_entry_from_value(const json::Document& value) {
  return json::from_document<DirectoryEntry>(value);
}
Result<ServerMessage> server_message_from_value(const json::Document& value) {
  return json::from_document<ServerMessage>(value);
}

}  // namespace vor
