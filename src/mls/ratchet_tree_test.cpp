#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vor::mls
