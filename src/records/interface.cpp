/*
 * Writes the records handed to the user interface as compact JSON. Most go straight through
 * json::to_text, either appended to a caller's text or returned as a new string. A call event is
 * built key by key instead, because its set of keys depends on its type.
 */
#include "records/interface.h"

#include "records/json_forms.h"

namespace vor {

// Appends without clearing out, so a record can be placed inside a larger text already begun.
void append_json(std::string& out, const ConversationSummary& summary) { out += json::to_text(summary); }
void append_json(std::string& out, const SearchHit& hit) { out += json::to_text(hit); }
void append_json(std::string& out, const MessageNotice& notice) { out += json::to_text(notice); }

std::string interface_json(const ChatMessage& message) { return json::to_text(message); }
std::string interface_json(const std::vector<ChatMessage>& messages) { return json::to_text(messages); }
std::string interface_json(const std::vector<ConversationSummary>& summaries) { return json::to_text(summaries); }
std::string interface_json(const std::vector<SearchHit>& hits) { return json::to_text(hits); }
std::string interface_json(const Presence& presence) { return json::to_text(presence); }
std::string interface_json(const std::vector<DirectoryEntry>& entries) { return json::to_text(entries); }

// The caller's fields belong to a ringing call only; an ended one leaves
// them out even when they hold text.
void append_json(std::string& out, const CallEvent& event) {
  // One flag picks both the type word and the extra keys, so the two cannot disagree. Every type
  // but incoming is written as "ended".
  const bool incoming = event.type == CallEvent::Type::incoming;
  json::Writer writer;
  writer.begin_object();
  writer.key("type");
  writer.string(incoming ? "incoming" : "ended");
  writer.key("conversation");
  writer.string(event.conversation);
  writer.key("call_id");
  writer.string(event.call_id);
  if (incoming) {
    writer.key("from");
    writer.string(event.from);
    writer.key("kind");
    writer.string(event.kind);
    writer.key("title");
    writer.string(event.title);
  }
  writer.end_object();
  // The text is taken only once the object is closed, and out is untouched until then.
  out += writer.take();
}

}  // namespace vor
