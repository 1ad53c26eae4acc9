/*
 * Keeps a ratchet tree as an array of optional nodes, leaves at even indices and parents at odd
 * ones, beside a parallel array of tree hashes. Received trees enter through decode and
 * from_nodes, which check only the shape; verify_parent_hashes and validate_tree_leaves check the
 * rest and are called separately. Each editing operation changes nodes first and then re-hashes
 * from the leaf to the root, because hash_node reads the children's kept hashes. A committer calls
 * set_path, puts the returned parent hash into its leaf, signs it and stores it with set_leaf.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <set>

#include "mls/suite.h"

namespace vor::mls {

namespace {

bool is_default_extension(std::uint16_t type) { return type >= 1 && type <= 5; }
bool is_default_proposal(std::uint16_t type) { return type >= 1 && type <= 7; }

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// encryption_key returns a reference, so a blank node needs an empty value that outlives the call.
const Bytes kEmpty;

// An optional<T> as the codec writes it, without copying the value.
template <class T>
void write_present(Writer& w, const T* value) {
  // The presence byte makes this match what write_value gives for an optional. hash_excluding uses
  // that other form, and the two must agree or parent hashes would not verify.
  w.u8(value ? 1 : 0);
  if (value) write_value(w, *value);
}

}  // namespace

RatchetTree::RatchetTree(LeafNode creator) {
  nodes_.emplace_back(Node{std::move(creator)});
  rehash_from(0);
}

Result<RatchetTree> RatchetTree::from_nodes(const RatchetTreeNodes& nodes) {
  if (nodes.empty()) return fail("empty ratchet tree");
  // Trailing blanks are left out of the encoding, as to_nodes does, so a blank last node is not a
  // valid form.
  if (!nodes.back()) return fail("ratchet tree ends in a blank node");
  // A tree ends in a leaf, so it has an odd number of nodes.
  if (nodes.size() % 2 == 0) return fail("ratchet tree ends in a parent node");
  RatchetTree tree;
  // Rounds the leaf count up to a full tree: 5 nodes are 3 leaves, which become 4 leaves and 7
  // slots. The added slots stay blank.
  std::uint32_t leaves = LeafCount::full(std::uint32_t((nodes.size() + 1) / 2)).value;
  tree.nodes_.resize(2 * leaves - 1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    bool is_leaf = std::holds_alternative<LeafNode>(nodes[i]->value);
    // Later code finds leaves and parents by index parity alone, so a node of the wrong kind has
    // to be refused here.
    if (is_leaf != (i % 2 == 0)) return fail("ratchet tree node of the wrong kind");
    tree.nodes_[i] = nodes[i];
  }
  // Unmerged leaves must be occupied leaves below their node.
  for (std::size_t i = 1; i < tree.nodes_.size(); i += 2) {
    const ParentNode* p = tree.parent_node(NodeIndex(std::uint32_t(i)));
    if (!p) continue;
    for (std::uint32_t l : p->unmerged_leaves) {
      // The range is tested before l is turned into a node index, since that doubles the number
      // and a huge l could wrap onto a real leaf.
      if (l >= leaves || !tree.leaf(LeafIndex{l}) ||
          !in_subtree(NodeIndex(LeafIndex{l}), NodeIndex(std::uint32_t(i))))
        return fail("invalid unmerged leaf");
    }
  }
  // The nodes were placed directly, without hashing, so every hash is computed now in one pass.
  tree.rehash_from(0);
  return tree;
}

Result<RatchetTree> RatchetTree::decode(ByteView encoded) {
  // The namespace is spelled out because the member function of the same name would hide the
  // codec's decode.
  auto nodes = mls::decode<RatchetTreeNodes>(encoded);
  if (!nodes) return fail(nodes.error());
  return from_nodes(*nodes);
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  RatchetTreeNodes out(nodes_.begin(), nodes_.end());
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

Bytes RatchetTree::encode() const { return mls::encode(to_nodes()); }

// Gives null for a blank place and for an index past the end. The pointer refers into nodes_, so
// it must not be kept across a change to the tree.
const LeafNode* RatchetTree::leaf(LeafIndex l) const {
  NodeIndex n(l);
  if (n.value >= nodes_.size() || !nodes_[n.value]) return nullptr;
  return std::get_if<LeafNode>(&nodes_[n.value]->value);
}

const ParentNode* RatchetTree::parent_node(NodeIndex n) const {
  if (n.value >= nodes_.size() || !nodes_[n.value]) return nullptr;
  return std::get_if<ParentNode>(&nodes_[n.value]->value);
}

// Dropping const is valid because this is called on a non-const tree. Whoever changes the node has
// to re-hash it and the nodes above.
ParentNode* RatchetTree::changeable_parent(NodeIndex n) { return const_cast<ParentNode*>(parent_node(n)); }

const Bytes& RatchetTree::encryption_key(NodeIndex n) const {
  if (n.is_leaf()) {
    const LeafNode* l = leaf(n.leaf());
    return l ? l->encryption_key : kEmpty;
  }
  const ParentNode* p = parent_node(n);
  return p ? p->encryption_key : kEmpty;
}

// A non-blank node stands for itself plus its unmerged leaves, which don't know its secret. A
// blank parent is replaced by its children's resolutions, left first, and a blank leaf by nothing.
// With nodes 3 and 5 blank, node 1 holding unmerged leaf 1, and leaves 2 and 3 occupied, the
// resolution of node 3 is 1, 2, 4, 6. Callers rely on this order.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n) const {
  if (!blank(n)) {
    std::vector<NodeIndex> out{n};
    if (const ParentNode* p = parent_node(n))
      for (std::uint32_t l : p->unmerged_leaves) out.push_back(NodeIndex(LeafIndex{l}));
    return out;
  }
  if (n.is_leaf()) return {};
  std::vector<NodeIndex> out = resolution(left(n));
  std::vector<NodeIndex> r = resolution(right(n));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The leaf must lie below parent; otherwise the right child comes back, as nothing else is
// checked.
NodeIndex RatchetTree::child_toward(NodeIndex parent, LeafIndex leaf) {
  NodeIndex l = left(parent);
  return in_subtree(NodeIndex(leaf), l) ? l : right(parent);
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> out;
  for (NodeIndex p : direct_path(NodeIndex(l), leaf_count())) {
    NodeIndex toward = child_toward(p, l);
    NodeIndex other = toward == left(p) ? right(p) : left(p);
    // If the other side resolves to nothing, there is nobody to encrypt a path secret to. With
    // four places and leaf 3 blank, leaf 2's direct path is nodes 5 and 3; node 5 is dropped
    // because its other child, node 6, is blank.
    if (!resolution(other).empty()) out.push_back(p);
  }
  return out;
}

// The leading 1 or 2 keeps leaf and parent inputs apart. A parent's input takes the children's
// hashes from hashes_, so those must be current before this is called.
Bytes RatchetTree::hash_node(NodeIndex n) const {
  Writer w;
  if (n.is_leaf()) {
    w.u8(1);
    w.u32(n.leaf().value);
    write_present(w, leaf(n.leaf()));
  } else {
    w.u8(2);
    write_present(w, parent_node(n));
    w.opaque(hashes_[left(n).value]);
    w.opaque(hashes_[right(n).value]);
  }
  return hash(w.bytes());
}

void RatchetTree::rehash_upward(NodeIndex n) {
  hashes_[n.value] = hash_node(n);
  // Goes from the lowest ancestor to the root, so each step reads a child hash just renewed. The
  // siblings' hashes are reused, which costs one hash per level.
  for (NodeIndex p : direct_path(n, leaf_count())) hashes_[p.value] = hash_node(p);
}

void RatchetTree::rehash_from(std::size_t first) {
  hashes_.resize(nodes_.size());
  std::uint32_t top = nodes_.empty() ? 0 : level(root(leaf_count()));
  // Children lie one level below their parent, so ascending levels guarantee their hashes exist.
  // In a tree of 7 nodes the order is 0, 2, 4, 6, then 1, 5, then 3. Nodes below `first` are
  // skipped and must already have valid hashes.
  for (std::uint32_t k = 0; k <= top; ++k) {
    // Nodes of level k sit at indices (2^k - 1) + i * 2^(k+1).
    for (std::size_t i = (1u << k) - 1; i < nodes_.size(); i += (2u << k))
      if (i >= first) hashes_[i] = hash_node(NodeIndex(std::uint32_t(i)));
  }
}

// Computes the tree hash that n would have if the excluded leaves had not been added: they become
// blank and vanish from the unmerged lists below n. Nothing stored is changed.
Bytes RatchetTree::hash_excluding(NodeIndex n, const std::vector<std::uint32_t>& excluded) const {
  auto is_excluded = [&](std::uint32_t l) { return std::find(excluded.begin(), excluded.end(), l) != excluded.end(); };
  bool touched = std::any_of(excluded.begin(), excluded.end(),
                             [&](std::uint32_t l) { return in_subtree(NodeIndex(LeafIndex{l}), n); });
  // Without an excluded leaf below n the kept hash is already the answer, so the recursion only
  // follows branches that contain one.
  if (!touched) return hashes_[n.value];
  Writer w;
  if (n.is_leaf()) {
    w.u8(1);
    w.u32(n.leaf().value);
    w.u8(0);  // the one leaf here is excluded
  } else {
    w.u8(2);
    std::optional<ParentNode> parent_value;
    if (const ParentNode* p = parent_node(n)) {
      // Works on a copy, since the stored node still needs its full list of unmerged leaves.
      parent_value = *p;
      std::erase_if(parent_value->unmerged_leaves, is_excluded);
    }
    write_value(w, parent_value);
    w.opaque(hash_excluding(left(n), excluded));
    w.opaque(hash_excluding(right(n), excluded));
  }
  return hash(w.bytes());
}

namespace {

Bytes parent_hash_input(const ParentNode& p, ByteView sibling_hash) {
  Writer w;
  w.opaque(p.encryption_key);
  w.opaque(p.parent_hash);
  w.opaque(sibling_hash);
  return hash(w.bytes());
}

}  // namespace

// The parent must not be blank, as it is dereferenced unchecked, and the sibling's kept hash must
// be current.
Bytes RatchetTree::parent_hash(NodeIndex parent, NodeIndex sibling) const {
  return parent_hash_input(*parent_node(parent), tree_hash(sibling));
}

Result<void> RatchetTree::verify_parent_hashes() const {
  for (std::size_t i = 1; i < nodes_.size(); i += 2) {
    NodeIndex p{std::uint32_t(i)};
    const ParentNode* node = parent_node(p);
    if (!node) continue;
    int links = 0;
    for (NodeIndex c : {left(p), right(p)}) {
      NodeIndex s = c == left(p) ? right(p) : left(p);
      // Leaves unmerged at this node joined after its key was set, so the sibling's hash is taken
      // without them, as it was when the link was made.
      Bytes expected = parent_hash_input(*node, hash_excluding(s, node->unmerged_leaves));

      std::vector<NodeIndex> res = resolution(c);
      // Holds node indices rather than leaf indices, so that it can be compared with the entries
      // of the resolution.
      std::set<std::uint32_t> unmerged_below;
      for (std::uint32_t l : node->unmerged_leaves)
        if (in_subtree(NodeIndex(LeafIndex{l}), c)) unmerged_below.insert(NodeIndex(LeafIndex{l}).value);
      for (NodeIndex d : res) {
        // Stays null for leaves whose source is not commit: they carry no parent hash and can't
        // form a link.
        const Bytes* d_hash = nullptr;
        if (const ParentNode* dp = parent_node(d)) d_hash = &dp->parent_hash;
        else if (const LeafNode* dl = d.is_leaf() ? leaf(d.leaf()) : nullptr;
                 dl && dl->leaf_node_source == LeafNodeSource::commit)
          d_hash = &dl->parent_hash;
        if (!d_hash || *d_hash != expected) continue;
        // A matching hash counts only if everything else in the child's resolution is a leaf
        // unmerged at this node. If the resolution is nodes 1 and 2 and leaf 1 is unmerged here,
        // then for d = 1 the rest is {2}, which equals unmerged_below, and the link holds.
        std::set<std::uint32_t> rest;
        for (NodeIndex x : res)
          if (x != d) rest.insert(x.value);
        if (rest == unmerged_below) ++links;
      }
    }
    // No link means the node's key isn't vouched for from below; links from more than one place
    // are refused as well.
    if (links != 1) return fail("parent hash mismatch");
  }
  return {};
}

LeafIndex RatchetTree::add_leaf(const LeafNode& leaf_node) {
  std::uint32_t count = leaf_count().value;
  std::uint32_t index = 0;
  while (index < count && leaf(LeafIndex{index})) ++index;
  // A full tree grows from n to 2n + 1 nodes, for example 3 to 7. The old nodes keep their indices
  // and become the left half under a new blank root, so only hashes from the old size on are
  // missing.
  std::size_t old_size = nodes_.size();
  if (nodes_.empty()) nodes_.resize(1);
  else if (index == count) nodes_.resize(2 * nodes_.size() + 1);
  // A grown tree's new right half is blank; its hashes are still needed.
  if (nodes_.size() != old_size) rehash_from(old_size);
  LeafIndex l{index};
  nodes_[NodeIndex(l).value] = Node{leaf_node};
  // The new member doesn't know the secrets of the parents above it, so each non-blank one records
  // it as unmerged. Taking the leftmost blank place keeps these lists ascending, because removing
  // a leaf blanks every list above it.
  for (NodeIndex p : direct_path(NodeIndex(l), leaf_count()))
    if (ParentNode* node = changeable_parent(p)) node->unmerged_leaves.push_back(index);
  rehash_upward(NodeIndex(l));
  return l;
}

// The leaf must lie within the tree. Its ancestors are blanked because the removed member may know
// their secrets.
void RatchetTree::remove_leaf(LeafIndex l) {
  nodes_[NodeIndex(l).value].reset();
  for (NodeIndex p : direct_path(NodeIndex(l), leaf_count())) nodes_[p.value].reset();
  // Has to come before truncate, which keeps the left half's hashes as they are.
  rehash_upward(NodeIndex(l));
  truncate();
}

void RatchetTree::truncate() {
  while (nodes_.size() > 1) {
    // With 7 nodes half is 3: if nodes 4 to 6 are blank, nodes 0 to 2 remain and old node 1 is the
    // root. The loop goes on, so 15 nodes can shrink to 7 and then 3, but a single node is kept
    // even when blank.
    std::size_t half = nodes_.size() / 2;  // the root's index
    bool right_blank = std::all_of(nodes_.begin() + half + 1, nodes_.end(), [](const auto& n) { return !n; });
    if (!right_blank) break;
    nodes_.resize(half);
    hashes_.resize(half);  // the left half's hashes don't change
  }
}

// path_keys go with the filtered direct path, lowest node first. Direct path nodes outside the
// filtered path stay blank.
Bytes RatchetTree::set_path(LeafIndex l, const LeafNode& leaf_node, const std::vector<Bytes>& path_keys) {
  std::vector<NodeIndex> path = filtered_direct_path(l);
  nodes_[NodeIndex(l).value] = Node{leaf_node};
  for (NodeIndex p : direct_path(NodeIndex(l), leaf_count())) nodes_[p.value].reset();
  // The shorter list decides; a difference in length isn't reported, so a caller that cares
  // compares them first.
  path.resize(std::min(path.size(), path_keys.size()));
  // The new nodes start without unmerged leaves, as the path gives every current member below them
  // the new secrets.
  for (std::size_t i = 0; i < path.size(); ++i) nodes_[path[i].value] = Node{ParentNode{path_keys[i], {}, {}}};
  // Top down: each node's parent hash covers the one above it and its
  // sibling's subtree, which lies off the path and keeps its hash.
  Bytes above;  // empty at the root
  for (std::size_t i = path.size(); i-- > 0;) {
    // Must be set before parent_hash is called below, which includes this field. For leaf 0 of
    // four with path nodes 1 and 3, node 3 gets the empty value, node 1 gets the hash over node 3
    // and the sibling tree at 5, and the hash over node 1 and node 2 is returned.
    changeable_parent(path[i])->parent_hash = above;
    NodeIndex toward = child_toward(path[i], l);
    NodeIndex sibling = toward == left(path[i]) ? right(path[i]) : left(path[i]);
    above = parent_hash(path[i], sibling);
  }
  // Hashes the leaf as it was passed in. Once the returned parent hash is put into the leaf,
  // set_leaf has to store it again.
  rehash_upward(NodeIndex(l));
  return above;
}

// Leaves the parents above untouched apart from their tree hashes. An index outside the tree
// throws, through at().
void RatchetTree::set_leaf(LeafIndex l, LeafNode leaf_node) {
  nodes_.at(NodeIndex(l).value) = Node{std::move(leaf_node)};
  rehash_upward(NodeIndex(l));
}

std::optional<LeafIndex> RatchetTree::find_leaf_by_signature_key(ByteView key) const {
  for (std::uint32_t i = 0; i < leaf_count().value; ++i) {
    const LeafNode* l = leaf(LeafIndex{i});
    if (l && l->signature_key == Bytes(key.begin(), key.end())) return LeafIndex{i};
  }
  return std::nullopt;
}

Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, LeafIndex index) {
  Writer w;
  leaf.write_content(w);
  // A key package is made before its owner knows the group or its place in it, so neither can be
  // part of what is signed. For the other sources they tie the leaf to one position in one group.
  if (leaf.leaf_node_source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(index.value);
  }
  return w.take();
}

// All other fields must be final before this is called. On failure the old signature stays in
// place.
Result<void> sign_leaf_node(LeafNode& leaf, const crypto::Ed25519PrivateKey& signature_key, ByteView group_id, LeafIndex index) {
  auto signature = sign_with_label(signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, index));
  if (!signature) return fail(signature.error());
  leaf.signature = std::move(*signature);
  return {};
}

namespace {

// The checks that need no other leaf, shared by the validation of a single leaf and of a whole
// tree.
Result<void> check_leaf_alone(const LeafNode& leaf, ByteView group_id, LeafIndex index,
                              const std::vector<Extension>& group_extensions) {
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, index), leaf.signature))
    return fail("invalid leaf node signature");
  if (leaf.leaf_node_source == LeafNodeSource::key_package && leaf.lifetime.not_before > leaf.lifetime.not_after)
    return fail("invalid leaf node lifetime");
  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.versions, kProtocolVersion) || !contains(caps.cipher_suites, kCipherSuite))
    return fail("leaf node does not support the group's version and cipher suite");
  if (!contains(caps.credentials, leaf.credential.credential_type))
    return fail("leaf node does not support its own credential type");
  for (const Extension& e : leaf.extensions)
    if (!contains(caps.extensions, e.extension_type)) return fail("leaf node extension not in its capabilities");
  if (const Extension* ext = find_extension(group_extensions, extension_type::required_capabilities)) {
    auto supported = supports_required_capabilities(caps, ext->extension_data);
    if (!supported) return fail(supported.error());
    if (!*supported) return fail("leaf node lacks a required capability");
  }
  return {};
}

}  // namespace

// Data that doesn't decode is an error, while a missing capability is a plain false, so callers
// have to test both. Extension type 3 passes unlisted and type 6 doesn't; a required credential
// type has to be listed even if it is basic.
Result<bool> supports_required_capabilities(const Capabilities& capabilities, ByteView required_capabilities) {
  auto required = decode<RequiredCapabilities>(required_capabilities);
  if (!required) return fail("invalid required_capabilities");
  return std::ranges::all_of(required->extension_types,
                             [&](std::uint16_t t) { return is_default_extension(t) || contains(capabilities.extensions, t); }) &&
         std::ranges::all_of(required->proposal_types,
                             [&](std::uint16_t t) { return is_default_proposal(t) || contains(capabilities.proposals, t); }) &&
         std::ranges::all_of(required->credential_types,
                             [&](std::uint16_t t) { return contains(capabilities.credentials, t); });
}

Result<void> validate_leaf_node(const LeafNode& leaf, const RatchetTree& tree, ByteView group_id, LeafIndex index,
                                const std::vector<Extension>& group_extensions) {
  if (auto r = check_leaf_alone(leaf, group_id, index, group_extensions); !r) return r;
  for (std::uint32_t i = 0; i < tree.leaf_count().value; ++i) {
    const LeafNode* other = tree.leaf(LeafIndex{i});
    // The leaf's own place is skipped, so a replacement may share a key with the leaf it replaces
    // as far as this check goes.
    if (!other || i == index.value) continue;
    if (other->encryption_key == leaf.encryption_key || other->signature_key == leaf.signature_key)
      return fail("leaf node key already in the group");
    // Support has to hold both ways: the others must understand this leaf's credential, and it
    // must understand theirs.
    if (!contains(other->capabilities.credentials, leaf.credential.credential_type) ||
        !contains(leaf.capabilities.credentials, other->credential.credential_type))
      return fail("credential type not supported by every member");
  }
  return {};
}

Result<void> validate_tree_leaves(const RatchetTree& tree, ByteView group_id,
                                  const std::vector<Extension>& group_extensions) {
  std::set<std::string> encryption_keys, signature_keys;
  // Collected in a pass of its own, because the first leaf must also support credential types that
  // appear only in later leaves.
  std::set<std::uint16_t> credential_types;
  for (std::uint32_t i = 0; i < tree.leaf_count().value; ++i)
    if (const LeafNode* l = tree.leaf(LeafIndex{i})) credential_types.insert(l->credential.credential_type);
  for (std::uint32_t i = 0; i < tree.leaf_count().value; ++i) {
    const LeafNode* l = tree.leaf(LeafIndex{i});
    if (!l) continue;
    if (auto r = check_leaf_alone(*l, group_id, LeafIndex{i}, group_extensions); !r) return r;
    // insert reports false for a key already seen, which finds duplicates in one pass instead of
    // comparing every pair of leaves.
    if (!encryption_keys.insert(to_text(l->encryption_key)).second ||
        !signature_keys.insert(to_text(l->signature_key)).second)
      return fail("leaf node key already in the group");
    for (std::uint16_t t : credential_types)
      if (!contains(l->capabilities.credentials, t)) return fail("credential type not supported by every member");
  }
  return {};
}

}  // namespace vor::mls
