// Datagrams moved between the worker and a UDP socket many at a time: taken
// with one recvmmsg, and sent with one sendmmsg in which each run of
// datagrams of one size is a single message the kernel cuts apart (UDP
// segmentation offload), so that a run passes the kernel's UDP and IP output
// once instead of once per datagram.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <span>

#include "tunnel/socket_address.h"

namespace vor::tunnel {

// One buffer cut into slots, each the single piece of one message for
// recvmmsg or sendmmsg. Never moved: the messages point into it.
template <std::size_t Slots, std::size_t SlotSize>
struct MessageSlots {
  static constexpr std::size_t kSlots = Slots;
  static constexpr std::size_t kSlotSize = SlotSize;

  MessageSlots() {
    for (std::size_t i = 0; i < Slots; ++i) {
      iov[i] = {storage.data() + i * SlotSize, SlotSize};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  MessageSlots(const MessageSlots&) = delete;
  MessageSlots& operator=(const MessageSlots&) = delete;
  std::span<std::uint8_t> slot(std::size_t i) { return std::span(storage).subspan(i * SlotSize, SlotSize); }

  Bytes storage = Bytes(Slots * SlotSize);
  std::array<iovec, Slots> iov{};
  std::array<mmsghdr, Slots> messages{};
};

// Datagrams taken from a socket with one system call. A slot has room for a
// datagram of a path with jumbo frames; a longer one arrives cut and is
// dropped.
class ReceivedBatch {
 public:
  using Slots = MessageSlots<32, 9216>;

  ReceivedBatch();
  // How many datagrams arrived; none on an error or when nothing waits.
  std::size_t receive(int fd);
  bool cut(std::size_t i) const { return (slots_.messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  ByteView datagram(std::size_t i) { return slots_.slot(i).first(slots_.messages[i].msg_len); }
  SocketAddress& source(std::size_t i);

 private:
  Slots slots_;
  std::array<SocketAddress, Slots::kSlots> sources_{};
};

// Datagrams gathered in one pass, then sent to each destination. A slot holds
// any datagram made from a packet of the stack (its MTU and the transport
// header and tag).
class OutgoingBatch {
 public:
  using Slots = MessageSlots<64, 2048>;

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == Slots::kSlots; }
  std::span<std::uint8_t> next_slot() { return slots_.slot(count_); }
  void commit(std::size_t size) { slots_.iov[count_++].iov_len = size; }
  // Every datagram, in order, to `to` through `fd`. A datagram the socket
  // refuses is dropped, as a lost one would be.
  void send(int fd, const SocketAddress& to);
  void clear() { count_ = 0; }

 private:
  // Fills `runs_` with the messages for the datagrams from `first` on; how many.
  std::size_t make_runs(std::size_t first, const SocketAddress& to);
  void send_from(int fd, const SocketAddress& to, std::size_t first);

  Slots slots_;
  std::size_t count_ = 0;
  // The segment size of a run, as its control message.
  struct SegmentSize {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<mmsghdr, Slots::kSlots> runs_{};
  std::array<SegmentSize, Slots::kSlots> segment_sizes_{};
  // Off for good once a path refused a run: a socket without checksum
  // offload, or a route whose MTU is below the datagrams.
  bool segmenting_ = true;
};

}  // namespace vor::tunnel
