// Messages and what the client keeps of its conversations: the local store
// (messages.secret), the records of the journal beside it, and the plaintext
// of a history backup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/conversation.h"
#include "base/json.h"

namespace vor {

struct Reaction {
  std::string emoji;
  std::vector<std::string> users;
  bool operator==(const Reaction&) const = default;
};

struct FileRef {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::string key;  // standard Base64 of the file key; empty in copies for the user interface
  std::string sha256;
  bool operator==(const FileRef&) const = default;
};

struct CallLog {
  std::string call_id;
  bool answered = false;
  bool declined = false;
  std::uint64_t duration = 0;  // seconds
  bool operator==(const CallLog&) const = default;
};

struct ChatMessage {
  std::string id;
  std::int64_t seq = 0;
  std::string sender_user;
  std::string sender_name;
  std::string body;
  std::int64_t sent_at = 0;  // ms since 1970
  bool mine = false;
  std::string kind;  // "text", "file", "call" or "undecryptable"
  bool verified = false;
  std::optional<FileRef> file;     // left out when absent
  std::vector<Reaction> reactions;  // left out when empty
  bool edited = false;
  bool deleted = false;
  std::optional<std::int64_t> expires_at;  // left out when absent
  std::optional<CallLog> call;             // left out when absent
  bool operator==(const ChatMessage&) const = default;
};

// A message of this device posted and not yet known to be stored here. The
// server may hold it while the program that posted it did not live to store
// it, and its own device can't decrypt it: a fetch knows it by the posted
// bytes and stores it from here.
struct OutgoingMessage {
  std::string sha256;     // hex, of the MLS message as posted
  std::string plaintext;  // the payload it carries
  bool operator==(const OutgoingMessage&) const = default;
};

struct LocalConversation {
  std::optional<ConversationInfo> info;
  std::int64_t processed_seq = 0;
  std::int64_t joined_seq = 0;
  std::vector<ChatMessage> messages;
  std::vector<std::string> logged_calls;
  std::vector<OutgoingMessage> outgoing;  // left out when empty
  bool operator==(const LocalConversation&) const = default;
};

struct LocalStore {
  std::string owner;  // "{user id}:{device id}"
  std::int64_t version = 0;
  std::map<std::string, LocalConversation> conversations;
  bool operator==(const LocalStore&) const = default;
};

// One save of the local store as the journal beside messages.secret keeps
// it: the record's sequence number in its journal (1, 2, ...), the store's
// owner and version, and per conversation that changed its record without
// the messages (`header.messages` is empty) and, by position, the messages
// it replaced or appended. The first record names the messages.secret the
// journal extends (the SHA-256 of its bytes, hex; empty when there was none);
// a record that names the file a fold is about to write (`folded_into`)
// holds nothing else.
struct StoreJournalConversation {
  LocalConversation header;
  std::vector<std::pair<std::uint64_t, ChatMessage>> messages;
  bool operator==(const StoreJournalConversation&) const = default;
};
struct StoreJournalRecord {
  std::uint64_t seq = 0;
  std::string base;
  std::string folded_into;
  std::string owner;
  std::int64_t version = 0;
  std::map<std::string, StoreJournalConversation> conversations;
  bool operator==(const StoreJournalRecord&) const = default;
};

struct HistoryBackup {
  std::uint32_t v = 1;
  std::map<std::string, std::vector<ChatMessage>> conversations;
  bool operator==(const HistoryBackup&) const = default;
};

// Appends the compact form.
void chat_message_to_json(std::string& out, const ChatMessage& message);
std::string local_store_to_json(const LocalStore& store);
// The same into `text`, reusing its memory; memory it outgrows is wiped
// before release, as the text holds every stored message.
void local_store_to_json_into(const LocalStore& store, std::string& text);
Result<LocalStore> local_store_from_json(std::string_view text);
// Into `text`, reusing its memory and wiping what it outgrows.
void store_journal_record_to_json_into(const StoreJournalRecord& record, std::string& text);
Result<StoreJournalRecord> store_journal_record_from_json(std::string_view text);
std::string history_backup_to_json(const HistoryBackup& backup);
Result<HistoryBackup> history_backup_from_json(std::string_view text);

// Payload values: written later with their keys in sorted order.
json::Document file_ref_to_value(const FileRef& file);
json::Document call_log_to_value(const CallLog& call);
Result<FileRef> file_ref_from_value(const json::Document& value);
Result<CallLog> call_log_from_value(const json::Document& value);

}  // namespace vor
