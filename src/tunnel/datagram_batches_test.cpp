/*
 * Runs both batch classes against real UDP sockets on the loopback interface. The sending test
 * compares what arrives, datagram by datagram, with what was put in, so it sees where the kernel
 * cut each run. The receiving test sends plain datagrams and checks sizes, truncation marks and
 * source addresses around the slot size.
 */
#include "tunnel/datagram_batches.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

namespace vor::tunnel {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001u;

// Port 0 lets the kernel choose a free port, which getsockname then writes into `address` for the
// peer to use.
Fd bound_udp_socket(SocketAddress& address) {
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress any = SocketAddress::ipv4(kLoopback, 0);
  ::bind(socket.get(), any.get(), any.length);
  // Asks for 4 MiB, so that a whole batch can queue before the test starts to read.
  const int bytes = 4 << 20;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  address.length = sizeof address.storage;
  ::getsockname(socket.get(), address.get(), &address.length);
  return socket;
}

// Every datagram waiting on `socket`, whole.
std::vector<Bytes> received(int socket) {
  std::vector<Bytes> datagrams;
  pollfd p{socket, POLLIN, 0};
  // Stops after 200 ms of silence, so a lost datagram gives a shorter list instead of a hang.
  while (::poll(&p, 1, 200) > 0) {
    // Twice the size of an outgoing slot, so a datagram from the batch can't be cut here.
    Bytes buffer(4096);
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0) break;
    buffer.resize(static_cast<std::size_t>(n));
    datagrams.push_back(std::move(buffer));
  }
  return datagrams;
}

// Datagrams of these sizes, each filled with its own number.
std::vector<Bytes> datagrams_of(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> datagrams;
  // The fill byte tells datagrams of equal size apart, so a swapped pair fails the comparison.
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  return datagrams;
}

std::vector<std::size_t> repeated(std::size_t size, std::size_t times) { return std::vector<std::size_t>(times, size); }

std::vector<std::size_t> joined(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct BatchCase {
  const char* name;
  std::vector<std::size_t> sizes;
};

// Runs are cut where a datagram is longer than the run's first, after a
// shorter one, at the kernel's 64 segments and at an IP packet's length; each
// datagram must arrive alone, whole and in order, also on a socket that can't
// segment (without UDP checksums), which sends datagram by datagram.
TEST(OutgoingBatch, EveryDatagramArrivesWholeAndInOrder) {
  // The mixed case of 15 datagrams becomes five runs: five of 1412 with the 100, three of 1412
  // with a 48, the two other 48s, a lone 1412 because 2000 is longer, and 2000 with the last 1412.
  const std::vector<BatchCase> cases = {
      {"one", {1412}},
      {"a full batch of full datagrams", repeated(1412, 64)},
      {"a full batch of small ones", repeated(48, 64)},
      {"shorter and longer ones between runs",
       joined({repeated(1412, 5), {100}, repeated(1412, 3), {48, 48, 48, 1412, 2000, 1412}})},
      {"a run ended by a shorter one, then equal ones", joined({repeated(800, 3), {700}, repeated(700, 4)})},
  };
  for (const bool checksums : {true, false}) {
    for (const BatchCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (checksums ? "" : ", no checksums"));
      SocketAddress to;
      Fd server = bound_udp_socket(to);
      Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // The value 1 turns transmit checksums off, which drives the batch through its retry without
      // segmentation.
      const int off = checksums ? 0 : 1;
      ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_NO_CHECK, &off, sizeof off), 0);
      const std::vector<Bytes> sent = datagrams_of(c.sizes);
      // A new batch for each case, since one that has given up segmentation never tries it again
      // and would hide the grouping from later cases.
      OutgoingBatch batch;
      for (const Bytes& d : sent) {
        ASSERT_FALSE(batch.full());
        std::copy(d.begin(), d.end(), batch.next_slot().begin());
        batch.commit(d.size());
      }
      batch.send(client.get(), to);
      batch.clear();
      EXPECT_EQ(received(server.get()), sent);
      EXPECT_TRUE(batch.empty());
    }
  }
}

TEST(ReceivedBatch, TakesWaitingDatagramsWithTheirSourceAndMarksCutOnes) {
  SocketAddress to;
  Fd server = bound_udp_socket(to);
  SocketAddress from;
  Fd client = bound_udp_socket(from);
  // The third datagram is one byte too long for a slot and must be marked; the fourth fills a slot
  // exactly and must not be.
  const std::vector<Bytes> sent = datagrams_of({1, 1412, ReceivedBatch::Slots::kSlotSize + 1, 9216});
  for (const Bytes& d : sent) ASSERT_EQ(::sendto(client.get(), d.data(), d.size(), 0, to.get(), to.length), static_cast<ssize_t>(d.size()));
  ReceivedBatch batch;
  // The receive does not wait, so all the sends have to come before it.
  ASSERT_EQ(batch.receive(server.get()), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch.cut(i), i == 2);
    if (!batch.cut(i)) {
      EXPECT_EQ(Bytes(batch.datagram(i).begin(), batch.datagram(i).end()), sent[i]);
    }
    EXPECT_EQ(batch.source(i), from);
  }
  EXPECT_EQ(batch.receive(server.get()), 0u);  // nothing more waits
}

}  // namespace
}  // namespace vor::tunnel
