// The compact JSON forms in which the messenger's own records reach the
// user interface: keys in their fixed order, absent values as the interface
// expects them (null or left out).
#include "core/messenger/messenger.h"

namespace vor::core {
namespace {

// Writes what stands before a value: comma, quoted name, colon. The first member of an object must
// pass first as true, or the brace would be followed by a comma, which is not JSON.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  json::append_quoted(out, name);
  out += ':';
}

void text(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  key(out, name, first);
  json::append_quoted(out, value);
}

}  // namespace

void append_json(std::string& out, const ConversationSummary& summary) {
  out += '{';
  text(out, "id", summary.id, true);
  text(out, "kind", summary.kind);
  text(out, "title", summary.title);
  text(out, "topic", summary.topic);
  key(out, "members");
  out += '[';
  // The comma goes before each element but the first, so no members give [] and two give [a,b].
  for (std::size_t i = 0; i < summary.members.size(); ++i) {
    if (i) out += ',';
    append_json(out, summary.members[i]);
  }
  out += ']';
  key(out, "last_message");
  // A missing last message is written as null, while a missing call further down leaves out its
  // key as well.
  if (summary.last_message) {
    chat_message_to_json(out, *summary.last_message);
  } else {
    out += "null";
  }
  key(out, "unread");
  out += std::to_string(summary.unread);
  key(out, "ready");
  out += summary.ready ? "true" : "false";
  if (summary.call) {
    key(out, "call");
    append_json(out, *summary.call);
  }
  out += '}';
}

void append_json(std::string& out, const SearchHit& hit) {
  out += '{';
  text(out, "conversation", hit.conversation, true);
  text(out, "conversation_title", hit.conversation_title);
  text(out, "kind", hit.kind);
  key(out, "message");
  // No file key is cleared here: search_local_messages already did so when it made the hit.
  chat_message_to_json(out, hit.message);
  out += '}';
}

void append_json(std::string& out, const MessageNotice& notice) {
  out += '{';
  text(out, "conversation", notice.conversation, true);
  text(out, "kind", notice.kind);
  text(out, "name", notice.name);
  text(out, "sender_name", notice.sender_name);
  text(out, "body", notice.body);
  key(out, "file_name");
  // Null tells a notice without a file from one whose file name is empty.
  if (notice.file_name) {
    json::append_quoted(out, *notice.file_name);
  } else {
    out += "null";
  }
  text(out, "message_kind", notice.message_kind);
  out += '}';
}

void append_json(std::string& out, const CallEvent& event) {
  out += '{';
  // Each type but incoming is written as "ended", and such an event carries just the conversation
  // and the call id; from, kind and title are added for incoming calls alone.
  const bool incoming = event.type == CallEvent::Type::incoming;
  text(out, "type", incoming ? "incoming" : "ended", true);
  text(out, "conversation", event.conversation);
  text(out, "call_id", event.call_id);
  if (incoming) {
    text(out, "from", event.from);
    text(out, "kind", event.kind);
    text(out, "title", event.title);
  }
  out += '}';
}

}  // namespace vor::core
