// One history-backup step.
#include <algorithm>

#include "base/base64.h"
#include "core/history/history.h"
#include "crypto/crypto.h"
#include "identity/webauthn/webauthn.h"
#include "net/net.h"
#include "records/records.h"

namespace vor::core {
namespace {

// These three paths are relative to the session link. The GET of the first gives the key id, the
// wraps and the backup's time stamp that the whole step works from.
constexpr std::string_view kHistoryPath = "/me/history";
constexpr std::string_view kHistoryKeyPath = "/me/history/key";
constexpr std::string_view kHistoryBackupPath = "/me/history/backup";

// One security key's wrap of the history key, in the server's text form: wrapped stays base64url
// until unwrapped_key decodes it.
struct KeyWrap {
  std::string credential_id;
  std::string wrapped;
};

using json::text_member;

// An answer without a "wraps" array gives an empty list, and an element that can't be read is left
// out, so one bad entry doesn't hide the others.
std::vector<KeyWrap> read_wraps(const json::Document& doc) {
  std::vector<KeyWrap> wraps;
  auto it = doc.is_object() ? doc.find("wraps") : doc.end();
  if (it == doc.end() || !it->is_array()) return wraps;
  for (const auto& element : *it)
    if (auto wrap = webauthn::read_key_wrap(element)) wraps.push_back({wrap->first, wrap->second});
  return wraps;
}

// The result points into wraps, so it holds only while that vector lives and isn't changed; null
// when no wrap names the credential.
const KeyWrap* wrap_for(const std::vector<KeyWrap>& wraps, const std::string& credential_id) {
  auto it = std::find_if(wraps.begin(), wraps.end(), [&](const KeyWrap& w) { return w.credential_id == credential_id; });
  return it == wraps.end() ? nullptr : &*it;
}

// The server's "backup_updated": none when it has no backup (missing or
// null); an error when it is there but not a signed 64-bit integer.
Result<std::optional<std::int64_t>> backup_updated(const json::Document& doc) {
  auto it = doc.is_object() ? doc.find("backup_updated") : doc.end();
  if (it == doc.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_integer()) {
    // is_number_integer holds for unsigned values too, and one above INT64_MAX would turn negative
    // in the cast: 9223372036854775807 passes, 9223372036854775808 is an error.
    if (it->is_number_unsigned()) {
      auto value = it->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return fail("unreadable backup_updated");
      return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
    }
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  }
  return fail("unreadable backup_updated");
}

// The key of a wrap for this sign-in's security key, when it opens and is
// the server's key; none otherwise (the caller reports "locked").
std::optional<HistoryKey> unwrapped_key(const std::vector<KeyWrap>& wraps, const session::PrfSlot& slot,
                                        const std::string& user_id, const std::string& server_key_id) {
  const KeyWrap* wrap = wrap_for(wraps, slot.credential_id);
  if (!wrap) return std::nullopt;
  auto bytes = decode_base64url(wrap->wrapped);
  if (!bytes) return std::nullopt;
  // The PRF output, user id and credential id must be the same that sync_history gives
  // wrap_history_key when it makes the wrap.
  auto key = unwrap_history_key(*bytes, slot.output.view(), user_id, slot.credential_id);
  if (!key || key->id != server_key_id) return std::nullopt;
  return std::move(*key);
}

bool lists_member(const ConversationInfo& info, const std::string& user) {
  return std::any_of(info.members.begin(), info.members.end(), [&](const Member& m) { return m.user_id == user; });
}

// What the device would back up now: its conversations' lasting messages.
std::string backup_text(const Messenger& messenger) {
  HistoryBackup backup;
  // A copy of the whole store, so the JSON below is built without holding the store lock.
  const LocalStore store = messenger.store_snapshot();
  for (const auto& [id, conversation] : store.conversations) {
    // Conversations without info, or whose member list lacks this user, stay out of the backup;
    // one with no lasting messages gets no entry either.
    if (!conversation.info || !lists_member(*conversation.info, messenger.own_user_id())) continue;
    auto kept = backup_selection(conversation.messages);
    if (!kept.empty()) backup.conversations.emplace(id, std::move(kept));
  }
  return history_backup_to_json(backup);
}

}  // namespace

std::optional<std::int64_t> HistoryMemo::seen_backup_updated() const {
  std::lock_guard lock(mutex_);
  return seen_backup_updated_;
}

// Setting none makes any time stamp the server sends count as new, so the next step fetches the
// backup.
void HistoryMemo::set_seen_backup_updated(std::optional<std::int64_t> value) {
  std::lock_guard lock(mutex_);
  seen_backup_updated_ = value;
}

std::optional<Bytes> HistoryMemo::uploaded_digest() const {
  std::lock_guard lock(mutex_);
  return uploaded_digest_;
}

void HistoryMemo::set_uploaded_digest(Bytes digest) {
  std::lock_guard lock(mutex_);
  uploaded_digest_ = std::move(digest);
}

// Settles the key first, as both the wrap and the backup need it, then merges the server's backup,
// and uploads last, so that the uploaded text holds what the merge brought in. A failed request
// ends the step at once; what earlier parts saved or merged stays.
Result<HistoryStatus> sync_history(Messenger& messenger, const session::SessionLink& link, HistoryMemo& memo) {
  const std::string& user_id = messenger.own_user_id();
  auto answer = net::get_json(link, kHistoryPath);
  if (!answer) return fail(std::move(answer.error()));
  const std::string server_key_id = text_member(*answer, "key_id");
  const std::optional<session::PrfSlot> slot = link.prf_slot();
  HistoryStatus status{"ok", 0, slot.has_value()};
  const std::vector<KeyWrap> wraps = read_wraps(*answer);

  std::optional<HistoryKey> key = load_history_key(messenger.profile_dir(), messenger.master_keys());
  // A stored key with another id can't open what the server's key sealed, so the step goes on as
  // if none were stored and tries the wraps.
  if (key && !server_key_id.empty() && key->id != server_key_id) key.reset();  // the file stays
  if (!key) {
    if (server_key_id.empty()) {
      // Neither side has a key, so this device makes the first one. Its id goes to the server
      // before the key is saved, so a refused put leaves no new key file here.
      auto made = new_history_key();
      if (!made) return fail(std::move(made.error()));
      if (auto put = net::put_json_expect_ok(link, kHistoryKeyPath, {{"key_id", made->id}}); !put)
        return fail(std::move(put.error()));
      if (auto saved = save_history_key(*made, messenger.profile_dir(), messenger.master_keys()); !saved)
        return fail(std::move(saved.error()));
      key = std::move(*made);
    } else {
      if (slot) key = unwrapped_key(wraps, *slot, user_id, server_key_id);
      // Nothing below can run without a key: "locked" when this sign-in has a security key's
      // output but no wrap gave the key, "no_key" when it has no such output.
      if (!key) return HistoryStatus{slot ? "locked" : "no_key", 0, slot.has_value()};
      if (auto saved = save_history_key(*key, messenger.profile_dir(), messenger.master_keys()); !saved)
        return fail(std::move(saved.error()));
    }
  }

  // The step goes on in this state: the key in hand is enough to merge and upload, and just the
  // wrap can't be made.
  if (!slot) {
    status.state = "no_key";
  } else if (!wrap_for(wraps, slot->credential_id)) {
    // This security key has no wrap yet. Once it is put, a device without the key file can get the
    // key from it through unwrapped_key.
    auto wrap = wrap_history_key(*key, slot->output.view(), user_id, slot->credential_id);
    if (!wrap) return fail(std::move(wrap.error()));
    json::Document body = {{"key_id", key->id}, {"wrapped", encode_base64url(*wrap)}};
    if (auto put = net::put_json_expect_ok(link, net::api_path({"me", "history", "wraps", slot->credential_id}), body);
        !put)
      return fail(std::move(put.error()));
  }

  // A store that missed part of the server's backup, or a backup whose
  // time stamp can't be read, is not uploaded over it.
  bool hold_upload = false;
  auto updated = backup_updated(*answer);
  if (!updated) hold_upload = true;
  // The backup is fetched when its time differs from the one last seen and it names the key in
  // hand. With 5 seen and 5 sent it is skipped; with none seen, 5 is fetched.
  if (updated && *updated && *updated != memo.seen_backup_updated() &&
      text_member(*answer, "backup_key_id") == key->id) {
    auto blob = net::get_bytes(link, kHistoryBackupPath, net::Auth::Session, net::kBytesUploadTimeout);
    if (!blob) return fail(std::move(blob.error()));
    if (*blob) {
      auto plain = open_history_blob(*key, user_id, **blob);
      if (!plain) return fail(std::move(plain.error()));
      auto merged = merge_history_backup(messenger, plain->view());
      if (!merged) return fail(std::move(merged.error()));
      status.restored = merged->changed;
      if (merged->skipped > 0) hold_upload = true;
    }
    // Noted after the merge went through: each earlier error return leaves the old value, so the
    // next step fetches the backup again.
    memo.set_seen_backup_updated(**updated);
  }

  std::string text = backup_text(messenger);
  // Just the digest is kept between steps; the plain text is wiped on both ways out. A memo
  // without a digest equals no text, so its first step doesn't skip the upload for that reason.
  Bytes digest = crypto::sha256(as_bytes(text));
  if (memo.uploaded_digest() == digest || hold_upload) {
    secure_wipe(text);
    return status;
  }
  auto blob = seal_history_blob(*key, user_id, as_bytes(text));
  secure_wipe(text);
  if (!blob) return fail(std::move(blob.error()));
  const std::string path = std::string(kHistoryBackupPath) + "?key_id=" + net::encode_path_segment(key->id);
  if (auto put = net::put_bytes_expect_ok(link, path, *blob); !put) return fail(std::move(put.error()));
  // Set after the put succeeded; set sooner, a failed upload would pass for done and the next step
  // would skip it.
  memo.set_uploaded_digest(std::move(digest));
  // The time the server gives this upload isn't read here, so none is noted. The next step then
  // fetches the backup once more, merges it and notes its time.
  memo.set_seen_backup_updated(std::nullopt);
  return status;
}

}  // namespace vor::core
