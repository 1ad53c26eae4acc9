#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <random>

#include "mls/group.h"

namespace vor::mls {
namespace {

LeafNode some_leaf(std::uint8_t tag) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, tag);
  leaf.signature_key = Bytes(32, tag);
  return leaf;
}

TEST(RatchetTreeShape, MalformedNodeListsAreRefused) {
  Node leaf{some_leaf(1)};
  Node parent{ParentNode{Bytes(32, 9), {}, {}}};
  Node parent_with_unmerged_beyond{ParentNode{Bytes(32, 9), {}, {5}}};
  struct Case {
    const char* name;
    RatchetTreeNodes nodes;
    std::string error;
  } cases[] = {
      {"empty", {}, "empty ratchet tree"},
      {"ends blank", {leaf, std::nullopt}, "ratchet tree ends in a blank node"},
      {"ends in a parent", {leaf, parent}, "ratchet tree ends in a parent node"},
      {"parent in a leaf's place", {parent, std::nullopt, leaf}, "ratchet tree node of the wrong kind"},
      {"unmerged leaf outside", {leaf, parent_with_unmerged_beyond, Node{some_leaf(2)}}, "invalid unmerged leaf"},
  };
  for (const auto& c : cases) {
    auto tree = RatchetTree::from_nodes(c.nodes);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error().to_string(), c.error) << c.name;
  }
  auto fine = RatchetTree::from_nodes({leaf, std::nullopt, Node{some_leaf(2)}});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->leaf_count().value, 2u);
}

// A member's leaf with a real encryption key, so that paths can be encrypted to it.
LeafNode member_leaf(std::uint32_t tag) {
  LeafNode leaf;
  leaf.encryption_key = crypto::x25519_generate().public_key;
  leaf.signature_key = Bytes(32, std::uint8_t(tag));
  leaf.credential.identity = to_bytes(std::to_string(tag));
  return leaf;
}

// Adds, removes, leaf updates and commits with an update path, sent and
// received, in a random order, growing the tree past several powers of two and shrinking it again;
// after each change the kept hashes must be those of the same nodes hashed
// from scratch.
TEST(RatchetTreeHashes, KeptHashesMatchAFreshHashAfterRandomChanges) {
  std::mt19937 random(25);
  SignatureKey signer = SignatureKey::generate();
  GroupContext context;
  context.group_id = to_bytes("g");
  std::uint32_t tag = 0;
  RatchetTree tree(member_leaf(tag++));
  auto members = [&] {
    std::vector<LeafIndex> present;
    for (std::uint32_t i = 0; i < tree.leaf_count().value; ++i)
      if (tree.leaf(LeafIndex{i})) present.push_back(LeafIndex{i});
    return present;
  };
  auto any_member = [&] {
    std::vector<LeafIndex> present = members();
    return present[random() % present.size()];
  };
  constexpr int kSteps = 400;
  std::uint32_t most_leaves = 0;
  for (int step = 0; step < kSteps; ++step) {
    // Mostly adds in the first half, mostly removes in the second.
    int roll = int(random() % 20);
    int adds = step < kSteps / 2 ? 9 : 3;
    if (roll < adds) {
      tree.add_leaf(member_leaf(tag++));
    } else if (roll < 12) {
      if (members().size() > 1) tree.remove_leaf(any_member());
    } else if (roll < 15) {
      tree.set_leaf(any_member(), member_leaf(tag++));
    } else if (roll < 18) {
      LeafIndex l = any_member();
      TreeKeys keys(l, {}, {});
      auto path = create_update_path(tree, keys, *tree.leaf(l), signer.private_key, context);
      ASSERT_TRUE(path) << "step " << step << ": " << path.error().to_string();
    } else {
      // A received commit's path, merged as its receivers merge it.
      LeafIndex l = any_member();
      std::vector<Bytes> path_keys;
      for (std::size_t i = 0; i < tree.filtered_direct_path(l).size(); ++i)
        path_keys.push_back(crypto::x25519_generate().public_key);
      tree.set_path(l, member_leaf(tag++), path_keys);
    }
    most_leaves = std::max(most_leaves, tree.leaf_count().value);
    auto fresh = RatchetTree::from_nodes(tree.to_nodes());
    ASSERT_TRUE(fresh) << "step " << step;
    ASSERT_EQ(tree.tree_hashes(), fresh->tree_hashes()) << "step " << step;
  }
  EXPECT_GE(most_leaves, 32u);
  EXPECT_LT(tree.leaf_count().value, most_leaves);
}

}  // namespace
}  // namespace vor::mls
