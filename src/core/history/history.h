// Encrypted history backups: the history key, its wraps for security keys,
// the backup blob, and the step that keeps the server's backup and this
// device's store in step.
//
// The server holds only the key id, the wraps and the blob. The key itself
// is in memory and in history.secret (a protected file of the profile):
//
//   key id = hex(SHA-256(kHistoryKeyIdLabel || key)[0..16])
//   blob   = "VRH1" || nonce(12) || AES-256-GCM(key, aad = blob label|user|key id)
//   wrap   = 0x01 || nonce(12) || AES-256-GCM(wrap key, aad = wrap label|user|credential)
//   wrap key = HKDF-SHA256(salt = user id, ikm = PRF output, info = wrap-key label)
//
// Key material is wiped when released (SecretBytes): the key, wrap keys,
// decrypted wraps and key files, and the copy of the sign-in's PRF output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "core/messenger/messenger.h"
#include "core/session/session.h"
#include "platform/data_protection/data_protection.h"
#include "records/app.h"

namespace vor::core {

// The four labels are part of the format: every device that shares backups
// must use the same bytes.
inline constexpr std::string_view kHistoryKeyIdLabel = "vorlith history key id";         // 22 bytes
inline constexpr std::string_view kHistoryBlobLabel = "vorlith-history";                 // 15
inline constexpr std::string_view kHistoryWrapLabel = "vorlith-history-key";             // 19
inline constexpr std::string_view kHistoryWrapKeyLabel = "vorlith history wrapping v1";  // 27
inline constexpr std::string_view kHistoryBlobMagic = "VRH1";
inline constexpr std::uint8_t kHistoryWrapVersion = 1;
inline constexpr std::size_t kHistoryKeySize = 32;
inline constexpr std::size_t kHistoryWrapSize = 61;
inline constexpr std::chrono::seconds kHistoryJobInterval{600};

struct HistoryKey {
  std::string id;  // 32 lower-case hex digits
  SecretBytes key;
};

Result<HistoryKey> new_history_key();  // "random"
HistoryKey history_key_id(ByteView key);

// None for every failure: missing, unreadable, damaged, wrong length or id.
std::optional<HistoryKey> load_history_key(const std::filesystem::path& profile_dir, platform::MasterKeyStore& keys);
Result<void> save_history_key(const HistoryKey& key, const std::filesystem::path& profile_dir,
                              platform::MasterKeyStore& keys);
void delete_history_key(const std::filesystem::path& profile_dir);

Result<Bytes> seal_history_blob(const HistoryKey& key, std::string_view user_id, ByteView plaintext);
// "unknown history backup", "the history could not be decrypted"
Result<SecretBytes> open_history_blob(const HistoryKey& key, std::string_view user_id, ByteView blob);

// "hmac-secret of {n} bytes", "hkdf", "random", "encryption"
Result<Bytes> wrap_history_key(const HistoryKey& key, ByteView prf_output, std::string_view user_id,
                               std::string_view credential_id);
// "unknown wrapped history key", the wrap key's failures, "this security key
// does not open the history key", "history key of {n} bytes"
Result<HistoryKey> unwrap_history_key(ByteView wrap, ByteView prf_output, std::string_view user_id,
                                      std::string_view credential_id);

// ---- the backup step ----

// A step's report is the HistoryStatus record the page receives (records/app.h).

// What the steps of one messenger remember between them.
class HistoryMemo {
 public:
  std::optional<std::int64_t> seen_backup_updated() const;
  void set_seen_backup_updated(std::optional<std::int64_t> value);
  std::optional<Bytes> uploaded_digest() const;
  void set_uploaded_digest(Bytes digest);

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> seen_backup_updated_;
  std::optional<Bytes> uploaded_digest_;
};

struct MergeOutcome {
  std::uint64_t changed = 0;
  // Conversations of the backup that this store does not hold.
  std::uint64_t skipped = 0;
};

// Merges a decrypted backup (HistoryBackup JSON) into the store and saves
// it when something changed.
Result<MergeOutcome> merge_history_backup(Messenger& messenger, ByteView backup_json);

// One step: find, make or unwrap the key, publish the key id and this
// sign-in's wrap, restore a new server backup and upload the local history
// when it changed. A step whose merge skipped a conversation, or that could
// not read the server's "backup_updated", uploads nothing: a store that has
// not caught up must not replace the server's backup.
Result<HistoryStatus> sync_history(Messenger& messenger, const session::SessionLink& link, HistoryMemo& memo);

// The history job of one messenger: a step after the first good sync
// round, then again once 600 s have passed, never two at once. Each step
// runs on a thread of its own and reports its outcome.
class HistoryJob {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Report = std::function<void(const Result<HistoryStatus>&)>;

  HistoryJob(std::shared_ptr<Messenger> messenger, std::shared_ptr<const session::SessionLink> link, Report report,
             Clock clock = std::chrono::steady_clock::now);
  // Waits for a step under way.
  ~HistoryJob();
  HistoryJob(const HistoryJob&) = delete;
  HistoryJob& operator=(const HistoryJob&) = delete;

  // Called after each good sync round; true when a step started.
  bool after_good_sync_round();

 private:
  const std::shared_ptr<Messenger> messenger_;
  const std::shared_ptr<const session::SessionLink> link_;
  const Report report_;
  const Clock clock_;
  HistoryMemo memo_;
  std::mutex start_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace vor::core
