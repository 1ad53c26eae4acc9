// TreeKEM: making and taking an UpdatePath, and the private keys a member
// holds for its leaf and the parent nodes above it.
#pragma once

#include <map>

#include "mls/ratchet_tree.h"

namespace vor::mls {

struct NodeKey {
  std::uint32_t node = 0;
  Bytes private_key;
  Bytes public_key;
  MLS_FIELDS(node, private_key, public_key)
};

class TreeKeys {
 public:
  TreeKeys() = default;
  TreeKeys(LeafIndex own, Bytes leaf_private, Bytes leaf_public);
  TreeKeys(const TreeKeys&) = default;
  TreeKeys(TreeKeys&&) = default;
  TreeKeys& operator=(const TreeKeys&) = default;
  TreeKeys& operator=(TreeKeys&&) = default;
  ~TreeKeys() {
    for (auto& [n, k] : keys_) secure_wipe(k.private_key);
  }

  LeafIndex own() const { return own_; }
  void set_own(LeafIndex own) { own_ = own; }
  const NodeKey* find(NodeIndex n) const;
  void set(NodeIndex n, Bytes private_key, Bytes public_key);
  // Forgets keys whose node was blanked or replaced.
  void prune(const RatchetTree& tree);

  void write(Writer& w) const;
  void read(Reader& r);

 private:
  LeafIndex own_{};
  std::map<std::uint32_t, NodeKey> keys_;
};

struct NewPath {
  UpdatePath path;
  Bytes commit_secret;
  Bytes context;  // the encoded provisional GroupContext
};

// Gives the sender's leaf fresh keys and its filtered direct path new path
// secrets, applies them to the tree, and encrypts each path secret to the
// copath. `provisional` gets the new tree hash. `leaf` is the sender's new
// leaf content; its keys, source, parent hash and signature are filled in.
Result<NewPath> create_update_path(RatchetTree& tree, TreeKeys& keys, LeafNode leaf,
                                   const crypto::Ed25519PrivateKey& signature_key,
                                   GroupContext& provisional, const std::vector<LeafIndex>& excluded = {});

// Merges a received UpdatePath into the tree, checks its parent hashes, and
// decrypts the path secret meant for this member; gives the commit secret.
Result<Bytes> apply_update_path(RatchetTree& tree, TreeKeys& keys, LeafIndex sender, const UpdatePath& path,
                                GroupContext& provisional, const std::vector<LeafIndex>& excluded = {},
                                Bytes* decrypted_path_secret = nullptr);

// Path secrets from a node upward: sets the node keys it derives and checks
// them against the tree; gives the commit secret.
Result<Bytes> derive_path_from(RatchetTree& tree, TreeKeys& keys, LeafIndex sender, std::size_t first,
                               Bytes path_secret);

}  // namespace vor::mls
