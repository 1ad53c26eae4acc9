/*
 * Sends the user's requests about conversations, read positions, presence and the directory to the
 * server. Requests that change which conversations or members there are do not edit the local
 * store themselves: they run a sync round after the server has agreed. Marking as read is the
 * exception, as it updates the local member record and saves the store itself. Errors are handed
 * to the caller without a retry.
 */
#include <algorithm>

#include "core/messenger/internal.h"
#include "core/messenger/messenger.h"
#include "net/net.h"

namespace vor::core {
namespace {

json::Document text_array(const std::vector<std::string>& texts) {
  json::Document array = json::Document::array();
  for (const auto& t : texts) array.push_back(t);
  return array;
}

// Brings the local state up to what the server has just accepted. As a failed round is returned as
// an error too, an error from the callers does not prove that the server refused the request.
Result<void> round_after(Messenger& messenger) {
  auto round = messenger.sync_conversations(false);
  if (!round) return fail(std::move(round.error()));
  return {};
}

}  // namespace

// Returns the id the server chose. An answer without one fails before the sync round.
Result<std::string> Messenger::new_conversation(const std::string& kind, const std::string& name,
                                                const std::string& topic, const std::vector<std::string>& members) {
  json::Document body = {{"kind", kind}, {"name", name}, {"topic", topic}, {"members", text_array(members)}};
  auto answer = net::api_post(*link_, "/conversations", body);
  if (!answer) return fail(std::move(answer.error()));
  const std::string* id = answer_text(*answer, "id");
  if (!id) return fail("no id");
  std::string result = *id;
  if (auto round = round_after(*this); !round) return fail(std::move(round.error()));
  return result;
}

Result<void> Messenger::quit_conversation(const std::string& conversation) {
  auto left = net::delete_expect_ok(*link_, net::api_path({"conversations", conversation, "members", user_id_}));
  if (!left) return left;
  return round_after(*this);
}

Result<void> Messenger::add_members(const std::string& conversation, const std::vector<std::string>& users) {
  json::Document body = {{"users", text_array(users)}};
  auto added = net::api_post(*link_, net::api_path({"conversations", conversation, "members"}), body);
  if (!added) return fail(std::move(added.error()));
  return round_after(*this);
}

// Tells the server the highest seq held locally. True means that the position was sent and saved;
// false means that the conversation is unknown or already read that far, and then no request is
// made.
Result<bool> Messenger::mark_conversation_read(const std::string& conversation) {
  std::int64_t newest = 0;
  {
    std::lock_guard lock(store_mutex_);
    auto it = store_.conversations.find(conversation);
    if (it == store_.conversations.end()) return false;
    // Takes the maximum over all messages instead of relying on the last one being the newest.
    // With no messages it stays 0.
    for (const auto& m : it->second.messages) newest = std::max(newest, m.seq);
    if (read_position_locked(it->second) >= newest) return false;
  }
  json::Document body = {{"seq", newest}};
  auto posted = net::api_post(*link_, net::api_path({"conversations", conversation, "read"}), body);
  if (!posted) return fail(std::move(posted.error()));
  {
    std::lock_guard lock(store_mutex_);
    // The lock was not held during the request, so the conversation may have gone or changed and
    // is looked up anew.
    auto it = store_.conversations.find(conversation);
    if (it != store_.conversations.end() && it->second.info) {
      // The maximum keeps the position from going back: if it rose to 15 during a request for 12,
      // it stays 15.
      for (auto& m : it->second.info->members)
        if (m.user_id == user_id_) m.read_seq = std::max(m.read_seq, newest);
    }
  }
  if (auto saved = save_local_store(); !saved) return fail(std::move(saved.error()));
  return true;
}

Result<void> Messenger::put_presence(const std::string& status) {
  return net::put_json_expect_ok(*link_, "/me/presence", json::Document{{"status", status}});
}

Result<Presence> Messenger::get_presence() {
  net::ApiCall call;
  call.path = "/presence";
  auto answer = net::send_call(*link_, call);
  if (!answer) return fail(std::move(answer.error()));
  return net::decode_answer_with<Presence>(*answer, [](std::string_view text) { return presence_from_json(text); });
}

// The query is escaped, so characters such as "&" can't end the parameter early. One unreadable
// entry fails the whole search, and an answer without a list of users gives a type error, not an
// empty result.
Result<std::vector<DirectoryEntry>> Messenger::search_directory(std::string_view query) {
  auto answer = net::get_json(*link_, "/directory?q=" + net::encode_path_segment(query));
  if (!answer) return fail(std::move(answer.error()));
  static const json::Document null_value;
  auto it = answer->is_object() ? answer->find("users") : answer->end();
  const json::Document& users = it != answer->end() ? *it : null_value;
  if (!users.is_array()) return fail(json::invalid_type(json::describe(users), "a sequence"));
  std::vector<DirectoryEntry> entries;
  for (const auto& element : users) {
    auto entry = directory_entry_from_value(element);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace vor::core
