/*
 * Keeps the MLS state of one identity, its signature key and its groups, in a single protected
 * file. load reads or creates that file; load_group turns a stored group into a live one on first
 * use and keeps it in groups_. save serializes the live groups back into key_store_ and writes
 * everything as one JSON text. Most changes save themselves, but process_mls_message leaves that
 * to its caller, and a removal is saved when it is merged or discarded. Nothing here takes a lock,
 * so callers must keep calls from overlapping.
 */
#include "core/mls_state/mls_state.h"

#include <ctime>

#include "base/base64.h"
#include "base/utf8.h"
#include "platform/data_protection/data_protection.h"
#include "profile/profile.h"
#include "records/records.h"

namespace vor::core {

namespace {

constexpr std::uint8_t kSignatureKeyVersion = 1;
// Names in key_store_ are a prefix followed by the raw public key or the conversation id, so
// conversation "abc" is stored under "group/abc".
const std::string kSignatureKeyPrefix = "signature_key/";
const std::string kGroupPrefix = "group/";

class ProtectedSecretFiles : public SecretFiles {
 public:
  explicit ProtectedSecretFiles(std::shared_ptr<platform::MasterKeyStore> keys) : keys_(std::move(keys)) {}

  Result<std::optional<SecretBytes>> read(const std::filesystem::path& path) override {
    return profile::read_secret_file_if_present(path, *keys_);
  }
  Result<void> write(const std::filesystem::path& path, ByteView plaintext) override {
    return profile::write_secret_file(path, plaintext, *keys_, sealed_);
  }

 private:
  std::shared_ptr<platform::MasterKeyStore> keys_;
  Bytes sealed_;  // kept for the next write of a large state
};

// Marks an error as damage to the state file and keeps the cause as its detail.
Error damaged(Error cause) { return Error(std::string(kMlsStateDamaged), cause.to_string()); }

Bytes group_key(const std::string& conversation) { return to_bytes(kGroupPrefix + conversation); }

}  // namespace

std::shared_ptr<SecretFiles> protected_secret_files(std::shared_ptr<platform::MasterKeyStore> keys) {
  return std::make_shared<ProtectedSecretFiles>(std::move(keys));
}

// Gives nothing for a credential that is not basic or whose identity is not valid UTF-8, so
// group_member_identities leaves such members out.
std::optional<std::string> credential_identity_text(const mls::Credential& credential) {
  if (credential.credential_type != mls::credential_type::basic) return std::nullopt;
  std::string text = to_text(credential.identity);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::string> group_member_identities(const std::vector<mls::Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members)
    if (auto text = credential_identity_text(m.credential)) out.push_back(*text);
  return out;
}

bool member_matches_devices(const std::vector<std::string>& device_ids, const mls::Member& member) {
  auto text = credential_identity_text(member.credential);
  if (!text) return false;
  for (const std::string& id : device_ids) {
    // The colon makes the whole device id match: identity "u7:d12" belongs to device "d12", but
    // not to "12".
    std::string suffix = ":" + id;
    if (text->size() >= suffix.size() && text->compare(text->size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

std::vector<std::uint32_t> device_leaf_indices(const std::vector<mls::Member>& members,
                                               const std::vector<std::string>& device_ids) {
  std::vector<std::uint32_t> out;
  for (const auto& m : members)
    if (member_matches_devices(device_ids, m)) out.push_back(m.leaf.value);
  return out;
}

// Ends with a usable signer or an error. A missing file gives a new signature key, while an
// existing one is checked step by step. Groups stay as stored bytes until load_group needs them.
Result<MlsState> MlsState::load(std::filesystem::path path, std::string identity, std::shared_ptr<SecretFiles> files) {
  MlsState s;
  s.path_ = std::move(path);
  s.identity_ = std::move(identity);
  s.files_ = std::move(files);

  auto content = s.files_->read(s.path_);
  if (!content) {
    // Without the master key the file may still be fine; anything else that
    // keeps it from being read is damage.
    if (content.error().code() == platform::kMasterKeyUnavailable)
      return fail(Error("MLS state unreadable", content.error().to_string()));
    return fail(damaged(std::move(content.error())));
  }
  if (!*content) {
    crypto::KeyPair pair = mls::generate_signature_key();
    // Stored as a version byte followed by the private key; reading skips that byte before it
    // rebuilds the signer.
    Bytes stored{kSignatureKeyVersion};
    stored.insert(stored.end(), pair.private_key.bytes().begin(), pair.private_key.bytes().end());
    s.key_store_[kSignatureKeyPrefix + to_text(pair.public_key)] = SecretBytes(std::move(stored));
    auto signer = mls::SignatureKey::from_seed(pair.private_key.view());
    if (!signer) return fail(signer.error());
    s.signer_ = std::move(*signer);
  } else {
    auto persisted = persisted_from_json(as_text((*content)->view()));
    if (!persisted) return fail(damaged(std::move(persisted.error())));
    // A file of another identity gets an error of its own, as it is not damaged.
    if (persisted->identity != s.identity_) return fail(std::string(kMlsStateOfAnotherIdentity));
    for (auto& [key_text, value_text] : persisted->values) {
      auto key = decode_base64(key_text);
      auto value = decode_base64(value_text);
      if (!key || !value) {
        // The name can be bad while the value decoded well, and that value may be a private key,
        // so it is wiped before leaving.
        if (value) secure_wipe(*value);
        return fail(damaged(Error("invalid Base64 in a key-store pair")));
      }
      s.key_store_[to_text(*key)] = SecretBytes(std::move(*value));
    }
    auto it = s.key_store_.find(kSignatureKeyPrefix + to_text(persisted->signer_public));
    if (it == s.key_store_.end()) return fail(damaged(Error("MLS signature key missing")));
    // The test for empty has to come first, as the version is read from byte 0.
    if (it->second.empty() || it->second.bytes()[0] != kSignatureKeyVersion)
      return fail(damaged(Error("unsupported signature key version")));
    auto signer = mls::SignatureKey::from_seed(it->second.view().subspan(1));
    if (!signer) return fail(damaged(std::move(signer.error())));
    // The public key derived from the stored seed must equal the recorded one, or signatures would
    // not fit the key this state claims.
    if (signer->public_key != persisted->signer_public) return fail(damaged(Error("MLS signature key mismatch")));
    s.signer_ = std::move(*signer);
    s.consumed_ = std::move(persisted->consumed);
  }
  // A state that was only read is written back too, so load also fails when the file can't be
  // written.
  if (auto saved = s.save(); !saved) return fail(saved.error());
  return s;
}

// Runs before_save_ first and writes nothing if it fails, so the file never gets ahead of what
// that hook has to store. Once the state is closed, it reports success without writing.
Result<void> MlsState::save() {
  if (closed_) return {};
  if (before_save_) {
    auto consumed = before_save_(receipts_unsaved_);
    if (!consumed) return fail(std::move(consumed.error()));
    consumed_ = std::move(*consumed);
  }
  // Only live groups are serialized; those not loaded keep the bytes they already have in
  // key_store_.
  for (const auto& [conversation, group] : groups_) key_store_[to_text(group_key(conversation))] = SecretBytes(group.serialize());
  Persisted persisted;
  persisted.identity = identity_;
  persisted.signer_public = signer_.public_key;
  persisted.consumed = consumed_;
  persisted.values.reserve(key_store_.size());
  // Names and values are raw bytes, which JSON strings can't carry, hence Base64 for both.
  for (const auto& [k, v] : key_store_) persisted.values.emplace_back(encode_base64(as_bytes(k)), encode_base64(v.view()));
  std::string text = persisted_to_json(persisted);
  auto written = files_->write(path_, as_bytes(text));
  // The text holds the private keys, so it is wiped whether or not the write worked.
  secure_wipe(text);
  // Cleared only after a successful write, so that after a failure the next save passes the same
  // flag to before_save_ again.
  if (written) receipts_unsaved_ = false;
  return written;
}

mls::Credential MlsState::credential() const {
  mls::Credential c;
  c.identity = to_bytes(identity_);
  return c;
}

// The pointer leads into groups_, so it must not be used after delete_group or after the group is
// replaced.
Result<mls::Group*> MlsState::load_group(const std::string& conversation) {
  if (auto it = groups_.find(conversation); it != groups_.end()) return &it->second;
  auto stored = key_store_.find(to_text(group_key(conversation)));
  if (stored == key_store_.end()) return fail("not in the MLS group of this conversation");
  auto group = mls::Group::deserialize(stored->second.view());
  if (!group) return fail(Error("loading the MLS group: " + group.error().to_string()));
  return &groups_.insert_or_assign(conversation, std::move(*group)).first->second;
}

Result<Bytes> MlsState::create_group(const std::string& conversation) {
  auto group = mls::Group::create(to_bytes(conversation), signer_, credential(), std::uint64_t(std::time(nullptr)));
  if (!group) return fail(group.error());
  // Stored before the export, because export_group_info looks only in groups_. A group already
  // held for this conversation is replaced.
  groups_.insert_or_assign(conversation, std::move(*group));
  auto info = export_group_info(conversation);
  if (!info) return info;
  if (auto saved = save(); !saved) return fail(saved.error());
  return info;
}

Result<Bytes> MlsState::export_group_info(const std::string& conversation) {
  auto it = groups_.find(conversation);
  // Does not load from key_store_, so the group must already be live.
  if (it == groups_.end()) return fail("no group");
  return it->second.group_info(signer_);
}

// Builds the new group and the commit that announces it. The group is saved before the server has
// seen the commit, so a caller whose commit is refused must call delete_group, as
// join_group_external does.
Result<JoinResult> MlsState::external_join(const std::string& conversation, ByteView group_info) {
  // The old group goes first, so it is lost even when the group info turns out to be unusable.
  delete_group(conversation);
  auto message = mls::decode<mls::MlsMessage>(group_info);
  if (!message) return fail(message.error());
  if (message->wire_format() != mls::WireFormat::group_info) return fail("not a GroupInfo");
  auto joined = mls::Group::join_external(group_info, signer_, credential(), false);
  if (!joined) return fail(Error("external join: " + joined.error().to_string()));
  groups_.insert_or_assign(conversation, std::move(joined->group));
  auto info = export_group_info(conversation);
  if (!info) return fail(info.error());
  if (auto saved = save(); !saved) return fail(saved.error());
  return JoinResult{std::move(joined->commit), std::move(*info)};
}

// Leaves the commit pending in the group. The caller sends it and then calls merge_pending_commit
// if it was accepted, or discard_pending_commit if not.
Result<std::optional<CommitAndEpoch>> MlsState::remove_pending_members(const std::string& conversation,
                                                                       const std::vector<std::string>& device_ids) {
  auto group = load_group(conversation);
  if (!group) return fail(group.error());
  std::vector<mls::LeafIndex> leaves;
  for (std::uint32_t l : device_leaf_indices((*group)->members(), device_ids)) leaves.push_back(mls::LeafIndex{l});
  // An empty optional is not an error: none of the devices is in the group.
  if (leaves.empty()) return std::optional<CommitAndEpoch>{};
  // The epoch the commit is built on; the server gets it along with the commit.
  std::uint64_t epoch = (*group)->epoch();
  auto commit = (*group)->commit_removal(leaves, signer_);
  if (!commit) return fail(Error("removing members: " + commit.error().to_string()));
  return std::optional<CommitAndEpoch>(CommitAndEpoch{std::move(*commit), epoch});
}

Result<Bytes> MlsState::merge_pending_commit(const std::string& conversation) {
  auto it = groups_.find(conversation);
  if (it == groups_.end()) return fail("no group");
  if (auto merged = it->second.merge_pending_commit(); !merged) return fail(merged.error());
  auto info = export_group_info(conversation);
  if (!info) return info;
  if (auto saved = save(); !saved) return fail(saved.error());
  return info;
}

void MlsState::discard_pending_commit(const std::string& conversation) {
  if (auto it = groups_.find(conversation); it != groups_.end()) it->second.discard_pending_commit();
  (void)save();
}

void MlsState::delete_group(const std::string& conversation) {
  (void)load_group(conversation);
  // Both copies have to go: bytes left in key_store_ would let load_group bring the group back,
  // and a group left in groups_ would be written again by the next save.
  key_store_.erase(to_text(group_key(conversation)));
  groups_.erase(conversation);
  (void)save();
}

Result<CommitAndEpoch> MlsState::encrypt_application_message(const std::string& conversation, ByteView plaintext) {
  auto group = load_group(conversation);
  if (!group) return fail(group.error());
  // A generation is never used twice, even across a crash: they are taken
  // kReservedGenerations at a time, and the state standing past them is
  // saved before the first is used. A crash loses at most the rest of them,
  // a gap receivers accept.
  if ((*group)->reserved_generations() == 0) {
    if (auto reserved = (*group)->reserve_generations(kReservedGenerations); !reserved)
      return fail(Error("encrypting: " + reserved.error().to_string()));
    // If the save fails, the reservation is dropped, so that the next call reserves and saves anew
    // instead of using generations the file doesn't know about.
    if (auto saved = save(); !saved) {
      (*group)->drop_reserved_generations();
      return fail(saved.error());
    }
  }
  auto message = (*group)->protect(plaintext, signer_);
  if (!message) return fail(Error("encrypting: " + message.error().to_string()));
  return CommitAndEpoch{std::move(*message), (*group)->epoch()};
}

// Reads epoch and content type from the outer frame first, to sort out old commits before the
// group touches the message.
Result<MlsIncoming> MlsState::process_mls_message(const std::string& conversation, ByteView bytes) {
  auto group = load_group(conversation);
  if (!group) return fail(group.error());
  auto message = mls::decode<mls::MlsMessage>(bytes);
  if (!message) return fail(message.error());
  std::uint64_t epoch = 0;
  mls::ContentType type{};
  if (const auto* pm = std::get_if<mls::PrivateMessage>(&message->message)) {
    epoch = pm->epoch;
    type = mls::ContentType(pm->content_type);
  } else if (const auto* pub = std::get_if<mls::PublicMessage>(&message->message)) {
    epoch = pub->content.epoch;
    type = pub->content.content_type();
  } else {
    return fail("not an MLS protocol message: not a PublicMessage or PrivateMessage");
  }
  // A commit for an epoch already left is skipped with an empty result. After remove_pending
  // merges its own commit from epoch 7, the group is at 8, and the same commit coming back from
  // the server ends here. Old application messages still go on to process().
  if (epoch < (*group)->epoch() && type == mls::ContentType::commit) return MlsIncoming{};

  auto processed = (*group)->process(bytes);
  if (!processed) return fail(Error("processing an MLS message: " + processed.error().to_string()));
  MlsIncoming out;
  // Empty when the sender's credential can't be read as text; the message is still returned.
  out.sender_identity = credential_identity_text(processed->sender);
  if (processed->kind == mls::Processed::Kind::application) {
    out.kind = MlsIncoming::Kind::application;
    out.plaintext = std::move(processed->application_data);
  } else if (processed->kind == mls::Processed::Kind::commit) {
    out.kind = MlsIncoming::Kind::commit;
  }
  // Saved by the caller once what it decrypted is stored (see save()).
  receipts_unsaved_ = true;
  return out;
}

Result<std::pair<std::uint64_t, Bytes>> MlsState::export_group_secret(const std::string& conversation,
                                                                      std::string_view label, ByteView context,
                                                                      std::size_t length) {
  auto group = load_group(conversation);
  if (!group) return fail(group.error());
  auto secret = (*group)->export_secret(label, context, length);
  if (!secret) return fail(Error("exporting: " + secret.error().to_string()));
  // The epoch goes along because the secret belongs to that epoch alone, and the caller needs to
  // know which one it got.
  return std::make_pair((*group)->epoch(), std::move(*secret));
}

// A group that is missing or can't be deserialized counts as not active, which makes group_step
// join again.
bool MlsState::is_active_group_member(const std::string& conversation) {
  auto group = load_group(conversation);
  return group && (*group)->active();
}

std::optional<std::uint64_t> MlsState::group_epoch(const std::string& conversation) {
  auto group = load_group(conversation);
  if (!group) return std::nullopt;
  return (*group)->epoch();
}

// An empty list can also mean that the group could not be loaded.
std::vector<std::string> MlsState::list_group_members(const std::string& conversation) {
  auto group = load_group(conversation);
  if (!group) return {};
  return group_member_identities((*group)->members());
}

}  // namespace vor::core
