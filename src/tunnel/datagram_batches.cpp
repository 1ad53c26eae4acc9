/*
 * Fills and reads the message headers for batched UDP system calls, which point into the batch's
 * own slots, so payloads are not copied here. On the way out, make_runs groups consecutive
 * datagrams into messages and send_from hands these to the kernel. If the kernel refuses a
 * segmented message, segmentation is turned off and the rest is grouped again, one datagram per
 * message.
 */
#include "tunnel/datagram_batches.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace vor::tunnel {
namespace {

// The kernel takes at most 64 segments in one message, and the run's bytes
// must fit one IP packet's length field with room for the headers.
constexpr std::size_t kMaxRunDatagrams = 64;
constexpr std::size_t kMaxRunBytes = 65000;

}  // namespace

ReceivedBatch::ReceivedBatch() {
  for (std::size_t i = 0; i < Slots::kSlots; ++i) slots_.messages[i].msg_hdr.msg_name = sources_[i].get();
}

std::size_t ReceivedBatch::receive(int fd) {
  // The kernel overwrites both fields on each receive, so the full address capacity must be
  // restored or a later source could be cut short.
  for (mmsghdr& m : slots_.messages) {
    m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    m.msg_hdr.msg_flags = 0;
  }
  const int n = ::recvmmsg(fd, slots_.messages.data(), Slots::kSlots, MSG_DONTWAIT, nullptr);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

SocketAddress& ReceivedBatch::source(std::size_t i) {
  // The address bytes are already in place, but their length is known only from the header, so
  // this is valid until the next receive.
  sources_[i].length = slots_.messages[i].msg_hdr.msg_namelen;
  return sources_[i];
}

// A run is datagrams of one size, the last of which may be shorter (the
// kernel cuts a message into segments of the first's size).
std::size_t OutgoingBatch::make_runs(std::size_t first, const SocketAddress& to) {
  std::size_t runs = 0;
  for (std::size_t start = first; start < count_; ++runs) {
    const std::size_t size = slots_.iov[start].iov_len;
    std::size_t end = start + 1, bytes = size;
    // With 64 datagrams of 1412 bytes, 46 fit in the first run (64952 bytes) and the other 18 form
    // a second.
    while (segmenting_ && end < count_ && end - start < kMaxRunDatagrams && slots_.iov[end].iov_len <= size &&
           bytes + slots_.iov[end].iov_len <= kMaxRunBytes) {
      bytes += slots_.iov[end].iov_len;
      // The shorter datagram has already been counted into the run, which it must end.
      if (slots_.iov[end++].iov_len < size) break;
    }
    msghdr& m = runs_[runs].msg_hdr;
    // Clears what an earlier batch left, above all the control length, by which send_from
    // recognises a segmented run.
    m = msghdr{};
    m.msg_name = const_cast<sockaddr*>(to.get());
    m.msg_namelen = to.length;
    m.msg_iov = &slots_.iov[start];
    m.msg_iovlen = end - start;
    if (end - start > 1) {
      m.msg_control = segment_sizes_[runs].bytes;
      m.msg_controllen = sizeof segment_sizes_[runs].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    start = end;
  }
  return runs;
}

void OutgoingBatch::send(int fd, const SocketAddress& to) { send_from(fd, to, 0); }

void OutgoingBatch::send_from(int fd, const SocketAddress& to, std::size_t first) {
  const std::size_t runs = make_runs(first, to);
  for (std::size_t done = 0; done < runs;) {
    const int sent = ::sendmmsg(fd, runs_.data() + done, static_cast<unsigned>(runs - done), MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    // The pointer difference gives the index of the refused run's first datagram, so nothing
    // already sent goes out twice. The call can't recurse again, because single-datagram messages
    // carry no control data.
    if (runs_[done].msg_hdr.msg_controllen != 0 && (errno == EIO || errno == EINVAL)) {
      segmenting_ = false;
      return send_from(fd, to, static_cast<std::size_t>(runs_[done].msg_hdr.msg_iov - slots_.iov.data()));
    }
    ++done;
  }
}

}  // namespace vor::tunnel
