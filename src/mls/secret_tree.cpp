/*
 * Turns an epoch's encryption secret into one-time message keys for the leaves of the tree. A
 * lookup splits node secrets from the nearest held ancestor down to the sender's leaf, starts that
 * leaf's two ratchets and erases the secrets it split. Sending takes keys through next() and
 * receiving through get(), both stepping a ratchet with advance(). Keys set aside by reserve()
 * wait in a queue that write() leaves out of the stored state, while the ratchet it does write has
 * already moved past them.
 */
#include "mls/secret_tree.h"

#include <algorithm>

namespace vor::mls {

SecretTree::SecretTree(LeafCount leaves, ByteView encryption_secret) : leaves_(leaves) {
  nodes_[root(leaves).value] = Bytes(encryption_secret.begin(), encryption_secret.end());
}

// The pointer leads into ratchets_ and survives later insertions, since std::map doesn't move its
// elements, but read() invalidates it.
Result<SecretTree::Ratchet*> SecretTree::ratchet(LeafIndex leaf, RatchetKind kind) {
  if (leaf.value >= leaves_.value) return fail("sender outside the tree");
  auto key = std::make_pair(leaf.value, std::uint8_t(kind));
  if (auto it = ratchets_.find(key); it != ratchets_.end()) return &it->second;

  // Walk down from the lowest ancestor whose secret is still held, splitting
  // and dropping each secret on the way.
  NodeIndex target(leaf);
  // With 4 leaves and only root 3 held, leaf 2 (node 4) has the path 5, 3. Node 3 is split into 1
  // and 5, then 5 into 4 and 6, so 1 and 6 remain for the other senders.
  if (!nodes_.contains(target.value)) {
    std::vector<NodeIndex> path = direct_path(target, leaves_);
    auto held = std::find_if(path.begin(), path.end(), [&](NodeIndex n) { return nodes_.contains(n.value); });
    if (held == path.end()) return fail("the keys of this sender were already used");
    // The path runs upward, so the walk down steps backwards. It stops at begin() before the
    // decrement, as an iterator can't go below it.
    for (auto it = held;; --it) {
      NodeIndex n = *it;
      Bytes secret = std::move(nodes_[n.value]);
      nodes_.erase(n.value);
      nodes_[left(n).value] = expand_secret(secret, "tree", as_bytes("left"));
      nodes_[right(n).value] = expand_secret(secret, "tree", as_bytes("right"));
      secure_wipe(secret);
      if (it == path.begin()) break;
    }
  }
  // A leaf secret seeds both ratchets and is then dropped.
  Bytes& leaf_secret = nodes_[target.value];
  // Both kinds are made together because the leaf secret is erased below; a ratchet left out here
  // couldn't be derived later.
  for (RatchetKind k : {RatchetKind::handshake, RatchetKind::application}) {
    Ratchet r;
    r.secret = expand_secret(leaf_secret, k == RatchetKind::handshake ? "handshake" : "application", {});
    ratchets_[std::make_pair(leaf.value, std::uint8_t(k))] = std::move(r);
  }
  secure_wipe(leaf_secret);
  nodes_.erase(target.value);
  return &ratchets_[key];
}

// Key, nonce and successor all come from the current secret and the same generation, so the secret
// is replaced only after the third derivation.
KeyAndNonce SecretTree::advance(Ratchet& r) {
  KeyAndNonce out;
  out.generation = r.next_generation;
  out.key = *derive_tree_secret(r.secret, "key", r.next_generation, kAeadKeySize);
  out.nonce = *derive_tree_secret(r.secret, "nonce", r.next_generation, kAeadNonceSize);
  Bytes next = *derive_tree_secret(r.secret, "secret", r.next_generation, kHashSize);
  secure_wipe(r.secret);
  r.secret = std::move(next);
  ++r.next_generation;
  return out;
}

// Reserved keys go first because their generations precede the ratchet's. If the ratchet stands at
// 4, reserving 3 queues 4, 5 and 6 and leaves it at 7; the next call then returns 4. Handshake
// keys bypass the queue.
Result<KeyAndNonce> SecretTree::next(LeafIndex sender, RatchetKind kind) {
  if (kind == RatchetKind::application && sender == reserved_sender_ && !reserved_.empty()) {
    KeyAndNonce out = std::move(reserved_.front());
    reserved_.pop_front();
    return out;
  }
  auto r = ratchet(sender, kind);
  if (!r) return fail(r.error());
  if ((*r)->next_generation == UINT32_MAX) return fail("sender ratchet exhausted");
  return advance(**r);
}

Result<void> SecretTree::reserve(LeafIndex sender, std::uint32_t count) {
  // The queue serves one sender at a time. Changing the sender discards the old keys even if the
  // calls below fail; the same sender's new keys are appended.
  if (sender != reserved_sender_) drop_reserved();
  auto r = ratchet(sender, RatchetKind::application);
  if (!r) return fail(r.error());
  // Written as a subtraction because next_generation + count could wrap round and pass the check.
  if ((*r)->next_generation > UINT32_MAX - count) return fail("sender ratchet exhausted");
  reserved_sender_ = sender;
  for (std::uint32_t i = 0; i < count; ++i) reserved_.push_back(advance(**r));
  return {};
}

// The ratchet isn't wound back, so the dropped generations are skipped for good.
void SecretTree::drop_reserved() {
  for (KeyAndNonce& k : reserved_) secure_wipe(k.key);
  reserved_.clear();
}

Result<KeyAndNonce> SecretTree::get(LeafIndex sender, RatchetKind kind, std::uint32_t generation) {
  auto found = ratchet(sender, kind);
  if (!found) return fail(found.error());
  Ratchet& r = **found;
  if (generation < r.next_generation) {
    auto kept = std::find_if(r.kept.begin(), r.kept.end(),
                             [&](const KeyAndNonce& k) { return k.generation == generation; });
    if (kept == r.kept.end()) return fail("generation already used or too old");
    KeyAndNonce out = std::move(*kept);
    r.kept.erase(kept);
    return out;
  }
  // Can't underflow, since lower generations were handled above. The limit bounds the derivations
  // one message can cause.
  if (generation - r.next_generation > kMaximumForwardDistance) return fail("generation too far ahead");
  // With the ratchet at 3 and generation 10 asked for, 3 to 9 are derived, 3 and 4 dropped as more
  // than 5 behind, and 5 to 9 kept. The call returns 10 and leaves the ratchet at 11.
  while (r.next_generation < generation) {
    r.kept.push_back(advance(r));
    // Only the latest few skipped generations stay open.
    std::erase_if(r.kept, [&](const KeyAndNonce& k) { return generation - k.generation > kOutOfOrderTolerance; });
  }
  return advance(r);
}

// The field order must match read().
void SecretTree::write(Writer& w) const {
  std::vector<NodeSecret> nodes;
  for (const auto& [n, s] : nodes_) nodes.push_back({n, s});
  std::vector<StoredRatchet> ratchets;
  for (const auto& [k, r] : ratchets_) ratchets.push_back({k.first, k.second, r});
  w.fields(leaves_.value, nodes, ratchets);
}

void SecretTree::read(Reader& r) {
  std::vector<NodeSecret> nodes;
  std::vector<StoredRatchet> ratchets;
  r.fields(leaves_.value, nodes, ratchets);
  nodes_.clear();
  ratchets_.clear();
  for (auto& n : nodes) nodes_[n.node] = std::move(n.secret);
  for (auto& s : ratchets) ratchets_[std::make_pair(s.leaf, s.kind)] = std::move(s.ratchet);
}

// Overwrites the secrets but leaves the map entries in place; the destructor is its only caller.
void SecretTree::wipe() {
  for (auto& [n, secret] : nodes_) secure_wipe(secret);
  for (auto& [id, r] : ratchets_) {
    secure_wipe(r.secret);
    for (KeyAndNonce& k : r.kept) secure_wipe(k.key);
  }
  drop_reserved();
}

}  // namespace vor::mls
