// GCC 12 reports a false -Wrestrict inside std::string at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "tunnel/tunnel.h"

namespace vor::tunnel {
namespace {

// Baseline that start_tunnel accepts, so a test can spoil one field and know what caused the
// refusal. The two keys come from separate pairs and the server's private half is dropped, so no
// peer can complete a handshake with it.
TunnelConfig good_config() {
  TunnelConfig c;
  c.endpoints = {"127.0.0.1:9"};
  c.server_key = generate_keypair().value().public_key;
  c.private_key = generate_keypair().value().private_key;
  c.preshared_key = encode_base64(Bytes(32, 3));
  c.address = *Ipv4Address::parse("100.100.0.2");
  c.gateway = *Ipv4Address::parse("100.100.0.1");
  return c;
}

TEST(GenerateKeypair, PublicKeyIsTheX25519OfTheRawPrivateKey) {
  auto pair = generate_keypair();
  ASSERT_TRUE(pair);
  // 32 bytes encode to 4 * ceil(32 / 3) = 44 characters, the last one a '='.
  EXPECT_EQ(pair->private_key.size(), 44u);
  auto raw = decode_base64(pair->private_key).value();
  EXPECT_EQ(encode_base64(crypto::x25519_public(raw).value()), pair->public_key);
}

TEST(StartTunnel, RefusesBadConfigurationsWithTheirErrors) {
  struct Case {
    const char* name;
    void (*change)(TunnelConfig&);
    std::string error;
  };
  // Each case but the last spoils a single field. The endpoint case lists two bad entries to pin
  // that the error of the last one is reported.
  const Case cases[] = {
      {"no endpoint", [](TunnelConfig& c) { c.endpoints.clear(); }, "no server endpoint"},
      {"last endpoint's error", [](TunnelConfig& c) { c.endpoints = {"nonsense", "also-nonsense"}; },
       "resolve also-nonsense: invalid socket address syntax"},
      {"private key unpadded", [](TunnelConfig& c) { c.private_key.pop_back(); },
       "private key: not base64: Invalid padding"},
      {"server key of 33 bytes", [](TunnelConfig& c) { c.server_key = encode_base64(Bytes(33, 1)); },
       "server key: not 32 bytes"},
      {"empty preshared key", [](TunnelConfig& c) { c.preshared_key = " \n"; }, "preshared key: not 32 bytes"},
      {"private key is checked first",
       [](TunnelConfig& c) {
         // Both keys are bad here, so the expected text pins the order of the checks.
         c.private_key = "x";
         c.server_key = "y";
       },
       "private key: not base64: Invalid input length."},
  };
  for (const Case& c : cases) {
    // A fresh configuration for each case keeps one change from leaking into the next.
    TunnelConfig config = good_config();
    c.change(config);
    auto tunnel = start_tunnel(config);
    ASSERT_FALSE(tunnel) << c.name;
    EXPECT_EQ(tunnel.error().to_string(), c.error) << c.name;
  }
}

TEST(StartTunnel, ForwardsAndEndpointsOfARunningTunnel) {
  TunnelConfig config = good_config();
  // An endpoint that does not resolve is skipped as long as another one opens; endpoints() then
  // lists just the opened one.
  config.endpoints = {"nonsense", "127.0.0.1:9"};
  config.private_key.insert(0, " ");  // white space around a key is fine
  config.private_key.push_back('\n');
  // A repeated port is not merged: it gets two listeners, and the lookup by port returns the
  // first.
  config.tcp_ports = {443, 443};
  config.udp_ports = {3478};
  auto tunnel = start_tunnel(config);
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  EXPECT_EQ((*tunnel)->endpoints(), std::vector<std::string>{"127.0.0.1:9"});
  EXPECT_EQ((*tunnel)->tcp_forwards().size(), 2u);
  EXPECT_EQ((*tunnel)->tcp_forward_addr(443), (*tunnel)->tcp_forwards()[0].addr);
  EXPECT_EQ((*tunnel)->tcp_forward_addr(80), std::nullopt);
  auto udp = (*tunnel)->udp_forward_addrs(3478);
  ASSERT_FALSE(udp.empty());
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(udp[0].to_string().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE((*tunnel)->udp_forward_addrs(53).empty());
  EXPECT_EQ((*tunnel)->active_endpoint(), std::nullopt);
  EXPECT_FALSE((*tunnel)->wait_for_handshake(0, 0));
  // Copied out now, because the handle that answers the lookup is destroyed by the reset below.
  const SocketAddress listener = *(*tunnel)->tcp_forward_addr(443);
  tunnel->reset();  // joins the worker; the listener is gone
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_NE(::connect(fd.get(), listener.get(), listener.length), 0);
}

// Without room for the tunnel's interface nothing could ever be forwarded: the
// start says so instead of a tunnel that never sends anything.
TEST(StartTunnel, AStackWithoutRoomFailsTheStart) {
  // Holding the interfaces keeps their places in the stack taken; the loop runs until creation
  // fails, so the test needs no knowledge of the limit.
  std::vector<std::unique_ptr<netstack::Interface>> others;
  for (;;) {
    auto next = netstack::Interface::create(*Ipv4Address::parse("100.100.0.9"), *Ipv4Address::parse("100.100.0.1"));
    if (!next) break;
    others.push_back(std::move(*next));
  }
  auto refused = start_tunnel(good_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the TCP/IP stack has no room for another interface");
  // Giving back one place must be enough for the same configuration to start, which shows that the
  // lack of room caused the refusal.
  others.pop_back();
  EXPECT_TRUE(start_tunnel(good_config()));
}

}  // namespace
}  // namespace vor::tunnel
