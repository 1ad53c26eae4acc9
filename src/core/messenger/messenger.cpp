/*
 * Opens the message store and the MLS group state, keeps the two in step on disk, and answers the
 * interface's reads from memory. open_messenger checks both against the signed-in user and device
 * before it builds a Messenger. From then on store_mutex_ guards store_ and mls_mutex_ guards
 * mls_; helpers ending in _locked take no lock and rely on their caller's. A change runs under the
 * store lock, which is released before save_local_store takes it again. After close() the saves
 * succeed without writing.
 */
#include "core/messenger/messenger.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/base64.h"
#include "base/clock.h"
#include "base/log_file.h"
#include "base/random.h"
#include "profile/profile.h"
#include "core/messenger/store_file.h"
#include "core/messenger/store_journal.h"
#include "core/messenger/text/text.h"
#include "platform/data_protection/data_protection.h"

namespace vor::core {
namespace {

bool lists_member(const ConversationInfo& info, const std::string& user) {
  return std::any_of(info.members.begin(), info.members.end(), [&](const Member& m) { return m.user_id == user; });
}

// About the room a message's answer text takes: its strings, and for the
// keys, numbers and punctuation a bound that holds for every field set; text
// that needs escapes makes it longer.
std::size_t answer_room(const ChatMessage& m) {
  std::size_t room = 240 + m.id.size() + m.sender_user.size() + m.sender_name.size() + m.body.size() + m.kind.size();
  if (m.file) room += 96 + m.file->id.size() + m.file->name.size() + m.file->mime.size() + m.file->sha256.size();
  if (m.call) room += 96 + m.call->call_id.size();
  // A reaction with a 4-byte emoji and two 8-byte user ids adds 32 + 4 + 2 * (4 + 8) = 60.
  for (const auto& r : m.reactions) {
    room += 32 + r.emoji.size();
    for (const auto& user : r.users) room += 4 + user.size();
  }
  return room;
}

}  // namespace

// Works on its own copy: the stored message keeps its key, which find_message_file still returns,
// while the views hand out messages without it.
ChatMessage without_file_key(ChatMessage message) {
  if (message.file) message.file->key.clear();
  return message;
}

bool is_text_or_file_message(const ChatMessage& message) {
  return !message.deleted && (message.kind == "text" || message.kind == "file");
}

// Sequence number 42 gives "seq-42". The backup merge builds the same text to find a placeholder,
// so a change of form would leave placeholders already stored unfound.
std::string undecryptable_message_id(std::int64_t seq) { return "seq-" + std::to_string(seq); }

// Asked both when a backup is made and when one is merged, so expiring messages and placeholders
// neither get into a backup nor come back from one.
bool is_kept_in_backup(const ChatMessage& message) { return !message.expires_at && message.kind != "undecryptable"; }

std::vector<ChatMessage> backup_selection(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> kept;
  for (const auto& m : messages)
    if (is_kept_in_backup(m)) kept.push_back(m);
  return kept;
}

Result<std::string> new_random_id() {
  // 16 bytes make an id of 32 hex digits.
  auto bytes = random_bytes(16);
  if (!bytes) return fail(std::move(bytes.error()));
  return to_hex(*bytes);
}

Result<std::optional<std::uint32_t>> checked_expiry(std::optional<std::uint32_t> seconds) {
  // None and 0 both mean no expiry and come back as none, so callers have one case to test;
  // kMaxExpirySeconds itself is still allowed.
  if (!seconds || *seconds == 0) return std::optional<std::uint32_t>();
  if (*seconds > kMaxExpirySeconds) return fail("invalid expiry");
  return seconds;
}

// ---- opening and saving ----

Result<std::shared_ptr<Messenger>> open_messenger(std::shared_ptr<const Connection> connection,
                                                  std::filesystem::path profile_dir, MessengerOptions options) {
  auto user = connection ? connection->user() : std::nullopt;
  if (!user) return fail("not signed in");
  auto keys = options.keys ? options.keys : platform::default_master_key_store();
  // Taken before the store and group files are read, and handed to the Messenger at the end, so
  // the profile stays locked beyond this call.
  auto lock = profile::lock_profile(profile_dir);
  if (!lock) return fail(std::move(lock.error()));
  // User "u1" on device "d1" gives "u1:d1", so the same user on another device counts as another
  // owner.
  const std::string identity = user->id + ":" + connection->device().device_id;

  auto opened = open_store_files(profile_dir, keys);
  if (!opened) return fail(std::move(opened.error()));
  LocalStore store = std::move(opened->store);

  const auto mls_path = profile_dir / profile::kMlsStateFile;
  if (!store.owner.empty() && store.owner != identity) {
    // Another user or device: nothing of theirs may stay usable here.
    std::error_code ignored;
    std::filesystem::remove(mls_path, ignored);
    std::filesystem::remove(profile_dir / profile::kHistoryKeyFile, ignored);
    store = LocalStore{};
  } else if (store.owner.empty()) {
    // A store that names no owner can't be compared, so just the conversations that list this user
    // stay. When any were dropped, version 0 has the next round list them all again.
    auto before = store.conversations.size();
    std::erase_if(store.conversations, [&](const auto& entry) {
      return !entry.second.info || !lists_member(*entry.second.info, user->id);
    });
    if (store.conversations.size() != before) store.version = 0;
  }
  // The fold at the end writes this out, so the next open has an owner to compare with.
  store.owner = identity;

  auto files = protected_secret_files(keys);
  auto mls = MlsState::load(mls_path, identity, files);
  // State of another identity is deleted, damaged state is moved aside, and each is then loaded
  // once more. Any other error, or a second failure, ends the open.
  if (!mls && mls.error().code() == kMlsStateOfAnotherIdentity) {
    std::error_code ignored;
    std::filesystem::remove(mls_path, ignored);
    mls = MlsState::load(mls_path, identity, files);
  } else if (!mls && mls.error().code() == kMlsStateDamaged) {
    auto moved = move_damaged_aside(mls_path, mls.error(), "re-joining every conversation");
    if (!moved) return fail(std::move(moved.error()));
    // The next round lists every conversation again, and joins their groups.
    store.version = 0;
    mls = MlsState::load(mls_path, identity, files);
  }
  if (!mls) return fail(std::move(mls.error()));
  // A state saved before the store that holds what it decrypted was lost
  // with a crash: those messages are fetched and decrypted again.
  for (auto& [id, local] : store.conversations) {
    // With processed_seq 90 and joined_seq 50, a consumed number of 80 gives 80, and one of 30
    // gives 50, as joined_seq is the floor. A conversation the group state doesn't list keeps its
    // number.
    auto consumed = mls->consumed().find(id);
    if (consumed != mls->consumed().end())
      local.processed_seq = std::max(local.joined_seq, std::min(local.processed_seq, consumed->second));
  }

  std::shared_ptr<Messenger> messenger(new Messenger(std::move(connection), std::move(user->id), std::move(profile_dir),
                                                    keys, std::move(*mls), std::move(store),
                                                    std::make_unique<StoreFiles>(std::move(opened->files)),
                                                    std::move(*lock)));
  // Each session starts with the store whole in messages.secret, as an older
  // program expects it, and an empty journal.
  if (auto folded = messenger->fold_local_store(); !folded) return fail(std::move(folded.error()));
  return messenger;
}

// device_id_ is read through link_, because connection has been moved from by then; link_ must
// therefore be declared before device_id_ in the class, as members are set in that order.
Messenger::Messenger(std::shared_ptr<const Connection> connection, std::string user_id,
                     std::filesystem::path profile_dir, std::shared_ptr<platform::MasterKeyStore> keys, MlsState mls,
                     LocalStore store, std::unique_ptr<StoreFiles> files, profile::SharedProfileLock lock)
    : profile_lock_(std::move(lock)),
      profile_dir_(std::move(profile_dir)),
      link_(std::move(connection)),
      keys_(std::move(keys)),
      user_id_(std::move(user_id)),
      device_id_(link_->device().device_id),
      mls_(std::move(mls)),
      store_(std::move(store)),
      files_(std::move(files)) {
  // Messages posted by an earlier run that may not have lived to store them.
  for (const auto& [id, local] : store_.conversations)
    if (!local.outgoing.empty()) retry_.insert(id);
  // Called before mls_ saves its state. With receipts_unsaved the store goes to disk first, so
  // that the group state isn't saved ahead of the messages it decrypted; a failed store save is
  // returned as the error. The numbers returned are the counterpart of consumed(), which
  // open_messenger compares with the store. The callback takes store_mutex_ itself, so code
  // holding that lock must not make mls_ save.
  mls_.set_before_save([this](bool receipts_unsaved) -> Result<ConsumedSequences> {
    if (receipts_unsaved) {
      if (auto saved = save_local_store(); !saved) return fail(std::move(saved.error()));
    }
    std::lock_guard lock(store_mutex_);
    ConsumedSequences consumed;
    for (const auto& [id, local] : store_.conversations) consumed.emplace(id, local.processed_seq);
    return consumed;
  });
}

Messenger::~Messenger() = default;

Result<void> Messenger::save_local_store() {
  std::lock_guard lock(store_mutex_);
  // Checked under the store lock, which close() takes too: once close has
  // returned, no save can bring the file back.
  if (stopped_) return {};
  return files_->save(store_);
}

// Unlike a save, which may leave changes in the journal, this writes the store whole. After close
// it too succeeds without writing.
Result<void> Messenger::fold_local_store() {
  std::lock_guard lock(store_mutex_);
  if (stopped_) return {};
  return files_->fold(store_);
}

// The two locks are held one after the other, not together, because saving the group state calls
// back into the store and takes store_mutex_. A second call finds stopped_ set and saves nothing.
void Messenger::close() {
  {
    std::lock_guard lock(store_mutex_);
    if (!stopped_) {
      auto saved = files_->save(store_);
      // Folding is tried when the save succeeded and left something in the journal; with an empty
      // journal the store file is already whole.
      if (saved && files_->journal_bytes() > 0) saved = files_->fold(store_);
      // The journal keeps what the fold could not write; the next open reads it.
      if (!saved) std::fprintf(stderr, "%s\n", escape_log_text("closing the store: " + saved.error().to_string()).c_str());
    }
    // Set even when the save failed, so a later save can't write after close has returned.
    stopped_ = true;
  }
  std::lock_guard lock(mls_mutex_);
  mls_.close();
}

std::vector<MessageNotice> Messenger::take_notifications() {
  std::lock_guard lock(notice_mutex_);
  // Hands over the list and leaves an empty one in the same locked step, so no notice is delivered
  // twice or lost between the two.
  return std::exchange(notices_, {});
}

std::vector<CallEvent> Messenger::take_call_events() {
  std::lock_guard lock(call_event_mutex_);
  return std::exchange(call_events_, {});
}

// The change runs under the store lock, so it must not call a method that takes that lock. Its
// returned count decides the rest: 0 means nothing changed and nothing is written. When the save
// fails, the change stays in memory and the error is returned.
Result<std::uint64_t> Messenger::change_store(const std::function<std::uint64_t(LocalStore&)>& change) {
  std::uint64_t count;
  {
    std::lock_guard lock(store_mutex_);
    count = change(store_);
    if (count > 0) files_->note_fold_needed();
  }
  if (count > 0) {
    if (auto saved = save_local_store(); !saved) return fail(std::move(saved.error()));
  }
  return count;
}

LocalStore Messenger::store_snapshot() const {
  std::lock_guard lock(store_mutex_);
  return store_;
}

// ---- views ----

LocalConversation& Messenger::conversation_locked(const std::string& id) { return store_.conversations[id]; }

// "?" stands for each way a name can be missing: an unknown conversation, one without info, or a
// user who is not among its members.
std::string Messenger::display_name_locked(const std::string& conversation, const std::string& user) const {
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end() || !it->second.info) return "?";
  for (const auto& m : it->second.info->members)
    if (m.user_id == user) return m.display_name;
  return "?";
}

std::string Messenger::member_display_name(const std::string& conversation, const std::string& user) const {
  std::lock_guard lock(store_mutex_);
  return display_name_locked(conversation, user);
}

// The conversation must have info; both callers skip those without it. A direct conversation is
// named after its first member other than this user, or "?" when there is none.
std::string Messenger::title_locked(const LocalConversation& conversation) const {
  const ConversationInfo& info = *conversation.info;
  if (info.kind != "direct") return info.name;
  for (const auto& m : info.members)
    if (m.user_id != user_id_) return m.display_name;
  return "?";
}

// 0 when the conversation has no info or doesn't list this user, so every message with a positive
// sequence number then counts as unread, save for the exceptions made there.
std::int64_t Messenger::read_position_locked(const LocalConversation& conversation) const {
  if (!conversation.info) return 0;
  for (const auto& m : conversation.info->members)
    if (m.user_id == user_id_) return m.read_seq;
  return 0;
}

std::vector<ConversationSummary> Messenger::conversation_summaries() const {
  std::lock_guard lock(store_mutex_);
  std::vector<ConversationSummary> list;
  for (const auto& [id, conversation] : store_.conversations) {
    if (!conversation.info) continue;
    const ConversationInfo& info = *conversation.info;
    ConversationSummary s;
    s.id = id;
    s.kind = info.kind;
    s.title = title_locked(conversation);
    s.topic = info.topic;
    s.members = info.members;
    // The list is taken to be in sequence order, so its last element is the newest message.
    if (!conversation.messages.empty()) s.last_message = without_file_key(conversation.messages.back());
    const std::int64_t read = read_position_locked(conversation);
    for (const auto& m : conversation.messages) {
      // Own messages and answered calls don't count as unread. With a read position of 7, messages
      // 7 and 8 from others add one, since 7 itself is read.
      if (m.mine || m.seq <= read || (m.call && m.call->answered)) continue;
      ++s.unread;
    }
    s.ready = info.epoch >= 0;
    s.call = info.call;
    list.push_back(std::move(s));
  }
  // A conversation without messages sorts as 0, behind those with a positive number; equal ones
  // stay in store order. The numbers compared are each conversation's last.
  std::stable_sort(list.begin(), list.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
    return (a.last_message ? a.last_message->seq : 0) > (b.last_message ? b.last_message->seq : 0);
  });
  return list;
}

std::vector<ChatMessage> Messenger::conversation_message_list(const std::string& conversation) const {
  std::lock_guard lock(store_mutex_);
  std::vector<ChatMessage> list;
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end()) return list;
  list.reserve(it->second.messages.size());
  for (const auto& m : it->second.messages) list.push_back(without_file_key(m));
  return list;
}

std::string Messenger::conversation_messages_json(const std::string& conversation) const {
  std::lock_guard lock(store_mutex_);
  std::string out = "[";
  auto it = store_.conversations.find(conversation);
  if (it != store_.conversations.end()) {
    // The room is made at once: grown by doubling, the answer of a long
    // conversation left a freed block of every size up to its own behind.
    std::size_t room = 2;
    // Starts at 2 for the brackets. The sum is an estimate, not a limit: text with many escapes
    // still fits, as the string grows past it.
    for (const auto& m : it->second.messages) room += answer_room(m);
    out.reserve(room);
    for (const auto& m : it->second.messages) {
      // Before the first message out holds just "[", so a longer text means that one was written
      // and a comma is due. An unknown or empty conversation gives "[]".
      if (out.size() > 1) out += ',';
      // The message is copied just when it has a key to clear; the others are written straight
      // from the store.
      if (m.file && !m.file->key.empty()) {
        chat_message_to_json(out, without_file_key(m));
      } else {
        chat_message_to_json(out, m);
      }
    }
  }
  out += ']';
  return out;
}

std::vector<SearchHit> Messenger::search_local_messages(std::string_view query, std::size_t limit) const {
  std::vector<SearchHit> hits;
  const auto terms = search_terms(query);
  // Returns before the lock is taken, as neither case can give a hit.
  if (terms.empty() || limit == 0) return hits;
  // Matches are noted by reference and only the newest `limit` copied: a
  // common word may match most of a large store.
  struct Match {
    const std::string* conversation_id;
    const LocalConversation* conversation;
    const ChatMessage* message;
    std::size_t order;  // place in the store
  };
  // Held until the hits are copied: each Match points into store_, and a change in between would
  // leave those pointers dangling.
  std::lock_guard lock(store_mutex_);
  std::vector<Match> matches;
  for (const auto& [id, conversation] : store_.conversations) {
    if (!conversation.info) continue;
    for (const auto& m : conversation.messages) {
      if (!is_text_or_file_message(m)) continue;
      const std::string_view file_name = m.file ? std::string_view(m.file->name) : std::string_view();
      const std::array<std::string_view, 3> fields{m.body, file_name, m.sender_name};
      // matches.size() is read before the element goes in, so the matches are numbered 0, 1, 2 in
      // the order the store gives them.
      if (fields_contain_all_terms(fields, terms)) matches.push_back({&id, &conversation, &m, matches.size()});
    }
  }
  // Newest first; among equal times, store order (as a stable sort keeps it).
  const std::size_t kept = std::min(limit, matches.size());
  // Puts just the first kept places in order: with 500 matches and a limit of 20, the other 480
  // stay unsorted. partial_sort isn't stable, so equal times are decided by order.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(kept), matches.end(),
                    [&](const Match& a, const Match& b) {
                      if (a.message->sent_at != b.message->sent_at) return a.message->sent_at > b.message->sent_at;
                      return a.order < b.order;
                    });
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const Match& match = matches[i];
    hits.push_back({*match.conversation_id, title_locked(*match.conversation), match.conversation->info->kind,
                    without_file_key(*match.message)});
  }
  return hits;
}

// doomed is asked about every message of every conversation with the store lock held, so it must
// not call a method that takes that lock. When the save fails, the messages are already gone from
// memory and the error is returned.
Result<std::uint64_t> Messenger::remove_messages(const std::function<bool(const ChatMessage&)>& doomed) {
  std::uint64_t removed = 0;
  {
    std::lock_guard lock(store_mutex_);
    for (auto& [id, conversation] : store_.conversations) removed += std::erase_if(conversation.messages, doomed);
    if (removed > 0) files_->note_fold_needed();
  }
  if (removed == 0) return removed;
  if (auto saved = save_local_store(); !saved) return fail(std::move(saved.error()));
  return removed;
}

Result<std::uint64_t> Messenger::apply_retention(std::uint32_t days) {
  // 0 days turns retention off; without this the cutoff would be now and every older message would
  // go.
  if (days == 0) return std::uint64_t{0};
  // Widened before the multiplication: 50 days are 4,320,000,000 ms, more than 32 bits hold.
  const std::int64_t cutoff = unix_millis_now() - static_cast<std::int64_t>(days) * 86'400'000;
  return remove_messages([&](const ChatMessage& m) { return m.sent_at < cutoff; });
}

Result<std::uint64_t> Messenger::purge_expired_messages() {
  const std::int64_t now = unix_millis_now();
  // A message goes at the very millisecond it expires; one without an expiry stays.
  return remove_messages([&](const ChatMessage& m) { return m.expires_at && *m.expires_at <= now; });
}

std::optional<FileRef> Messenger::find_message_file(const std::string& conversation,
                                                    const std::string& message) const {
  std::lock_guard lock(store_mutex_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end()) return std::nullopt;
  // None both when no message has the id and when the message has no file. The file comes with its
  // key; message_file_ref clears the key from its own copy.
  for (const auto& m : it->second.messages)
    if (m.id == message) return m.file;
  return std::nullopt;
}

std::optional<FileRef> Messenger::message_file_ref(const std::string& conversation,
                                                   const std::string& message) const {
  auto file = find_message_file(conversation, message);
  if (file) file->key.clear();
  return file;
}

Result<std::pair<std::uint64_t, Bytes>> Messenger::call_media_key(const std::string& conversation) {
  std::lock_guard lock(mls_mutex_);
  // A view of the id's bytes, not a copy, so it must not outlive conversation. The id is the
  // exporter's context, and 32 the length of the secret in bytes.
  ByteView context(reinterpret_cast<const std::uint8_t*>(conversation.data()), conversation.size());
  return mls_.export_group_secret(conversation, kCallMediaExporterLabel, context, 32);
}

std::vector<std::string> Messenger::conversation_group_members(const std::string& conversation) {
  std::lock_guard lock(mls_mutex_);
  return mls_.list_group_members(conversation);
}

// Needs no lock, as it reads just its argument and device_id_. Order and duplicates are kept.
std::vector<std::string> Messenger::other_device_ids(const std::vector<std::string>& device_ids) const {
  std::vector<std::string> others;
  for (const auto& id : device_ids)
    if (id != device_id_) others.push_back(id);
  return others;
}

}  // namespace vor::core
