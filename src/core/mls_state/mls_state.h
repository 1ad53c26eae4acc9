// This device's side of every conversation's MLS group: its identity, its
// Ed25519 signature key, the key store that holds every group, and the groups
// loaded so far, kept in the protected file mls.secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mls/mls.h"

namespace vor::platform {
class MasterKeyStore;
}

namespace vor::core {

// The exporter label every client uses for a call's media key.
inline constexpr std::string_view kCallMediaExporterLabel = "vorlith-call-media-v1";

// The error code of a state file made for another user or device; the
// messenger starts that state over.
inline constexpr std::string_view kMlsStateOfAnotherIdentity = "the MLS state belongs to another identity";

// The error code of a state file that exists but can't be unprotected or
// read as a state; the messenger moves it aside and starts over.
inline constexpr std::string_view kMlsStateDamaged = "the MLS state is damaged";

// How many application-message generations a group takes ahead of its
// saved state, so that only one send in so many writes the state file.
inline constexpr std::uint32_t kReservedGenerations = 32;

// Per conversation, the server sequence number through which the state has
// consumed the conversation's messages.
using ConsumedSequences = std::map<std::string, std::int64_t>;

// Whole-file reads and writes of protected secret files.
class SecretFiles {
 public:
  virtual ~SecretFiles() = default;
  // The plaintext, or none when the file does not exist.
  virtual Result<std::optional<SecretBytes>> read(const std::filesystem::path& path) = 0;
  virtual Result<void> write(const std::filesystem::path& path, ByteView plaintext) = 0;
};

// Protected with the user's master key (the profile's secret files).
std::shared_ptr<SecretFiles> protected_secret_files(std::shared_ptr<platform::MasterKeyStore> keys);

// Member identity lookups.
std::optional<std::string> credential_identity_text(const mls::Credential& credential);
std::vector<std::string> group_member_identities(const std::vector<mls::Member>& members);
bool member_matches_devices(const std::vector<std::string>& device_ids, const mls::Member& member);
std::vector<std::uint32_t> device_leaf_indices(const std::vector<mls::Member>& members,
                                               const std::vector<std::string>& device_ids);

struct MlsIncoming {
  enum class Kind { application, commit, nothing } kind = Kind::nothing;
  std::optional<std::string> sender_identity;
  Bytes plaintext;
};

struct CommitAndEpoch {
  Bytes commit;
  std::uint64_t epoch = 0;
};

struct JoinResult {
  Bytes commit;
  Bytes group_info;
};

class MlsState {
 public:
  // Missing file: a fresh state with a new signature key, saved at once. A
  // file that exists but can't be read is an error and nothing is written:
  // "MLS state unreadable" without the master key, kMlsStateDamaged when it
  // can't be unprotected or read as a state.
  static Result<MlsState> load(std::filesystem::path path, std::string identity, std::shared_ptr<SecretFiles> files);
  Result<void> save();
  // Decrypting a received message changes the state without saving it, since
  // the message key is gone from then on: the caller stores what it
  // decrypted first and then saves. Every save, whoever starts it, runs the
  // hook first, telling whether received messages are unsaved; the hook
  // stores them and gives the sequences they reach, recorded in the file.
  using BeforeSave = std::function<Result<ConsumedSequences>(bool receipts_unsaved)>;
  void set_before_save(BeforeSave hook) { before_save_ = std::move(hook); }
  // As of the last save or load.
  const ConsumedSequences& consumed() const { return consumed_; }
  void close() { closed_ = true; }

  Result<mls::Group*> load_group(const std::string& conversation);
  Result<Bytes> create_group(const std::string& conversation);
  Result<Bytes> export_group_info(const std::string& conversation);
  Result<JoinResult> external_join(const std::string& conversation, ByteView group_info);
  Result<std::optional<CommitAndEpoch>> remove_pending_members(const std::string& conversation,
                                                               const std::vector<std::string>& device_ids);
  Result<Bytes> merge_pending_commit(const std::string& conversation);
  void discard_pending_commit(const std::string& conversation);
  void delete_group(const std::string& conversation);
  Result<CommitAndEpoch> encrypt_application_message(const std::string& conversation, ByteView plaintext);
  Result<MlsIncoming> process_mls_message(const std::string& conversation, ByteView message);
  Result<std::pair<std::uint64_t, Bytes>> export_group_secret(const std::string& conversation, std::string_view label,
                                                              ByteView context, std::size_t length);
  bool is_active_group_member(const std::string& conversation);
  std::optional<std::uint64_t> group_epoch(const std::string& conversation);
  std::vector<std::string> list_group_members(const std::string& conversation);
  const std::string& mls_identity() const { return identity_; }
  const Bytes& signer_public() const { return signer_.public_key; }

 private:
  mls::Credential credential() const;

  std::filesystem::path path_;
  std::string identity_;
  std::shared_ptr<SecretFiles> files_;
  mls::SignatureKey signer_;
  std::map<std::string, SecretBytes> key_store_;  // serialized groups and the signature key
  std::map<std::string, mls::Group> groups_;
  ConsumedSequences consumed_;
  BeforeSave before_save_;
  bool receipts_unsaved_ = false;
  bool closed_ = false;
};

}  // namespace vor::core
