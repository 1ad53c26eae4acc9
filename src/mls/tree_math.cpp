/*
 * Computes tree positions by bit operations on node indices alone, with no stored links. The
 * trailing one bits give a node's level and the bits above them its place in that level, from
 * which the steps up and down follow.
 */
#include "mls/tree_math.h"

#include <bit>

namespace vor::mls {

LeafCount LeafCount::full(std::uint32_t n) { return LeafCount{n <= 1 ? 1u : std::bit_ceil(n)}; }

std::uint32_t level(NodeIndex x) { return std::countr_one(x.value); }

// With 4 leaves there are 7 nodes: 7 >> 1 is 3, of bit width 2, giving root 3.
NodeIndex root(LeafCount n) { return NodeIndex((1u << std::bit_width(n.nodes() >> 1)) - 1); }

// Node 3 has level 2: 3 ^ 2 gives left child 1, and right() gives 3 ^ 6 = 5. A leaf returns
// itself.
NodeIndex left(NodeIndex x) {
  std::uint32_t k = level(x);
  return k == 0 ? x : NodeIndex(x.value ^ (1u << (k - 1)));
}

NodeIndex right(NodeIndex x) {
  std::uint32_t k = level(x);
  return k == 0 ? x : NodeIndex(x.value ^ (3u << (k - 1)));
}

// Node 5 has level 1 and b = 1: (5 | 2) ^ 4 = 3.
NodeIndex parent(NodeIndex x, LeafCount n) {
  if (x == root(n)) return x;
  std::uint32_t k = level(x);
  std::uint32_t b = (x.value >> (k + 1)) & 1;
  return NodeIndex((x.value | (1u << k)) ^ (b << (k + 1)));
}

NodeIndex sibling(NodeIndex x, LeafCount n) {
  NodeIndex p = parent(x, n);
  if (p == x) return x;
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, LeafCount n) {
  std::vector<NodeIndex> path;
  NodeIndex r = root(n);
  while (x != r) {
    x = parent(x, n);
    path.push_back(x);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, LeafCount n) {
  std::vector<NodeIndex> result;
  NodeIndex r = root(n);
  while (x != r) {
    result.push_back(sibling(x, n));
    x = parent(x, n);
  }
  return result;
}

bool in_subtree(NodeIndex descendant, NodeIndex ancestor) {
  std::uint32_t k = level(ancestor);
  // The level test is needed because ancestors can share the prefix: 3 and 1 both shift to 0, yet
  // 3 isn't under 1.
  return (descendant.value >> (k + 1)) == (ancestor.value >> (k + 1)) && level(descendant) <= k;
}

NodeIndex common_ancestor(LeafIndex a, LeafIndex b) {
  std::uint32_t x = NodeIndex(a).value, y = NodeIndex(b).value;
  std::uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  return NodeIndex((x << k) + (1u << k) - 1);
}

}  // namespace vor::mls
