// The ratchet tree: members' leaves and the parent nodes between them, with
// the tree hash, parent-hash chain and leaf checks a joiner or a commit's
// receiver needs.
//
// Every node's tree hash is kept: a change re-hashes its node and the nodes
// above it, never the whole tree. Nodes are therefore changed only through
// the tree's own operations, which all do so.
#pragma once

#include <optional>
#include <vector>

#include "crypto/ec.h"
#include "mls/messages.h"
#include "mls/tree_math.h"

namespace vor::mls {

class RatchetTree {
 public:
  RatchetTree() = default;
  explicit RatchetTree(LeafNode creator);

  // The tree of a ratchet_tree extension: node kinds where they belong and a
  // non-blank last node; it is padded out to a full tree.
  static Result<RatchetTree> from_nodes(const RatchetTreeNodes& nodes);
  static Result<RatchetTree> decode(ByteView encoded);
  RatchetTreeNodes to_nodes() const;
  Bytes encode() const;

  LeafCount leaf_count() const { return LeafCount{std::uint32_t((nodes_.size() + 1) / 2)}; }
  bool blank(NodeIndex n) const { return !nodes_.at(n.value).has_value(); }
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent_node(NodeIndex n) const;
  // The public encryption key of a non-blank node.
  const Bytes& encryption_key(NodeIndex n) const;

  std::vector<NodeIndex> resolution(NodeIndex n) const;
  // The direct path less the nodes whose copath child resolves to nothing.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex l) const;
  // The child of `parent` toward `leaf`'s side, and the other one.
  static NodeIndex child_toward(NodeIndex parent, LeafIndex leaf);

  const Bytes& root_hash() const { return tree_hash(root(leaf_count())); }
  const Bytes& tree_hash(NodeIndex n) const { return hashes_.at(n.value); }
  // Every node's tree hash, by node index.
  const std::vector<Bytes>& tree_hashes() const { return hashes_; }
  Bytes parent_hash(NodeIndex parent, NodeIndex sibling_hash_node) const;

  // Checks that every non-blank parent node is the target of exactly one
  // parent-hash link from below.
  Result<void> verify_parent_hashes() const;

  // Puts a leaf in the leftmost blank place, growing the tree when full.
  LeafIndex add_leaf(const LeafNode& leaf);
  // Blanks a leaf and its direct path, then drops an empty right half.
  void remove_leaf(LeafIndex l);
  // Blanks the leaf's direct path, sets its filtered path nodes' keys and
  // their parent-hash chain, and gives the parent hash the leaf must carry.
  Bytes set_path(LeafIndex l, const LeafNode& leaf, const std::vector<Bytes>& path_keys);
  // Replaces a leaf's content in place.
  void set_leaf(LeafIndex l, LeafNode leaf);

  std::optional<LeafIndex> find_leaf_by_signature_key(ByteView key) const;

 private:
  // For the tree's own changes, which re-hash what they change.
  ParentNode* changeable_parent(NodeIndex n);
  // The tree hash of a node from its content and its children's kept hashes.
  Bytes hash_node(NodeIndex n) const;
  // After node n changed: n and every node above it.
  void rehash_upward(NodeIndex n);
  // Every node from index `first` on, lowest level first.
  void rehash_from(std::size_t first);
  Bytes hash_excluding(NodeIndex n, const std::vector<std::uint32_t>& excluded) const;
  void truncate();

  std::vector<std::optional<Node>> nodes_;
  std::vector<Bytes> hashes_;  // by node index, always current
};

// The signed part of a leaf node; group id and leaf index for updates and commits.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, LeafIndex index);
Result<void> sign_leaf_node(LeafNode& leaf, const crypto::Ed25519PrivateKey& signature_key, ByteView group_id, LeafIndex index);

// Whether a leaf with these capabilities supports what a required_capabilities
// extension's data asks: every extension and proposal type beyond the
// defaults, and every credential type.
Result<bool> supports_required_capabilities(const Capabilities& capabilities, ByteView required_capabilities);

// Signature, lifetime order, capabilities against the group's requirements
// and the leaf's own extensions, and unique keys within the tree.
Result<void> validate_leaf_node(const LeafNode& leaf, const RatchetTree& tree, ByteView group_id, LeafIndex index,
                                const std::vector<Extension>& group_extensions);
// Every leaf of a tree received whole.
Result<void> validate_tree_leaves(const RatchetTree& tree, ByteView group_id,
                                  const std::vector<Extension>& group_extensions);

}  // namespace vor::mls
