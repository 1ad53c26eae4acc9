// The signed-in messaging state of one user on one device: the MLS group
// state, the local message store (messages.secret), the queues of notices and
// call events for the application, and the operations on them: the local
// views, sending, receiving and synchronisation rounds.
//
// Locks, in the only order in which they nest: the sync lock, the MLS lock,
// the store lock, then the notice or call-event lock. No lock is held during
// a server request, except that a synchronisation round holds the sync and
// MLS locks across the group-creation post, the removal commit (with its
// merge and GroupInfo upload) and the external-join post, so no message can
// be encrypted in a group whose epoch is about to change. The sync lock is
// taken only after the sync request has answered, so a waiting long poll never
// blocks a round started by a send.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "core/connection/connection.h"
#include "core/mls_state/mls_state.h"
#include "net/net.h"
#include "profile/profile.h"
#include "records/records.h"

namespace vor::platform {
class MasterKeyStore;
}

namespace vor::core {

// The longest expiry a sender may give: 30 days.
inline constexpr std::uint32_t kMaxExpirySeconds = 2'592'000;
inline constexpr int kSendAttempts = 4;
inline constexpr int kJoinAttempts = 3;
inline constexpr std::size_t kMaxLoggedCalls = 50;
inline constexpr std::size_t kMaxReactionChars = 8;
inline constexpr int kMessagePageSize = 200;

struct MessengerOptions {
  // Where the key of the protected files lives; none: the user's default.
  std::shared_ptr<platform::MasterKeyStore> keys;
};

class Messenger;
class StoreFiles;

// Opens the store and the MLS state of the profile folder for the user
// signed in on the connection and its device ("not signed in" without a
// user), holding the profile lock while the messenger lives ("the profile is
// in use by another process"). A store that belongs to
// another user or device is started over together with its MLS and history
// state. A store or MLS state file that exists but can't be decrypted or read
// is moved aside under a dated name and the messenger starts with an empty
// store, or with a fresh MLS state whose next round joins every group again;
// a missing master key is an error instead, and nothing is written.
Result<std::shared_ptr<Messenger>> open_messenger(std::shared_ptr<const Connection> connection,
                                                  std::filesystem::path profile_dir, MessengerOptions options = {});

// A copy for the user interface: the file key emptied.
ChatMessage without_file_key(ChatMessage message);
bool is_text_or_file_message(const ChatMessage& message);
// The id of the placeholder for the server message `seq` that could not be
// decrypted: its real id was inside the ciphertext.
std::string undecryptable_message_id(std::int64_t seq);
// Messages a history backup keeps: no expiry, not undecryptable.
bool is_kept_in_backup(const ChatMessage& message);
std::vector<ChatMessage> backup_selection(const std::vector<ChatMessage>& messages);

// Where a conversation's stored messages are, by id (the first with it),
// server sequence number and call: built in one pass for a batch of lookups
// (a page received, a backup merged), so that the batch costs one pass over
// the store rather than one per message. `add` keeps it in step with
// messages appended after it was built.
class StoredMessageIndex {
 public:
  explicit StoredMessageIndex(const std::vector<ChatMessage>& messages);
  std::optional<std::size_t> position_of(const std::string& id) const;
  // Whether a stored message has this sequence number or is this call's
  // record: received again, it is a duplicate.
  bool holds(const ChatMessage& message) const;
  void add(const ChatMessage& message, std::size_t position);

 private:
  std::unordered_map<std::string, std::size_t> ids_;
  std::unordered_set<std::int64_t> seqs_;
  std::unordered_set<std::string> calls_;
};

// Applies a reaction, edit or deletion from `sender` to the messages; the
// position of the message it changed, or none. The same rules hold for our
// own changes and for those that arrive.
std::optional<std::size_t> apply_control_payload(std::vector<ChatMessage>& messages, std::string_view sender, const json::Document& payload);

class Messenger {
 public:
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;
  ~Messenger();

  const std::string& own_user_id() const { return user_id_; }
  const std::string& own_device_id() const { return device_id_; }
  // "{user id}:{device id}": the store's owner and the MLS identity.
  std::string identity() const { return user_id_ + ":" + device_id_; }

  // What attachments and history backups build on.
  const std::shared_ptr<const Connection>& link() const { return link_; }
  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  platform::MasterKeyStore& master_keys() const { return *keys_; }

  // ---- the store ----
  // Writes what changed since the last save: appended to the journal beside
  // messages.secret where it can be, else by rewriting the file whole.
  Result<void> save_local_store();
  // Rewrites messages.secret whole with everything in the journal, which goes.
  // Closing does it too.
  Result<void> fold_local_store();
  // Runs `change` under the store lock; when it reports a count above 0 the
  // store is saved (whole: the change may be anything). Gives the count, or
  // the save's error.
  Result<std::uint64_t> change_store(const std::function<std::uint64_t(LocalStore&)>& change);
  // For good, after folding the journal: from now on neither messages.secret,
  // its journal nor mls.secret is written.
  void close();
  std::vector<MessageNotice> take_notifications();
  std::vector<CallEvent> take_call_events();
  std::string member_display_name(const std::string& conversation, const std::string& user) const;
  std::vector<ConversationSummary> conversation_summaries() const;
  std::vector<ChatMessage> conversation_message_list(const std::string& conversation) const;
  // The same list in its JSON form (the `messages` answer), written straight
  // from the store: a copy of every message first would double the memory a
  // long conversation's answer takes.
  std::string conversation_messages_json(const std::string& conversation) const;
  std::vector<SearchHit> search_local_messages(std::string_view query, std::size_t limit) const;
  Result<std::uint64_t> apply_retention(std::uint32_t days);
  Result<std::uint64_t> purge_expired_messages();
  std::optional<FileRef> find_message_file(const std::string& conversation, const std::string& message) const;
  std::optional<FileRef> message_file_ref(const std::string& conversation, const std::string& message) const;
  Result<std::pair<std::uint64_t, Bytes>> call_media_key(const std::string& conversation);
  std::vector<std::string> conversation_group_members(const std::string& conversation);
  std::vector<std::string> other_device_ids(const std::vector<std::string>& device_ids) const;
  // A copy of the whole store (tests, history backups).
  LocalStore store_snapshot() const;

  // ---- sending ----
  Result<ChatMessage> send_chat_message(const std::string& conversation, const std::string& body,
                                        std::optional<FileRef> file, std::optional<std::uint32_t> expiry);
  Result<ChatMessage> send_text_message(const std::string& conversation, const std::string& body,
                                        std::optional<std::uint32_t> expiry) {
    return send_chat_message(conversation, body, std::nullopt, expiry);
  }
  Result<void> send_control_message(const std::string& conversation, json::Document payload);
  Result<void> edit_chat_message(const std::string& conversation, const std::string& target, const std::string& body);
  Result<void> react_to_message(const std::string& conversation, const std::string& target, const std::string& emoji,
                                bool on);
  Result<void> delete_chat_message(const std::string& conversation, const std::string& target);
  Result<std::int64_t> post_mls_message(const std::string& conversation, ByteView plaintext,
                                        std::optional<std::uint32_t> expiry);

  // ---- receiving and synchronisation ----
  Result<void> fetch_conversation_messages(const std::string& conversation);
  // What the fetch does with one page of the server's messages, in order.
  Result<void> apply_page(const std::string& conversation, const std::vector<ServerMessage>& page);
  Result<bool> sync_conversations(bool wait);
  Result<void> join_group_external(const std::string& conversation);

  // ---- conversations, presence, directory ----
  Result<std::string> new_conversation(const std::string& kind, const std::string& name, const std::string& topic,
                                       const std::vector<std::string>& members);
  Result<void> quit_conversation(const std::string& conversation);
  Result<void> add_members(const std::string& conversation, const std::vector<std::string>& users);
  Result<bool> mark_conversation_read(const std::string& conversation);
  Result<void> put_presence(const std::string& status);
  Result<Presence> get_presence();
  Result<std::vector<DirectoryEntry>> search_directory(std::string_view query);

 private:
  friend Result<std::shared_ptr<Messenger>> open_messenger(std::shared_ptr<const Connection>, std::filesystem::path,
                                                           MessengerOptions);
  Messenger(std::shared_ptr<const Connection> connection, std::string user_id, std::filesystem::path profile_dir,
            std::shared_ptr<platform::MasterKeyStore> keys, MlsState mls, LocalStore store,
            std::unique_ptr<StoreFiles> files, profile::SharedProfileLock lock);

  // The store lock must be held.
  LocalConversation& conversation_locked(const std::string& id);
  std::string display_name_locked(const std::string& conversation, const std::string& user) const;
  std::string title_locked(const LocalConversation& conversation) const;
  std::int64_t read_position_locked(const LocalConversation& conversation) const;
  Result<std::uint64_t> remove_messages(const std::function<bool(const ChatMessage&)>& doomed);

  std::optional<ChatMessage> message_from_payload(const std::string& conversation, const ServerMessage& m,
                                                  const json::Document& payload, bool verified);
  // Messages of this device on their way (see OutgoingMessage). A post notes
  // its message in the store and saves before it goes out; whoever stores the
  // message first settles the note: the send on its answer, or a fetch that
  // meets the message on the server. A fetch that reaches the server's end
  // drops the notes no post waits for: those messages never arrived.
  std::string note_outgoing(const std::string& conversation, std::string_view plaintext, ByteView posted);
  // The store lock must be held. Takes the note of `plaintext` (or of the
  // posted bytes' hash) out; whether it was still there.
  bool settle_outgoing_locked(LocalConversation& conversation, std::string_view plaintext);
  bool settle_posted_locked(LocalConversation& conversation, std::string_view sha256);
  std::optional<OutgoingMessage> outgoing_posted_as(const std::string& conversation, ByteView posted) const;
  void drop_unposted_outgoing(const std::string& conversation);
  // Synchronisation steps.
  void merge_conversation(const ConversationInfo& info, std::vector<std::pair<std::string, CallSummary>>& pending);
  // Whether the step went through; failures are reported and retried.
  bool group_step(const ConversationInfo& info);
  bool remove_pending(const ConversationInfo& info, const std::vector<std::string>& removals);
  void record_call(const std::string& conversation, const CallSummary& call);
  Result<void> put_group_info(const std::string& conversation, std::int64_t epoch, ByteView group_info);

  const profile::SharedProfileLock profile_lock_;
  const std::filesystem::path profile_dir_;
  const std::shared_ptr<const Connection> link_;
  const std::shared_ptr<platform::MasterKeyStore> keys_;
  const std::string user_id_;
  const std::string device_id_;

  mutable std::mutex sync_mutex_;
  mutable std::mutex mls_mutex_;
  MlsState mls_;
  mutable std::mutex store_mutex_;
  LocalStore store_;
  std::set<std::string> retry_;  // under the store lock
  std::set<std::string> posting_;  // under the store lock: hashes of the outgoing messages being posted
  bool stopped_ = false;         // under the store lock
  std::unique_ptr<StoreFiles> files_;  // under the store lock
  mutable std::mutex notice_mutex_;
  std::vector<MessageNotice> notices_;
  mutable std::mutex call_event_mutex_;
  std::vector<CallEvent> call_events_;
};

// ---- pieces with their own tests ----

// Sends one message with retries: an attempt encrypts anew (none: the
// device has no active group yet), posts, and after a missing group or an
// "epoch_conflict" answer runs a synchronisation round and tries again, four
// attempts in all.
struct EncryptedMessage {
  Bytes message;
  std::uint64_t epoch = 0;
};
struct PostSteps {
  std::function<Result<std::optional<EncryptedMessage>>()> encrypt;
  std::function<Result<std::int64_t>(const EncryptedMessage&)> post;
  std::function<Result<void>()> sync_round;
};
Result<std::int64_t> post_with_retries(const PostSteps& steps);

// Pages through a conversation's messages: `position` reads the processed
// sequence number, `fetch_and_apply` fetches the page after it and applies it
// (false: the page was empty). Ends on an empty page, on an error, and also on
// a page that did not move the position, which would otherwise ask for the
// same page for ever.
Result<void> page_through(const std::function<std::int64_t()>& position,
                          const std::function<Result<bool>(std::int64_t after)>& fetch_and_apply);

// Checks an expiry the user asked for: none and 0 mean none; more than
// 30 days is "invalid expiry".
Result<std::optional<std::uint32_t>> checked_expiry(std::optional<std::uint32_t> seconds);

// The lifetime of a received message: only for 1 to 30 days, counted from
// the sender's time but never from the future.
std::optional<std::int64_t> received_expiry(const json::Document& payload, std::int64_t now_ms);

// 32 lower-case hex digits from the kernel's random source.
Result<std::string> new_random_id();

}  // namespace vor::core
