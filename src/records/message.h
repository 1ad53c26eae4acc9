// Messages and what the client keeps of its conversations: the local store
// (messages.secret) and the plaintext of a history backup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

struct LocalConversation {
  std::optional<ConversationInfo> info;
  std::int64_t processed_seq = 0;
  std::int64_t joined_seq = 0;
  std::vector<ChatMessage> messages;
  std::vector<std::string> logged_calls;
  bool operator==(const LocalConversation&) const = default;
};

struct LocalStore {
  std::string owner;  // "{user id}:{device id}"
  std::int64_t version = 0;
  std::map<std::string, LocalConversation> conversations;
  bool operator==(const LocalStore&) const = default;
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
std::string history_backup_to_json(const HistoryBackup& backup);
Result<HistoryBackup> history_backup_from_json(std::string_view text);

// Payload values: written later with their keys in sorted order.
json::Document file_ref_to_value(const FileRef& file);
json::Document call_log_to_value(const CallLog& call);
Result<FileRef> file_ref_from_value(const json::Document& value);
Result<CallLog> call_log_from_value(const json::Document& value);

}  // namespace vor
