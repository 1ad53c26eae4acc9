// One member's view of one MLS group: creating it, joining it by external
// commit, committing removals, protecting and processing messages, and the
// group's own versioned encoding for storage. Every refused input leaves the
// group as it was.
#pragma once

#include <optional>
#include <vector>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"

namespace vor::mls {

// How many past epochs keep the keys for late application messages, and how
// many proposals wait for a commit.
constexpr std::size_t kPastEpochsKept = 5;
constexpr std::size_t kPendingProposalLimit = 32;
// Our own leaves are valid from an hour before they are made for 84 days.
constexpr std::uint64_t kLeafValidBefore = 3600;
constexpr std::uint64_t kLeafValidAfter = 7257600;

// Our Ed25519 key pair; the private half is imported once, for every
// signature the key makes.
struct SignatureKey {
  static Result<SignatureKey> from_seed(ByteView seed);
  static SignatureKey generate();
  crypto::Ed25519PrivateKey private_key;
  Bytes public_key;
};

struct Member {
  LeafIndex leaf;
  Credential credential;
  Bytes encryption_key;
  Bytes signature_key;
};

struct Processed {
  enum class Kind { application, proposal, commit } kind = Kind::application;
  Bytes application_data;
  Credential sender;  // the sender's credential, where known
};

// A past epoch: enough to open and check its late application messages.
struct PastEpoch {
  struct Signer {
    std::uint32_t leaf = 0;
    Bytes signature_key;
    Credential credential;
    MLS_FIELDS(leaf, signature_key, credential)
  };
  PastEpoch() = default;
  PastEpoch(const PastEpoch&) = default;
  PastEpoch(PastEpoch&&) = default;
  PastEpoch& operator=(const PastEpoch&) = default;
  PastEpoch& operator=(PastEpoch&&) = default;
  ~PastEpoch() { secure_wipe(sender_data_secret); }
  GroupContext context;
  Bytes sender_data_secret;
  SecretTree secret_tree;
  std::vector<Signer> signers;
  MLS_FIELDS(context, sender_data_secret, secret_tree, signers)
};

struct PendingProposal {
  Bytes reference;
  Proposal proposal;
  std::uint32_t sender = 0;
  MLS_FIELDS(reference, proposal, sender)
};

struct GroupState {
  GroupContext context;
  RatchetTree tree;
  TreeKeys keys;
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  std::uint8_t active = 1;
  std::vector<PastEpoch> past_epochs;  // oldest first
  std::vector<PendingProposal> pending_proposals;
  void write(Writer& w) const;
  void read(Reader& r);
};

class Group {
 public:
  static Result<Group> create(ByteView group_id, const SignatureKey& key, const Credential& credential,
                              std::uint64_t now_seconds);
  struct Joined;
  // Joins from a GroupInfo message carrying external_pub and ratchet_tree.
  // The commit removes our earlier leaf: the one with our signature key, or
  // with `resync` the first one with our identity.
  static Result<Joined> join_external(ByteView group_info_message, const SignatureKey& key,
                                      const Credential& credential, bool resync);

  // The GroupInfo of the current epoch with external_pub and ratchet_tree, as an MLSMessage.
  Result<Bytes> group_info(const SignatureKey& key) const;
  // A commit removing these leaves, kept pending until merged or discarded.
  Result<Bytes> commit_removal(const std::vector<LeafIndex>& leaves, const SignatureKey& key);
  bool has_pending_commit() const { return pending_.has_value(); }
  Result<void> merge_pending_commit();
  void discard_pending_commit() { pending_.reset(); }

  Result<Bytes> protect(ByteView application_data, const SignatureKey& key);
  // Our application-message generations taken ahead of the state (see
  // SecretTree::reserve): protect() uses them first. They belong to this
  // epoch and are never part of serialize().
  Result<void> reserve_generations(std::uint32_t count);
  std::size_t reserved_generations() const { return state_.secret_tree.reserved(); }
  void drop_reserved_generations() { state_.secret_tree.drop_reserved(); }
  Result<Processed> process(ByteView message);
  Result<Bytes> export_secret(std::string_view label, ByteView context, std::size_t length) const;

  const Bytes& group_id() const { return state_.context.group_id; }
  std::uint64_t epoch() const { return state_.context.epoch; }
  LeafIndex own_leaf() const { return state_.keys.own(); }
  bool active() const { return state_.active != 0; }
  const Bytes& epoch_authenticator() const { return state_.secrets.epoch_authenticator; }
  std::vector<Member> members() const;

  // Our own encoding: a version byte, then the state.
  Bytes serialize() const;
  static Result<Group> deserialize(ByteView bytes);

 private:
  Result<void> require_active() const;
  Result<GroupState> process_commit(const AuthenticatedContent& ac) const;
  Result<Processed> process_past_epoch(const PrivateMessage& pm);

  GroupState state_;
  std::optional<GroupState> pending_;
};

struct Group::Joined {
  Group group;
  Bytes commit;  // the external commit as an MLSMessage
};

// Our leaf's announced capabilities.
Capabilities own_capabilities();

}  // namespace vor::mls
