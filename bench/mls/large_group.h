// Groups of any size made in one go for measuring, instead of one join per
// member: every member's leaf, and a tree filled as if every other member
// had committed once, seen by the first and by the last member.
#pragma once

#include <vector>

#include "mls/mls.h"

namespace vor::bench {

struct LargeGroup {
  std::vector<mls::SignatureKey> keys;  // by leaf
  mls::Group first;
  mls::Group last;
};

LargeGroup build_large_group(std::uint32_t members, std::uint64_t now_seconds);

}  // namespace vor::bench
