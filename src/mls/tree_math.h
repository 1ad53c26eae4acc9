// Index calculus of the array-based ratchet tree. Leaves sit at even node
// indices, parents at odd ones; a node's level is the number of trailing one
// bits of its index. The tree always holds a power of two leaves:
//
//                 X(3)
//            /----------+-----------.
//        X(1)                      X(5)
//       /----.                    /----.
//     A(0)   B(2)              C(4)   D(6)
//
// LeafIndex, NodeIndex and LeafCount are distinct types so that one can't be
// passed where another is meant.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace vor::mls {

struct LeafIndex {
  std::uint32_t value = 0;
  auto operator<=>(const LeafIndex&) const = default;
};

struct NodeIndex {
  std::uint32_t value = 0;
  auto operator<=>(const NodeIndex&) const = default;
  explicit NodeIndex(std::uint32_t v = 0) : value(v) {}
  explicit NodeIndex(LeafIndex leaf) : value(leaf.value * 2) {}
  bool is_leaf() const { return value % 2 == 0; }
  LeafIndex leaf() const { return LeafIndex{value / 2}; }
};

struct LeafCount {
  std::uint32_t value = 0;
  auto operator<=>(const LeafCount&) const = default;
  // The smallest power of two that holds n leaves.
  static LeafCount full(std::uint32_t n);
  std::uint32_t nodes() const { return value == 0 ? 0 : 2 * value - 1; }
};

std::uint32_t level(NodeIndex x);
NodeIndex root(LeafCount n);
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
NodeIndex parent(NodeIndex x, LeafCount n);
NodeIndex sibling(NodeIndex x, LeafCount n);
// Leaf to root, without the leaf itself (empty for the root).
std::vector<NodeIndex> direct_path(NodeIndex x, LeafCount n);
// The siblings of the node and of every direct-path node but the root.
std::vector<NodeIndex> copath(NodeIndex x, LeafCount n);
// Whether `descendant` lies in the subtree under `ancestor` (itself included).
bool in_subtree(NodeIndex descendant, NodeIndex ancestor);
NodeIndex common_ancestor(LeafIndex a, LeafIndex b);

}  // namespace vor::mls
