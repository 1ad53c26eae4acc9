/*
 * Makes and applies update paths, by which a commit gives the sender's path new keys. A chain of
 * path secrets runs up the filtered direct path; each one yields a node's key pair and the next
 * secret, and the one past the top is the commit secret. The sender encrypts each secret to the
 * other side of its node, and a receiver decrypts the one where the path meets its own branch and
 * derives the rest. Both change the tree first and then encode the group context with the new tree
 * hash, as the encryption is bound to it.
 */
#include "mls/treekem.h"

#include <algorithm>

#include "mls/suite.h"

namespace vor::mls {

TreeKeys::TreeKeys(LeafIndex own, Bytes leaf_private, Bytes leaf_public) : own_(own) {
  set(NodeIndex(own), std::move(leaf_private), std::move(leaf_public));
}

// The pointer is good until the entry is erased by prune() or read().
const NodeKey* TreeKeys::find(NodeIndex n) const {
  auto it = keys_.find(n.value);
  return it == keys_.end() ? nullptr : &it->second;
}

void TreeKeys::set(NodeIndex n, Bytes private_key, Bytes public_key) {
  keys_[n.value] = NodeKey{n.value, std::move(private_key), std::move(public_key)};
}

void TreeKeys::prune(const RatchetTree& tree) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    NodeIndex n(it->first);
    // The range test comes first, so that a tree that has shrunk isn't asked about a node beyond
    // its end. Comparing public keys finds nodes that were given another key.
    bool stale = n.value >= tree.leaf_count().nodes() || tree.blank(n) ||
                 tree.encryption_key(n) != it->second.public_key;
    if (stale) {
      secure_wipe(it->second.private_key);
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeKeys::write(Writer& w) const {
  std::vector<NodeKey> list;
  for (const auto& [n, k] : keys_) list.push_back(k);
  w.fields(own_.value, list);
}

void TreeKeys::read(Reader& r) {
  std::vector<NodeKey> list;
  r.fields(own_.value, list);
  keys_.clear();
  for (auto& k : list) keys_[k.node] = std::move(k);
}

namespace {

// The child the sender is not under: for parent 3 of a 4-leaf tree and sender leaf 0, that is node
// 5.
NodeIndex copath_child(NodeIndex parent, LeafIndex sender) {
  NodeIndex toward = RatchetTree::child_toward(parent, sender);
  return toward == left(parent) ? right(parent) : left(parent);
}

// Only leaves are filtered out; parent nodes stay. Sender and receiver must pass the same
// exclusions, as ciphertexts are matched to this list by position.
std::vector<NodeIndex> resolution_without(const RatchetTree& tree, NodeIndex n, const std::vector<LeafIndex>& excluded) {
  std::vector<NodeIndex> res = tree.resolution(n);
  std::erase_if(res, [&](NodeIndex x) {
    return x.is_leaf() && std::find(excluded.begin(), excluded.end(), x.leaf()) != excluded.end();
  });
  return res;
}

}  // namespace

// `path_secret` belongs to the node at position `first` of the filtered path. If `first` is the
// path's length, it is returned unchanged as the commit secret.
Result<Bytes> derive_path_from(RatchetTree& tree, TreeKeys& keys, LeafIndex sender, std::size_t first,
                               Bytes path_secret) {
  std::vector<NodeIndex> path = tree.filtered_direct_path(sender);
  for (std::size_t i = first; i < path.size(); ++i) {
    Bytes node_secret = derive_secret(path_secret, "node");
    auto pair = derive_key_pair(node_secret);
    secure_wipe(node_secret);
    if (!pair) return fail(pair.error());
    // Checked before the key is stored, so a wrong secret never puts a key in `keys` that the tree
    // doesn't show. Keys set for lower nodes stay after a failure.
    if (pair->public_key != tree.encryption_key(path[i])) return fail("path secret does not match the path's key");
    keys.set(path[i], pair->private_key.bytes(), pair->public_key);
    Bytes next = derive_secret(path_secret, "path");
    secure_wipe(path_secret);
    path_secret = std::move(next);
  }
  return path_secret;
}

Result<NewPath> create_update_path(RatchetTree& tree, TreeKeys& keys, LeafNode leaf,
                                   const crypto::Ed25519PrivateKey& signature_key,
                                   GroupContext& provisional, const std::vector<LeafIndex>& excluded) {
  LeafIndex sender = keys.own();
  std::vector<NodeIndex> path = tree.filtered_direct_path(sender);

  std::vector<Bytes> secrets;
  std::vector<Bytes> public_keys;
  std::vector<crypto::KeyPair> pairs;
  // For a path of two nodes, s0 and s1 go to the nodes and s2 becomes the commit secret. An empty
  // path makes the random secret itself the commit secret.
  Bytes path_secret = random_bytes(kHashSize);
  for (std::size_t i = 0; i < path.size(); ++i) {
    Bytes node_secret = derive_secret(path_secret, "node");
    auto pair = derive_key_pair(node_secret);
    secure_wipe(node_secret);
    if (!pair) return fail(pair.error());
    public_keys.push_back(pair->public_key);
    pairs.push_back(std::move(*pair));
    secrets.push_back(path_secret);
    path_secret = derive_secret(path_secret, "path");
  }

  // The leaf key is generated on its own, so no path secret reveals it.
  crypto::KeyPair leaf_pair = crypto::x25519_generate();
  leaf.encryption_key = leaf_pair.public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  // The parent hashes don't cover the leaf itself, so it is signed after them.
  leaf.parent_hash = tree.set_path(sender, leaf, public_keys);
  // The signature covers the parent hash that set_path() just returned. The signed leaf then
  // replaces the unsigned one, so the tree holds the leaf that is sent.
  if (auto s = sign_leaf_node(leaf, signature_key, provisional.group_id, sender); !s) return fail(s.error());
  tree.set_leaf(sender, leaf);

  keys.set(NodeIndex(sender), leaf_pair.private_key.bytes(), leaf_pair.public_key);
  for (std::size_t i = 0; i < path.size(); ++i)
    keys.set(path[i], pairs[i].private_key.bytes(), pairs[i].public_key);
  // Runs after the new keys are stored, so they match the tree and only outdated ones go.
  keys.prune(tree);

  // Must follow the last change to the tree: receivers compute the same hash after merging the
  // path, and decryption fails if the encoded contexts differ.
  provisional.tree_hash = tree.root_hash();
  NewPath out;
  out.context = encode(provisional);
  out.path.leaf_node = std::move(leaf);
  for (std::size_t i = 0; i < path.size(); ++i) {
    UpdatePathNode node{public_keys[i], {}};
    // One ciphertext per remaining node, in resolution order, which apply_update_path() relies on.
    for (NodeIndex r : resolution_without(tree, copath_child(path[i], sender), excluded)) {
      auto ct = encrypt_with_label(tree.encryption_key(r), "UpdatePathNode", out.context, secrets[i]);
      if (!ct) return fail(ct.error());
      node.encrypted_path_secret.push_back(std::move(*ct));
    }
    out.path.nodes.push_back(std::move(node));
    secure_wipe(secrets[i]);
  }
  out.commit_secret = std::move(path_secret);
  return out;
}

// The tree and keys are changed in place and a later failure doesn't undo that, so the caller
// needs a copy if it wants to keep the old state.
Result<Bytes> apply_update_path(RatchetTree& tree, TreeKeys& keys, LeafIndex sender, const UpdatePath& path,
                                GroupContext& provisional, const std::vector<LeafIndex>& excluded,
                                Bytes* decrypted_path_secret) {
  if (path.leaf_node.leaf_node_source != LeafNodeSource::commit) return fail("path leaf node is not from a commit");
  std::vector<NodeIndex> filtered = tree.filtered_direct_path(sender);
  if (filtered.size() != path.nodes.size()) return fail("update path of the wrong length");

  // Where the path meets this member, and the resolution it was encrypted to,
  // both taken before the tree changes.
  LeafIndex own = keys.own();
  // filtered.size() stands for "not met". In a full 4-leaf tree with sender leaf 0 and own leaf 2,
  // the path is 1, 3; the copath child of 1 is node 2, that of 3 is node 5, which covers node 4,
  // so meet is 1.
  std::size_t meet = filtered.size();
  std::vector<NodeIndex> res;
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    NodeIndex c = copath_child(filtered[i], sender);
    if (in_subtree(NodeIndex(own), c)) {
      meet = i;
      res = resolution_without(tree, c, excluded);
      break;
    }
  }

  std::vector<Bytes> public_keys;
  for (const auto& n : path.nodes) public_keys.push_back(n.encryption_key);
  // set_path() returns the parent hash computed from the merged keys; the sender's leaf must carry
  // the same one.
  if (tree.set_path(sender, path.leaf_node, public_keys) != path.leaf_node.parent_hash)
    return fail("parent hash mismatch");
  keys.prune(tree);
  provisional.tree_hash = tree.root_hash();
  if (meet == filtered.size()) return fail("update path does not reach this member");

  Bytes context = encode(provisional);
  const UpdatePathNode& node = path.nodes[meet];
  // Ciphertext j is meant for res[j], so unequal counts would pair keys with the wrong
  // ciphertexts.
  if (node.encrypted_path_secret.size() != res.size()) return fail("update path of the wrong width");
  for (std::size_t j = 0; j < res.size(); ++j) {
    const NodeKey* key = keys.find(res[j]);
    // This member may hold the key of just one node in the list, its own leaf or a parent above
    // it; the first one found is used.
    if (!key) continue;
    const HpkeCiphertext& ct = node.encrypted_path_secret[j];
    auto secret = decrypt_with_label(key->private_key, key->public_key, "UpdatePathNode", context, ct.kem_output, ct.ciphertext);
    if (!secret) return fail("path secret can't be decrypted");
    // Copied out before the secret is moved into the derivation below.
    if (decrypted_path_secret) *decrypted_path_secret = *secret;
    return derive_path_from(tree, keys, sender, meet, std::move(*secret));
  }
  return fail("no private key for the update path");
}

}  // namespace vor::mls
