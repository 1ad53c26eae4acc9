/*
 * Hands out memory blocks with a header hidden in front, and threads packet-sized ones that are
 * given back onto a singly linked list for the next request. The header's flag, set on allocation,
 * tells release() which blocks fit that list, since no size is passed back.
 */
#include "tunnel/netstack/packet_blocks.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vor::netstack {

PacketBlocks::~PacketBlocks() {
  while (free_ != nullptr) {
    Header* next = free_->next;
    std::free(free_);
    free_ = next;
  }
}

void* PacketBlocks::allocate(std::size_t size) {
  const bool listed_size = size >= kSmallest && size <= kBlockBytes;
  Header* header = nullptr;
  if (listed_size && free_ != nullptr) {
    header = free_;
    free_ = header->next;
    --kept_;
    ASAN_UNPOISON_MEMORY_REGION(header + 1, kBlockBytes);
  } else {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    // A listed size always gets the full payload, so 1432 bytes ask malloc for 16 + 2032 = 2048,
    // and the block can later serve any listed size.
    header = static_cast<Header*>(std::malloc(sizeof(Header) + (listed_size ? kBlockBytes : size)));
    if (header == nullptr) return nullptr;
  }
  header->listed_size = listed_size;
  return header + 1;
}

void* PacketBlocks::allocate_zeroed(std::size_t count, std::size_t size) {
  // Tested by division because the product itself could wrap; a zero size must skip the division.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void PacketBlocks::release(void* block) {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  if (!header->listed_size || kept_ >= kKept) {
    std::free(header);
    return;
  }
  // Poisoned while listed: a use after release is still caught under the
  // address sanitizer.
  ASAN_POISON_MEMORY_REGION(block, kBlockBytes);
  // Only the payload was poisoned, so the header can still carry the link.
  header->next = free_;
  free_ = header;
  ++kept_;
}

PacketBlocks& stack_packet_blocks() {
  // Never destroyed: the stack may give memory back while the process exits.
  static PacketBlocks* blocks = new PacketBlocks;
  return *blocks;
}

}  // namespace vor::netstack
