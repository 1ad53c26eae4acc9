/*
 * Encrypts and posts messages, and sees to it that each ends up in the local store once, even if
 * the reply is lost or the program stops in between. Before a post, a note with the plaintext and
 * the hash of the encrypted bytes goes into the conversation's outgoing list. Afterwards both the
 * sender and a fetch that meets the message on the server try to take that note, and the one that
 * gets it stores the message. posting_ holds the hashes of posts under way. Notes and posting_ are
 * guarded by store_mutex_.
 */
#include "base/base64.h"
#include "base/clock.h"
#include "crypto/hash.h"
#include "core/messenger/internal.h"
#include "core/messenger/messenger.h"
#include "core/messenger/store_journal.h"
#include "net/net.h"

namespace vor::core {
namespace {

// Body of a file message sent without a caption; a receiver that can read the file shows the empty
// caption instead.
constexpr std::string_view kFileBodyPrefix = "\xF0\x9F\x93\x8E ";  // U+1F4CE and a space
// Sent along with a deletion; apply_control_payload does not read it.
constexpr std::string_view kDeleteBody = "\xF0\x9F\x97\x91";       // U+1F5D1

bool is_epoch_conflict(const Error& error) { return api_error_code(error) == "epoch_conflict"; }

// Taken over the encrypted bytes, since these come back from the server and can be compared
// without decrypting.
std::string posted_hash(ByteView posted) { return to_hex(crypto::sha256(posted)); }

// Takes the first note that `matches` out of `notes`.
template <typename Matches>
std::optional<OutgoingMessage> take_note(std::vector<OutgoingMessage>& notes, Matches matches) {
  auto it = std::find_if(notes.begin(), notes.end(), matches);
  if (it == notes.end()) return std::nullopt;
  OutgoingMessage note = std::move(*it);
  notes.erase(it);
  return note;
}

}  // namespace

// Must run before the request goes out, so that a message whose reply never arrives can still be
// recognised. Returns the hash under which the post is listed in posting_.
std::string Messenger::note_outgoing(const std::string& conversation, std::string_view plaintext, ByteView posted) {
  std::string hash = posted_hash(posted);
  {
    std::lock_guard lock(store_mutex_);
    auto& notes = conversation_locked(conversation).outgoing;
    // A retry posts the same payload encrypted anew.
    auto it = std::find_if(notes.begin(), notes.end(), [&](const OutgoingMessage& n) { return n.plaintext == plaintext; });
    if (it == notes.end()) {
      notes.push_back({hash, std::string(plaintext)});
    } else {
      it->sha256 = hash;
    }
    // Entered under the same lock as the note, so a fetch that reaches the end of the messages now
    // can't drop it as unposted.
    posting_.insert(hash);
  }
  // Unsaved, the note still settles as long as the program runs.
  if (auto saved = save_local_store(); !saved)
    report(conversation, "message to send not saved first: " + saved.error().to_string());
  return hash;
}

// The sender's way to claim the note, by plaintext. True means that the caller must store the
// message now; false means that a fetch has done so or that the note is gone. The caller holds
// store_mutex_.
bool Messenger::settle_outgoing_locked(LocalConversation& conversation, std::string_view plaintext) {
  auto note = take_note(conversation.outgoing, [&](const OutgoingMessage& n) { return n.plaintext == plaintext; });
  if (note) posting_.erase(note->sha256);
  return note.has_value();
}

// The fetch's way to claim the same note, by the hash of the posted bytes. The first of the two to
// come removes the note, so the other gets false and does not store the message twice.
bool Messenger::settle_posted_locked(LocalConversation& conversation, std::string_view sha256) {
  auto note = take_note(conversation.outgoing, [&](const OutgoingMessage& n) { return n.sha256 == sha256; });
  if (note) posting_.erase(note->sha256);
  return note.has_value();
}

// Returns a copy and leaves the note in place, because the lock ends here; apply_page claims it
// later with settle_posted_locked. With no notes the hash is not computed at all.
std::optional<OutgoingMessage> Messenger::outgoing_posted_as(const std::string& conversation, ByteView posted) const {
  std::lock_guard lock(store_mutex_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end() || it->second.outgoing.empty()) return std::nullopt;
  const std::string hash = posted_hash(posted);
  for (const OutgoingMessage& note : it->second.outgoing)
    if (note.sha256 == hash) return note;
  return std::nullopt;
}

// Meant for the moment when a fetch has seen the server's last message: a note that is still there
// and not in posting_ belongs to a message the server did not take.
void Messenger::drop_unposted_outgoing(const std::string& conversation) {
  std::lock_guard lock(store_mutex_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end()) return;
  std::erase_if(it->second.outgoing, [&](const OutgoingMessage& n) { return !posting_.contains(n.sha256); });
}

// Tries up to kSendAttempts times and returns the seq of the posted message. A missing group and
// an epoch conflict both lead to a sync round and a new attempt, and each attempt encrypts anew,
// because a message made for an old epoch would be refused again. Any other error ends the loop.
Result<std::int64_t> post_with_retries(const PostSteps& steps) {
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    auto encrypted = steps.encrypt();
    if (!encrypted) return fail(std::move(encrypted.error()));
    if (!*encrypted) {
      if (auto round = steps.sync_round(); !round) return fail(std::move(round.error()));
      continue;
    }
    auto seq = steps.post(**encrypted);
    if (seq) return *seq;
    // On the last attempt a conflict is returned like any other error, so four conflicts cause
    // four posts but three rounds.
    if (!is_epoch_conflict(seq.error()) || attempt == kSendAttempts)
      return fail(std::move(seq.error()).context("sending the message"));
    if (auto round = steps.sync_round(); !round) return fail(std::move(round.error()));
  }
  return fail("the message could not be sent");
}

Result<std::int64_t> Messenger::post_mls_message(const std::string& conversation, ByteView plaintext,
                                                 std::optional<std::uint32_t> expiry) {
  const std::string path = net::api_path({"conversations", conversation, "messages"});
  PostSteps steps{
      .encrypt = [&]() -> Result<std::optional<EncryptedMessage>> {
        // Held for the encryption alone, not for the request, so receiving can go on while the
        // server answers.
        std::lock_guard lock(mls_mutex_);
        // Not being a member is reported as an empty value, which makes post_with_retries run a
        // sync round and try again.
        if (!mls_.is_active_group_member(conversation)) return std::optional<EncryptedMessage>();
        auto sealed = mls_.encrypt_application_message(conversation, plaintext);
        if (!sealed) return fail(std::move(sealed.error()));
        return std::optional<EncryptedMessage>(EncryptedMessage{std::move(sealed->commit), sealed->epoch});
      },
      .post = [&](const EncryptedMessage& message) -> Result<std::int64_t> {
        const std::string hash = note_outgoing(conversation, as_text(plaintext), message.message);
        json::Document body = {{"epoch", message.epoch},
                               {"expires_in", expiry.value_or(0)},
                               {"payload", encode_base64(message.message)}};
        auto answer = net::api_post(*link_, path, body);
        if (!answer) {
          // The note stays: the server may hold the message all the same, and the next round's fetch tells.
          std::lock_guard lock(store_mutex_);
          // With the hash gone from posting_, the next fetch to reach the end may drop the note if
          // the message did not turn up.
          posting_.erase(hash);
          retry_.insert(conversation);
          return fail(std::move(answer.error()));
        }
        return answer_integer(*answer, "seq");
      },
      .sync_round = [&]() -> Result<void> {
        auto round = sync_conversations(false);
        if (!round) return fail(std::move(round.error()));
        return {};
      },
  };
  return post_with_retries(steps);
}

// Sends a text or a file with an optional caption and returns the message as stored, passed
// through without_file_key. Nothing is stored before the server has accepted it. Failures up to
// that point are returned; a failed save afterwards is just reported.
Result<ChatMessage> Messenger::send_chat_message(const std::string& conversation, const std::string& body,
                                                 std::optional<FileRef> file, std::optional<std::uint32_t> expiry) {
  auto checked = checked_expiry(expiry);
  if (!checked) return fail(std::move(checked.error()));
  expiry = *checked;
  auto id = new_random_id();
  if (!id) return fail(std::move(id.error()));
  const std::int64_t ts = unix_millis_now();

  json::Document payload = {{"v", 1}, {"id", *id}, {"ts", ts}, {"body", body}};
  payload["expires_in"] = expiry ? json::Document(*expiry) : json::Document(nullptr);
  if (file) {
    payload["type"] = "file";
    payload["caption"] = body;
    payload["file"] = file_ref_to_value(*file);
    if (body.empty()) payload["body"] = std::string(kFileBodyPrefix) + file->name;
  } else {
    payload["type"] = "text";
  }
  // This exact string is the key to the note, so it must be passed unchanged to
  // settle_outgoing_locked below.
  const std::string text = json::dump_document(payload);
  auto seq = post_mls_message(conversation, as_bytes(text), expiry);
  if (!seq) return fail(std::move(seq.error()));

  ChatMessage message;
  message.id = *id;
  message.seq = *seq;
  message.sender_user = user_id_;
  message.body = body;
  message.sent_at = ts;
  message.mine = true;
  message.kind = file ? "file" : "text";
  message.verified = true;
  message.file = std::move(file);
  // Counted from the same ts that the payload carries, so that receivers whose clock is not behind
  // it reach the same time: ts 1000 and 60 seconds give 61000.
  if (expiry) message.expires_at = ts + static_cast<std::int64_t>(*expiry) * 1000;
  {
    std::lock_guard lock(store_mutex_);
    message.sender_name = display_name_locked(conversation, user_id_);
    LocalConversation& local = conversation_locked(conversation);
    // Else a fetch met it on the server and stored it already.
    if (settle_outgoing_locked(local, text)) local.messages.push_back(message);
  }
  // The message is delivered: a failed save must not make the caller send
  // it again. The store in memory holds it and the next save writes it.
  if (auto saved = save_local_store(); !saved)
    report(conversation, "sent message not saved: " + saved.error().to_string());
  return without_file_key(std::move(message));
}

// Sends an edit, a reaction or a deletion and applies it locally once it is posted. Unlike
// send_chat_message, it returns a failed save as an error.
Result<void> Messenger::send_control_message(const std::string& conversation, json::Document payload) {
  auto id = new_random_id();
  if (!id) return fail(std::move(id.error()));
  payload["v"] = 1;
  payload["id"] = *id;
  payload["ts"] = unix_millis_now();
  {
    std::lock_guard lock(store_mutex_);
    auto it = store_.conversations.find(conversation);
    // The change is tried on a copy first, as apply_control_payload writes in place. A change that
    // the rules refuse, or one for an unknown conversation, thus fails before anything is posted.
    std::vector<ChatMessage> trial = it == store_.conversations.end() ? std::vector<ChatMessage>{}
                                                                       : it->second.messages;
    if (!apply_control_payload(trial, user_id_, payload)) return fail("nothing to change");
  }
  const std::string text = json::dump_document(payload);
  auto seq = post_mls_message(conversation, as_bytes(text), std::nullopt);
  if (!seq) return fail(std::move(seq.error()));
  {
    std::lock_guard lock(store_mutex_);
    auto it = store_.conversations.find(conversation);
    // The conversation is looked up again, since the lock was released for the post. If a fetch
    // has claimed the note, it has applied the change already.
    if (it != store_.conversations.end() && settle_outgoing_locked(it->second, text)) {
      if (auto changed = apply_control_payload(it->second.messages, user_id_, payload))
        files_->note_changed_in_place(conversation, *changed);
    }
  }
  return save_local_store();
}

Result<void> Messenger::edit_chat_message(const std::string& conversation, const std::string& target,
                                          const std::string& body) {
  return send_control_message(conversation, {{"type", "edit"}, {"target", target}, {"body", body}});
}

Result<void> Messenger::react_to_message(const std::string& conversation, const std::string& target,
                                         const std::string& emoji, bool on) {
  // The emoji is sent as body as well, but apply_control_payload reads just the "emoji" field.
  return send_control_message(conversation,
                              {{"type", "reaction"}, {"target", target}, {"emoji", emoji}, {"body", emoji}, {"on", on}});
}

Result<void> Messenger::delete_chat_message(const std::string& conversation, const std::string& target) {
  return send_control_message(conversation, {{"type", "delete"}, {"target", target}, {"body", kDeleteBody}});
}

}  // namespace vor::core
