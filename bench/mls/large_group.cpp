/*
 * Builds a group state directly, without exchanging messages between members: signed leaves go
 * into one tree, every second leaf then runs an update path over it, and a single set of epoch
 * secrets is laid on top. The private keys produced on the way are collected by node index, and
 * each view picks from them what its member may hold. Both views copy the same shared state, so
 * they agree on the epoch and can read each other's messages.
 */
#include "large_group.h"

#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vor::bench {

using namespace vor::mls;

namespace {

// A void Result has no value to move out, so the return is compiled only for other types.
template <class T>
T checked(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "large group: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// One member's view: its leaf key and the keys of its direct path.
Group view(const RatchetTree& tree, const GroupState& shared, const std::map<std::uint32_t, NodeKey>& node_keys,
           LeafIndex member, std::uint8_t state_version) {
  GroupState s = shared;
  const NodeKey& own = node_keys.at(NodeIndex(member).value);
  s.keys = TreeKeys(member, own.private_key, own.public_key);
  // Nodes that are blank or have no collected key are skipped, so the member holds keys only for
  // filled nodes of its own path.
  for (NodeIndex n : direct_path(NodeIndex(member), tree.leaf_count()))
    if (auto k = node_keys.find(n.value); k != node_keys.end() && !tree.blank(n))
      s.keys.set(n, k->second.private_key, k->second.public_key);
  s.keys.prune(tree);
  Writer w;
  // Group::deserialize reads these parts in this order: version byte, state, then an optional
  // second state, left empty here.
  w.u8(state_version);
  write_value(w, s);
  write_value(w, std::optional<GroupState>{});
  return checked(Group::deserialize(w.bytes()));
}

}  // namespace

LargeGroup build_large_group(std::uint32_t members, std::uint64_t now_seconds) {
  const Bytes group_id = to_bytes("bench");
  LargeGroup out;
  RatchetTree tree;
  std::map<std::uint32_t, NodeKey> node_keys;
  for (std::uint32_t i = 0; i < members; ++i) {
    out.keys.push_back(SignatureKey::generate());
    crypto::KeyPair encryption = crypto::x25519_generate();
    LeafNode leaf;
    leaf.encryption_key = encryption.public_key;
    leaf.signature_key = out.keys.back().public_key;
    leaf.credential.identity = to_bytes("u" + std::to_string(i) + ":d");
    leaf.capabilities = own_capabilities();
    leaf.leaf_node_source = LeafNodeSource::key_package;
    // The subtraction is unsigned, so now_seconds must be at least kLeafValidBefore.
    leaf.lifetime = {now_seconds - kLeafValidBefore, now_seconds + kLeafValidAfter};
    // Signed once the fields above are set, and for index i, so leaves must enter the tree in this
    // same order.
    checked(sign_leaf_node(leaf, out.keys.back().private_key, group_id, LeafIndex{i}));
    if (i == 0)
      tree = RatchetTree(leaf);
    else
      tree.add_leaf(leaf);
    node_keys[NodeIndex(LeafIndex{i}).value] = {NodeIndex(LeafIndex{i}).value, encryption.private_key.bytes(),
                                                encryption.public_key};
  }

  // Every parent node ends up set by the last path through it, with its link
  // from below intact.
  GroupContext context;
  context.group_id = group_id;
  context.epoch = 1;
  // Leaves 2k and 2k+1 share a parent, so the even ones reach every parent. With 4 members, leaf 0
  // fills nodes 1 and 3, then leaf 2 fills 5 and 3; node 3 keeps leaf 2's keys in both tree and
  // map.
  for (std::uint32_t l = 0; l < members; l += 2) {
    LeafIndex leaf{l};
    TreeKeys keys(leaf, {}, {});
    checked(create_update_path(tree, keys, *tree.leaf(leaf), out.keys[l].private_key, context));
    // The path also renews the leaf's own key, so the one stored by the first loop is replaced.
    node_keys[NodeIndex(leaf).value] = *keys.find(NodeIndex(leaf));
    for (NodeIndex n : tree.filtered_direct_path(leaf)) node_keys[n.value] = *keys.find(n);
  }

  GroupState shared;
  shared.context = context;
  // Taken after the last path, since each path changes the tree.
  shared.context.tree_hash = tree.root_hash();
  shared.context.confirmed_transcript_hash = random_bytes(kHashSize);
  shared.tree = tree;
  Bytes epoch_secret = random_bytes(kHashSize);
  shared.secrets = EpochSecrets::from_epoch_secret(epoch_secret);
  shared.confirmation_tag = mac(shared.secrets.confirmation_key, shared.context.confirmed_transcript_hash);
  shared.interim_transcript_hash =
      interim_transcript_hash(shared.context.confirmed_transcript_hash, shared.confirmation_tag);
  shared.secret_tree = SecretTree(tree.leaf_count(), shared.secrets.encryption_secret);

  // The state encoding's version byte, as the library writes it.
  std::uint8_t version = checked(Group::create(group_id, out.keys[0], Credential{}, now_seconds)).serialize()[0];
  out.first = view(tree, shared, node_keys, LeafIndex{0}, version);
  // Needs at least one member, or the index wraps around.
  out.last = view(tree, shared, node_keys, LeafIndex{members - 1}, version);
  return out;
}

}  // namespace vor::bench
