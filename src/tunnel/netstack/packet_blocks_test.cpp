/*
 * Exercises the block list through its public calls, using pointer identity and kept() to tell
 * reuse from a fresh allocation. One test walks sizes inside and outside the listed range around a
 * single listed block. The other overfills the list, then takes a dirtied block back zeroed.
 */
#include "tunnel/netstack/packet_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vor::netstack {
namespace {

TEST(PacketBlocks, PacketSizedBlocksAreTakenAgainAndOthersGoToTheCLibrary) {
  PacketBlocks blocks;
  void* segment = blocks.allocate(1432);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(segment) % 16, 0u);
  std::memset(segment, 0xab, PacketBlocks::kBlockBytes);  // the whole block is the caller's
  blocks.release(segment);
  EXPECT_EQ(blocks.kept(), 1u);
  // Any packet-sized request takes the listed block, whatever its size.
  for (std::size_t size : {PacketBlocks::kSmallest, std::size_t{1432}, PacketBlocks::kBlockBytes}) {
    void* again = blocks.allocate(size);
    EXPECT_EQ(again, segment) << size;
    blocks.release(again);
  }
  // 255 and 2033 lie just outside the range; none of these may touch the listed block.
  for (std::size_t size : {std::size_t{0}, std::size_t{40}, PacketBlocks::kSmallest - 1, PacketBlocks::kBlockBytes + 1,
                           std::size_t{65536}}) {
    void* other = blocks.allocate(size);
    ASSERT_NE(other, nullptr) << size;
    EXPECT_NE(other, segment) << size;
    std::memset(other, 0xcd, size);
    blocks.release(other);
    EXPECT_EQ(blocks.kept(), 1u) << size;  // freed, not listed
  }
  blocks.release(nullptr);
  // Adding the header would wrap, so this fails before malloc is asked.
  EXPECT_EQ(blocks.allocate(SIZE_MAX), nullptr);
}

TEST(PacketBlocks, KeepsABoundedListAndZeroesWhatItHandsOutZeroed) {
  PacketBlocks blocks;
  std::vector<void*> taken;
  // 266 blocks are out at once; on release the first 256 are listed and the last 10 freed.
  for (std::size_t i = 0; i < PacketBlocks::kKept + 10; ++i) taken.push_back(blocks.allocate(1000));
  for (void* block : taken) {
    std::memset(block, 0xff, 1000);
    blocks.release(block);
  }
  EXPECT_EQ(blocks.kept(), PacketBlocks::kKept);
  // A reused block comes back zeroed when asked so.
  auto* zeroed = static_cast<unsigned char*>(blocks.allocate_zeroed(10, 100));
  ASSERT_NE(zeroed, nullptr);
  // 10 * 100 bytes is a listed size, so one block leaves the full list, still holding 0xff from
  // above.
  EXPECT_EQ(blocks.kept(), PacketBlocks::kKept - 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  blocks.release(zeroed);
  // SIZE_MAX / 2 is more than SIZE_MAX / 3, so the product is refused.
  EXPECT_EQ(blocks.allocate_zeroed(SIZE_MAX / 2, 3), nullptr);
}

}  // namespace
}  // namespace vor::netstack
