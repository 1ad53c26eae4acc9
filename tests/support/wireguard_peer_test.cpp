// Peers of concurrent test processes must never share a namespace or an
// address, and every address must stay inside the ranges set aside for tests.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "tunnel/tunnel.h"
#include "wireguard_peer.h"

namespace vor::tunnel::testing {
namespace {

bool in_range(std::uint32_t address, std::uint32_t network, int prefix) {
  return (address >> (32 - prefix)) == (network >> (32 - prefix));
}

std::string peer_key() { return generate_keypair()->public_key; }

TEST(WireguardPeer, LivePeersOfTwoProcessesHaveTheirOwnNetworksInsideTheTestRanges) {
  const std::string preshared = generate_keypair()->private_key;
  int report[2];
  // Close-on-exec matters: a wireguard-go that inherited a pipe end would hold it open and hide
  // the end of file the other side waits for.
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  // Forked before either process has a peer, so no id lock is inherited.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    close(hold[1]);
    {
      WireguardPeer peer(peer_key(), preshared);
      const std::uint32_t address = peer.ok() ? peer.endpoint_address() : 0;
      (void)!write(report[1], &address, sizeof address);
      char done;
      (void)!read(hold[0], &done, 1);  // alive until the parent has its peers
    }
    // _exit runs no destructors, hence the inner block that tears the peer down first.
    _exit(0);
  }
  // With its own write end closed, the parent's read ends instead of hanging if the child dies
  // early.
  close(report[1]);
  close(hold[0]);
  std::uint32_t child_address = 0;
  ASSERT_EQ(read(report[0], &child_address, sizeof child_address), static_cast<ssize_t>(sizeof child_address));
  ASSERT_NE(child_address, 0u) << "the child's peer did not start";

  std::set<std::uint32_t> endpoints{child_address};
  std::vector<std::unique_ptr<WireguardPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<WireguardPeer>(peer_key(), preshared));
    const WireguardPeer& peer = *peers.back();
    ASSERT_TRUE(peer.ok()) << peer.failure();
    EXPECT_TRUE(endpoints.insert(peer.endpoint_address()).second) << peer.endpoint();
    EXPECT_TRUE(in_range(peer.endpoint_address(), 0xc6120000u, 15)) << peer.endpoint();
    EXPECT_TRUE(in_range(peer.gateway(), 0x64400000u, 10));
    EXPECT_TRUE(in_range(peer.client_address(), 0x64400000u, 10));
  }
  EXPECT_TRUE(in_range(child_address, 0xc6120000u, 15));
  // Closing the last write end lets the child's read return, and its peer goes.
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(report[0]);
}

}  // namespace
}  // namespace vor::tunnel::testing
