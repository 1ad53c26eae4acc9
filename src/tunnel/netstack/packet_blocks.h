// The memory of the process's TCP/IP stack. On a fast stream it takes and
// gives back a block of about a packet for every segment it sends, hundreds
// of thousands of times a second, and the C library's allocator keeps no
// per-thread cache for blocks that large: it was 4 % of the tunnel worker's
// time. Blocks of up to a packet are taken again from a list of the ones
// given back; smaller ones (which the C library serves from its cache) and
// larger ones come from the C library.
#pragma once

#include <cstddef>

namespace vor::netstack {

class PacketBlocks {
 public:
  // What a listed block holds: a packet of the tunnel's MTU with the stack's
  // headers and bookkeeping.
  static constexpr std::size_t kBlockBytes = 2032;
  // Smaller requests go to the C library.
  static constexpr std::size_t kSmallest = 256;
  // Blocks kept for reuse at most; those given back beyond it are freed.
  static constexpr std::size_t kKept = 256;

  PacketBlocks() = default;
  PacketBlocks(const PacketBlocks&) = delete;
  PacketBlocks& operator=(const PacketBlocks&) = delete;
  ~PacketBlocks();

  // Null when the system has no memory.
  void* allocate(std::size_t size);
  // `count` elements of `size` bytes, all zero; null also when the product
  // overflows.
  void* allocate_zeroed(std::size_t count, std::size_t size);
  // `block` came from allocate() of this list, or is null.
  void release(void* block);
  std::size_t kept() const { return kept_; }

 private:
  struct alignas(16) Header {
    Header* next;
    bool listed_size;
  };
  Header* free_ = nullptr;
  std::size_t kept_ = 0;
};

// The stack's one list; used, like all of the stack, under its one lock.
PacketBlocks& stack_packet_blocks();

}  // namespace vor::netstack
