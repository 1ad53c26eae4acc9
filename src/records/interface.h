// What the messenger hands to the user interface beside the stored records:
// the conversation list, search results and the notices of new messages and
// calls, with their compact JSON forms (keys in their fixed order, absent
// values as the interface expects them: null or left out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/conversation.h"
#include "records/message.h"

namespace vor {

// A new message from someone else, for the application's notification.
struct MessageNotice {
  std::string conversation;
  std::string kind;
  std::string name;
  std::string sender_name;
  std::string body;
  std::string message_kind;
  std::optional<std::string> file_name;
  bool operator==(const MessageNotice&) const = default;
};

// A call that starts ringing or ends, for the application's call window.
struct CallEvent {
  enum class Type { incoming, ended } type = Type::incoming;
  std::string conversation;
  std::string call_id;
  std::string from;   // incoming only
  std::string kind;   // incoming only
  std::string title;  // incoming only
  bool operator==(const CallEvent&) const = default;
};

struct ConversationSummary {
  std::string id;
  std::string kind;
  std::string title;
  std::string topic;
  std::vector<Member> members;
  std::optional<ChatMessage> last_message;
  std::uint32_t unread = 0;
  bool ready = false;
  std::optional<CallInfo> call;
};

struct SearchHit {
  std::string conversation;
  std::string conversation_title;
  std::string kind;
  ChatMessage message;
};

// The forms of the conversation list, search results, "incoming" and
// "call-event".
void append_json(std::string& out, const ConversationSummary& summary);
void append_json(std::string& out, const SearchHit& hit);
void append_json(std::string& out, const MessageNotice& notice);
void append_json(std::string& out, const CallEvent& event);

// The command answers made of the module's records, compact.
std::string interface_json(const ChatMessage& message);
std::string interface_json(const std::vector<ChatMessage>& messages);
std::string interface_json(const std::vector<ConversationSummary>& summaries);
std::string interface_json(const std::vector<SearchHit>& hits);
std::string interface_json(const Presence& presence);
std::string interface_json(const std::vector<DirectoryEntry>& entries);

}  // namespace vor
