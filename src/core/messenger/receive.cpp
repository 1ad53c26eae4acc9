/*
 * Fetches a conversation's messages page by page, decrypts them and brings them into the local
 * store. fetch_conversation_messages asks for what follows processed_seq, and apply_page turns
 * each message into either a change to an older message or a new chat message, then moves
 * processed_seq on. Messages from this device are read from the note kept at sending, not
 * decrypted. Where locks are nested here, mls_mutex_ comes before store_mutex_, and notice_mutex_
 * last. The store is updated before the MLS state is saved, because that state can't decrypt the
 * same message twice.
 */
#include <algorithm>

#include "base/clock.h"
#include "core/messenger/internal.h"
#include "core/messenger/messenger.h"
#include "core/messenger/store_journal.h"
#include "core/messenger/text/text.h"
#include "net/net.h"

namespace vor::core {
namespace {

// A payload that is not a JSON object becomes an empty object, so the code after it finds no
// fields and the message is still stored, as a text with an empty body.
json::Document parse_payload(ByteView plaintext) {
  auto parsed = json::parse_document(as_text(plaintext));
  if (!parsed || !parsed->is_object()) return json::Document::object();
  return std::move(*parsed);
}

std::string text_or_empty(const json::Document& payload, std::string_view key) {
  const std::string* text = answer_text(payload, key);
  return text ? *text : std::string();
}

// These types change a message already stored; every other type, unknown ones included, becomes a
// message of its own.
bool is_control_type(const std::string& type) { return type == "reaction" || type == "edit" || type == "delete"; }

// A file reference as it may be shown and downloaded: a readable record with
// an id that is safe in a URL, its name made safe. Anything else is dropped.
std::optional<FileRef> received_file(const json::Document& payload) {
  // Returning nothing does not drop the message itself: message_from_payload then treats it as
  // text and shows the payload's body.
  auto it = payload.find("file");
  if (it == payload.end()) return std::nullopt;
  auto file = file_ref_from_value(*it);
  if (!file || !is_valid_file_id(file->id)) return std::nullopt;
  file->name = safe_file_name(file->name);
  return std::move(*file);
}

// All or nothing: one unreadable element fails the whole page, so apply_page is not run on a part
// of it and processed_seq stays. A missing list is replaced by a null value, which gives the same
// kind of type error as a list of the wrong type.
Result<std::vector<ServerMessage>> server_messages_of(const json::Document& answer) {
  static const json::Document null_value;
  auto it = answer.is_object() ? answer.find("messages") : answer.end();
  const json::Document& list = it != answer.end() ? *it : null_value;
  if (!list.is_array()) return fail(json::invalid_type(json::describe(list), "a sequence"));
  std::vector<ServerMessage> messages;
  messages.reserve(list.size());
  for (const auto& element : list) {
    auto message = server_message_from_value(element);
    if (!message) return fail(std::move(message.error()));
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace

// Gives the time in milliseconds at which a message expires, or nothing if expires_in is missing
// or out of range. The count starts at the earlier of the sender's ts and now, so a sender's clock
// that runs ahead can't lengthen it. With now 1000000000, ts 1000 and expires_in 60 the result is
// 61000.
std::optional<std::int64_t> received_expiry(const json::Document& payload, std::int64_t now_ms) {
  const std::int64_t seconds = answer_integer(payload, "expires_in");
  if (seconds < 1 || seconds > kMaxExpirySeconds) return std::nullopt;
  std::int64_t from = now_ms;
  if (auto ts = payload.find("ts"); ts != payload.end() && ts->is_number_integer())
    from = std::min(now_ms, answer_integer(payload, "ts"));
  return from + seconds * 1000;
}

// Applies an edit, a deletion or a reaction to the message it names and returns that message's
// position. An empty result promises that nothing was touched, so every check comes before the
// first write. Deleting blanks the message but keeps it in the list, so positions of other
// messages stay valid. The sending side runs the same function, which keeps both sides to the same
// rules.
std::optional<std::size_t> apply_control_payload(std::vector<ChatMessage>& messages, std::string_view sender,
                                                 const json::Document& payload) {
  const std::string target = text_or_empty(payload, "target");
  if (target.empty()) return std::nullopt;
  auto it = std::find_if(messages.begin(), messages.end(), [&](const ChatMessage& m) { return m.id == target; });
  // A deleted message takes no further change, so a late edit or reaction can't bring content
  // back.
  if (it == messages.end() || it->deleted) return std::nullopt;
  ChatMessage& m = *it;
  const std::size_t position = static_cast<std::size_t>(it - messages.begin());
  const std::string type = text_or_empty(payload, "type");

  // The sender must be the message's author; the same holds for edits, while anyone may react.
  if (type == "delete") {
    if (sender != m.sender_user) return std::nullopt;
    m.deleted = true;
    m.body.clear();
    m.file.reset();
    m.reactions.clear();
    return position;
  }
  if (type == "edit") {
    if (sender != m.sender_user || m.kind != "text") return std::nullopt;
    std::string body = text_or_empty(payload, "body");
    // The body is checked but stored untrimmed: " new " keeps its spaces. The limit is in bytes,
    // and a longer edit is refused, whereas message_from_payload cuts a new message that is too
    // long.
    if (!has_visible_character(body) || body.size() > kMaxBodyBytes) return std::nullopt;
    m.body = std::move(body);
    m.edited = true;
    return position;
  }
  if (type == "reaction") {
    const std::string emoji = text_or_empty(payload, "emoji");
    const std::size_t chars = count_chars(emoji);
    if (chars < 1 || chars > kMaxReactionChars) return std::nullopt;
    auto on_it = payload.find("on");
    // A missing "on" or one of another type counts as true; a boolean false alone takes the
    // reaction back.
    const bool on = !(on_it != payload.end() && on_it->is_boolean() && !on_it->get<bool>());
    auto reaction = std::find_if(m.reactions.begin(), m.reactions.end(),
                                 [&](const Reaction& r) { return r.emoji == emoji; });
    if (reaction == m.reactions.end()) {
      if (!on) return std::nullopt;
      m.reactions.push_back({emoji, {std::string(sender)}});
      return position;
    }
    auto user = std::find(reaction->users.begin(), reaction->users.end(), sender);
    const bool present = user != reaction->users.end();
    // Wanting what is already so is no change: adding a second time and removing what was not
    // there both end here. Past this line, on means that the user is missing and off means that
    // user points at the entry to erase.
    if (on == present) return std::nullopt;
    if (on) {
      reaction->users.emplace_back(sender);
    } else {
      reaction->users.erase(user);
    }
    // Removes the entry when its last user has left, so that no emoji is kept with nobody behind
    // it. The reaction iterator must not be used after this.
    std::erase_if(m.reactions, [](const Reaction& r) { return r.users.empty(); });
    return position;
  }
  return std::nullopt;
}

// Builds the stored form of a received payload. Sender and seq come from the server's record,
// while id, body, time and expiry come from the payload. The kind follows from what could be read:
// a payload of type "file" with an unusable reference ends up as "text".
std::optional<ChatMessage> Messenger::message_from_payload(const std::string& conversation, const ServerMessage& m,
                                                           const json::Document& payload, bool verified) {
  const std::string type = text_or_empty(payload, "type");
  ChatMessage message;
  message.verified = verified;
  if (type == "file") message.file = received_file(payload);
  if (type == "call") {
    if (auto it = payload.find("call"); it != payload.end()) {
      if (auto call = call_log_from_value(*it)) message.call = std::move(*call);
    }
  }
  message.id = text_or_empty(payload, "id");
  message.sender_user = m.sender_user;
  message.sender_name = member_display_name(conversation, m.sender_user);
  const std::string* caption = answer_text(payload, "caption");
  // With a readable file the caption wins, even an empty one, so the body made of a symbol and the
  // file name shows up just where the file can't. The cut falls between characters, so no UTF-8
  // sequence is split.
  message.body = std::string(cut_at_char_boundary(message.file && caption ? *caption : text_or_empty(payload, "body"),
                                                  kMaxBodyBytes));
  message.sent_at = answer_integer(payload, "ts");
  message.mine = m.sender_user == user_id_;
  message.kind = message.call ? "call" : message.file ? "file" : "text";
  message.expires_at = received_expiry(payload, unix_millis_now());
  message.seq = m.seq;
  return message;
}

// Works through one page in order. Each message is decided under the MLS lock and stored before
// that lock is released; messages at or below processed_seq are skipped. An early error leaves the
// messages before it applied, and a later fetch goes on from processed_seq.
Result<void> Messenger::apply_page(const std::string& conversation, const std::vector<ServerMessage>& page) {
  bool decrypted = false;
  std::optional<StoredMessageIndex> stored;  // made for the page's first message to store
  for (const ServerMessage& m : page) {
    {
      // Already covered: after a re-join in this page the join point has
      // passed these messages, and the new group can't read them.
      std::lock_guard lock(store_mutex_);
      auto it = store_.conversations.find(conversation);
      if (it != store_.conversations.end() && m.seq <= it->second.processed_seq) continue;
    }
    // Held until what the message gave is in the store, so that no save of
    // the MLS state (a send's, say) can come between the two.
    std::unique_lock mls_lock(mls_mutex_);
    std::optional<json::Document> change;
    std::optional<ChatMessage> built;
    std::optional<std::string> own;  // the hash of this device's message, read from its note
    // This device's own message is recognised by the hash of its posted bytes. Without a matching
    // note neither change nor built is set, and processed_seq alone moves on.
    if (m.sender_device == device_id_) {
      // Stored when it was sent, unless the program that sent it did not live to store it.
      if (auto note = outgoing_posted_as(conversation, m.payload)) {
        own = std::move(note->sha256);
        json::Document payload = parse_payload(as_bytes(note->plaintext));
        if (is_control_type(text_or_empty(payload, "type"))) {
          change = std::move(payload);
        } else {
          built = message_from_payload(conversation, m, payload, true);
        }
      }
    } else {
      Result<MlsIncoming> incoming = mls_.process_mls_message(conversation, m.payload);
      if (!incoming) {
        // Without this commit the group can't follow the later epochs, so it is thrown away and
        // joined afresh. Any other message that fails costs no more than itself and leaves a
        // placeholder.
        if (m.kind == "commit") {
          report(conversation, "commit " + std::to_string(m.seq) + " not applicable (" +
                                   incoming.error().to_string() + "); re-joining");
          mls_.delete_group(conversation);
          {
            std::lock_guard lock(store_mutex_);
            auto it = store_.conversations.find(conversation);
            // Moved past the commit before joining, so that a later fetch does not meet the same
            // commit again. The MLS lock is let go before the join.
            if (it != store_.conversations.end()) it->second.processed_seq = m.seq;
          }
          mls_lock.unlock();
          if (auto joined = join_group_external(conversation); !joined) return fail(std::move(joined.error()));
          continue;
        }
        ChatMessage placeholder;
        // The id is derived from seq, so the same message gives the same placeholder id each time.
        placeholder.id = undecryptable_message_id(m.seq);
        placeholder.seq = m.seq;
        placeholder.sender_user = m.sender_user;
        placeholder.sender_name = member_display_name(conversation, m.sender_user);
        placeholder.kind = "undecryptable";
        placeholder.sent_at = unix_millis_now();
        built = std::move(placeholder);
      } else {
        // Set for commits too: whatever MLS accepted has moved its state, which then has to be
        // saved at the end of the page.
        decrypted = true;
        if (incoming->kind == MlsIncoming::Kind::application) {
          // The identity proved by MLS must match the sender the server names, for example
          // "alice:d1" for user alice and device d1. A message that fails this is kept and marked
          // unverified.
          const bool verified = incoming->sender_identity == m.sender_user + ":" + m.sender_device;
          json::Document payload = parse_payload(incoming->plaintext);
          if (is_control_type(text_or_empty(payload, "type"))) {
            // An unverified change is dropped, since apply_control_payload decides by the sender's
            // name who may edit or delete.
            if (verified) change = std::move(payload);
          } else {
            built = message_from_payload(conversation, m, payload, verified);
          }
        }
      }
    }

    std::lock_guard lock(store_mutex_);
    LocalConversation& local = conversation_locked(conversation);
    local.processed_seq = std::max(local.processed_seq, m.seq);
    // Settled meanwhile by the send that posted it, which stored it itself.
    if (own && !settle_posted_locked(local, *own)) continue;
    if (change) {
      if (auto changed = apply_control_payload(local.messages, m.sender_user, *change))
        files_->note_changed_in_place(conversation, *changed);
    } else if (built) {
      // Built once per page and kept in step with the list: each new message is added with the
      // position that push_back is about to give it.
      if (!stored) stored.emplace(local.messages);
      if (stored->holds(*built)) continue;
      // The user's own messages and call records raise no notice. The notice copies what it needs
      // before built is moved into the store.
      if (!built->mine && built->kind != "call") {
        MessageNotice notice{conversation,
                             local.info ? local.info->kind : std::string(),
                             local.info ? local.info->name : std::string(),
                             built->sender_name,
                             built->body,
                             built->kind,
                             built->file ? std::optional<std::string>(built->file->name) : std::nullopt};
        std::lock_guard notice_lock(notice_mutex_);
        notices_.push_back(std::move(notice));
      }
      stored->add(*built, local.messages.size());
      local.messages.push_back(std::move(*built));
    }
  }
  if (!decrypted) return {};
  // The store first, then the state that can no longer decrypt what it holds.
  std::lock_guard mls_lock(mls_mutex_);
  return mls_.save();
}

// Repeats the fetch from the current position until it reports an empty page, fails or leaves the
// position where it was. The last check keeps a server that repeats a page from holding the loop
// for ever.
Result<void> page_through(const std::function<std::int64_t()>& position,
                          const std::function<Result<bool>(std::int64_t after)>& fetch_and_apply) {
  for (;;) {
    const std::int64_t before = position();
    auto more = fetch_and_apply(before);
    if (!more) return fail(std::move(more.error()));
    if (!*more || position() <= before) return {};
  }
}

// Pages from processed_seq onwards. A page shorter than the limit is not taken for the end; it
// takes an empty page, or one without progress, to stop.
Result<void> Messenger::fetch_conversation_messages(const std::string& conversation) {
  auto position = [&] {
    std::lock_guard lock(store_mutex_);
    auto it = store_.conversations.find(conversation);
    // An unknown conversation starts at 0, so its messages are asked for from the beginning.
    return it == store_.conversations.end() ? std::int64_t{0} : it->second.processed_seq;
  };
  auto fetch_and_apply = [&](std::int64_t after) -> Result<bool> {
    const std::string path = net::api_path({"conversations", conversation, "messages"}) + "?after=" +
                             std::to_string(after) + "&limit=" + std::to_string(kMessagePageSize);
    auto answer = net::get_json(*link_, path);
    if (!answer) return fail(std::move(answer.error()));
    auto page = server_messages_of(*answer);
    if (!page) return fail(std::move(page.error()));
    if (page->empty()) {
      // Past the server's last message: a note met nowhere was never posted.
      drop_unposted_outgoing(conversation);
      return false;
    }
    if (auto applied = apply_page(conversation, *page); !applied) return fail(std::move(applied.error()));
    return true;
  };
  return page_through(position, fetch_and_apply);
}

}  // namespace vor::core
