// The call relay as the web view's WebRTC stack reaches it: the ICE servers
// the client hands out point at the tunnel's local UDP forwards of the relay
// port, and a real coturn inside the server's namespace answers there, so
// every datagram below crosses the WireGuard tunnel.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/calls/calls.h"
#include "core/connection/connection.h"
#include "tunnel_test_server.h"
#include "turn_relay.h"

namespace vor::testing {
namespace {

using tunnel::Fd;
using tunnel::SocketAddress;

// "turn:127.0.0.1:40001?transport=udp" -> 127.0.0.1:40001
SocketAddress relay_forward_of(const std::string& url) {
  const std::string prefix = "turn:", suffix = "?transport=udp";
  if (!url.starts_with(prefix) || !url.ends_with(suffix)) throw std::runtime_error("not a UDP relay URL: " + url);
  const std::string host_port = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  const auto colon = host_port.rfind(':');
  in_addr address{};
  // The missing colon is tested first, so substr never cuts at npos. inet_pton takes dotted IPv4
  // only and returns 1 on success, so a host name ends in the throw as well.
  if (colon == std::string::npos || inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address) != 1)
    throw std::runtime_error("no IPv4 address in " + url);
  // inet_pton stores network byte order, while the address is passed on in host order; a port that
  // doesn't start with a number makes stoi throw.
  return SocketAddress::ipv4(ntohl(address.s_addr), static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
}

// The socket is left unbound, so the system picks its local port at the first send. TURN ties an
// allocation to the client's address and port, which is why each attempt in the tests takes a new
// socket.
Fd udp_socket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("no UDP socket");
  return fd;
}

stun::Message allocate_request() {
  auto request = stun::Message::request(stun::kAllocate);
  // The attribute's value is four bytes: the protocol number, then three reserved ones that stay
  // zero.
  const std::uint8_t udp[4] = {stun::kTransportUdp, 0, 0, 0};
  request.add(stun::kRequestedTransport, udp);
  return request;
}

// The long-term credential exchange of one client socket with the relay.
struct Credentials {
  std::string user, realm, nonce;
  Bytes key;

  // USERNAME, REALM and NONCE; MESSAGE-INTEGRITY comes with encoding.
  stun::Message& sign(stun::Message& request) const {
    // Changes the request in place and returns it. It has to run before encoding, because the
    // integrity code covers the attributes that precede it.
    return request.add_text(stun::kUsername, user).add_text(stun::kRealm, realm).add_text(stun::kNonce, nonce);
  }
};

struct Allocation {
  Credentials credentials;
  stun::Answer challenge;  // the 401 to the first Allocate
  stun::Answer answer;     // to the authenticated Allocate
};

// Runs the exchange in two rounds, since realm and nonce are known only from the relay's reply to
// an unsigned request. It throws just when no answer arrives; a refusal is returned like a
// success, so callers must check the kind of the answer themselves.
Allocation allocate(int fd, const SocketAddress& relay, const std::string& user, const std::string& password) {
  Allocation allocation;
  auto challenge = stun::transact(fd, relay, allocate_request());
  if (!challenge) throw std::runtime_error("no answer to the first Allocate at " + relay.to_string());
  allocation.challenge = std::move(*challenge);
  const auto& message = allocation.challenge.message;
  // The key mixes user, realm and password, so a wrong password still gives a well-formed request
  // whose integrity code doesn't match.
  allocation.credentials = Credentials{user, message.text(stun::kRealm), message.text(stun::kNonce),
                                       stun::long_term_key(user, message.text(stun::kRealm), password)};
  auto request = allocate_request();
  allocation.credentials.sign(request);
  auto answer = stun::transact(fd, relay, request, ByteView(allocation.credentials.key));
  if (!answer) throw std::runtime_error("no answer to the authenticated Allocate at " + relay.to_string());
  allocation.answer = std::move(*answer);
  return allocation;
}

class CallRelay : public ::testing::Test {
 protected:
  // One world, connection and relay for the suite; a failure to make them
  // fails every test with its reason.
  static void SetUpTestSuite() {
    try {
      start();
    } catch (const std::exception& e) {
      // The statics that start() had not reached yet stay empty, so the reason is kept for SetUp,
      // whose fatal assertion stops a test before its body would use them.
      setup_failure_ = e.what();
    }
  }

  void SetUp() override { ASSERT_TRUE(setup_failure_.empty()) << setup_failure_; }

  static void start() {
    world_ = std::make_unique<TunnelTestServer>();
    const TestProfile caller = world_->write_profile(password_user("caller", 0));
    connection_ = vor::testing::connect(caller);
    // The sign-in comes before the ICE servers are requested over the same connection.
    sign_in_with_password(world_->server(), *connection_, caller.user_id);

    TurnRelayOptions options;
    // The relay announces this realm in its challenge, where the allocation test expects to read
    // it back.
    options.realm = world_->server().rp_id();
    relay_ = std::make_unique<TurnRelay>(world_->peer(), options);

    std::vector<std::string> forwards;
    for (const auto& forward : connection_->call_relay_forwards()) forwards.push_back(forward.to_string());
    auto ice = core::call_ice_servers(*connection_, forwards);
    if (!ice) throw std::runtime_error("ICE servers: " + ice.error().to_string());
    ice_ = *ice;
  }

  static void TearDownTestSuite() {
    // Goes in reverse order of creation, because the relay and the connection both depend on the
    // world. Resetting an empty pointer does nothing, so this also works after a start() that
    // stopped halfway.
    relay_.reset();
    connection_.reset();
    world_.reset();
  }

  static const tunnel::testing::WireguardPeer& peer() { return world_->peer(); }
  static SocketAddress first_forward() { return relay_forward_of(ice_.urls.at(0)); }
  static Allocation allocate_with_server_credentials(int fd, const SocketAddress& at) {
    return allocate(fd, at, ice_.username, ice_.credential);
  }

  static inline std::unique_ptr<TunnelTestServer> world_;
  static inline std::shared_ptr<core::Connection> connection_;
  static inline std::unique_ptr<TurnRelay> relay_;
  static inline IceServer ice_;
  static inline std::string setup_failure_;
};

TEST_F(CallRelay, IceServersNameEachRelayForwardWithTheServersCredentials) {
  const auto forwards = connection_->call_relay_forwards();
  ASSERT_FALSE(forwards.empty());
  // Has to be fatal: the loop below indexes the URLs by the forwards' count, and pairs them in
  // order.
  ASSERT_EQ(ice_.urls.size(), forwards.size());
  for (std::size_t i = 0; i < forwards.size(); ++i) EXPECT_EQ(relay_forward_of(ice_.urls[i]), forwards[i]);
  EXPECT_EQ(ice_.username, "relay-user");
  EXPECT_EQ(ice_.credential, "relay-secret");
}

// Through every forward: the challenge, then an allocation on the relay's
// tunnel address that saw us as the tunnel's client address.
TEST_F(CallRelay, AllocatesThroughTheTunnelWithTheServersCredentials) {
  for (const auto& url : ice_.urls) {
    SCOPED_TRACE(url);
    Fd client = udp_socket();
    const Allocation allocation = allocate_with_server_credentials(client.get(), relay_forward_of(url));

    const auto& challenge = allocation.challenge.message;
    EXPECT_EQ(challenge.kind, stun::MessageClass::Error);
    EXPECT_EQ(challenge.error_code(), 401);
    EXPECT_EQ(challenge.text(stun::kRealm), "vor.test");
    EXPECT_FALSE(challenge.text(stun::kNonce).empty());

    const auto& answer = allocation.answer.message;
    ASSERT_EQ(answer.kind, stun::MessageClass::Success) << "error " << answer.error_code().value_or(0);
    EXPECT_EQ(answer.method, stun::kAllocate);
    EXPECT_TRUE(stun::integrity_valid(allocation.answer.datagram, allocation.credentials.key));
    // The same datagram must fail under a key made from another password, otherwise a check that
    // accepts everything would pass the line above.
    EXPECT_FALSE(stun::integrity_valid(allocation.answer.datagram, stun::long_term_key("relay-user", "vor.test", "x")));

    const auto relayed = answer.address(stun::kXorRelayedAddress);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->address, peer().gateway());
    EXPECT_GE(relayed->port, relay_->options().min_relay_port);
    EXPECT_LE(relayed->port, relay_->options().max_relay_port);
    const auto mapped = answer.address(stun::kXorMappedAddress);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->address, peer().client_address());
    ASSERT_NE(answer.find(stun::kLifetime), nullptr);
  }
}

TEST_F(CallRelay, RefusesAnAllocationWithWrongCredentials) {
  struct Case {
    const char* name;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"wrong password", "relay-user", "not-the-secret"},
      {"unknown user", "someone-else", "relay-secret"},
      {"empty password", "relay-user", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd client = udp_socket();
    // Only the credentials are wrong here, so the relay does answer, and its refusal comes back as
    // a value rather than an exception.
    const Allocation allocation = allocate(client.get(), first_forward(), c.user, c.password);
    const auto& answer = allocation.answer.message;
    EXPECT_EQ(answer.kind, stun::MessageClass::Error);
    // An answer without an error code counts as 0 and fails the next check.
    const int code = answer.error_code().value_or(0);
    EXPECT_TRUE(code == 401 || code == 441) << "error " << code;
    EXPECT_EQ(answer.find(stun::kXorRelayedAddress), nullptr);
  }
}

// A datagram sent through the allocation reaches a peer inside the server's
// namespace from the relayed address, and the peer's answer comes back as a
// Data indication.
TEST_F(CallRelay, RelaysDatagramsBetweenTheClientAndAPeer) {
  Fd client = udp_socket();
  const SocketAddress relay = first_forward();
  const Allocation allocation = allocate_with_server_credentials(client.get(), relay);
  ASSERT_EQ(allocation.answer.message.kind, stun::MessageClass::Success);
  const auto relayed = *allocation.answer.message.address(stun::kXorRelayedAddress);

  Fd far_end = peer().socket_inside(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(far_end);
  // Port 0 lets the system choose a free one, so the real port is read back below before the relay
  // is told about it.
  const SocketAddress far_bind = SocketAddress::ipv4(peer().endpoint_address(), 0);
  ASSERT_EQ(::bind(far_end.get(), far_bind.get(), far_bind.length), 0);
  auto far_address = tunnel::local_address(far_end.get());
  ASSERT_TRUE(far_address);
  const stun::Ipv4Endpoint far{*far_address->ipv4_address(), far_address->port()};

  // A TURN relay drops traffic to and from a peer address without a permission, so this must be
  // granted before the first datagram is sent.
  auto permission = stun::Message::request(stun::kCreatePermission);
  permission.add_address(stun::kXorPeerAddress, far);
  allocation.credentials.sign(permission);
  // Uses the socket that made the allocation, since the relay would not find it from another
  // client port.
  auto granted = stun::transact(client.get(), relay, permission, ByteView(allocation.credentials.key));
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->message.kind, stun::MessageClass::Success) << "error " << granted->message.error_code().value_or(0);

  // An indication gets no answer and is not authenticated, so it is neither signed nor sent
  // through transact. Its arrival at the far end is the only proof that it was relayed.
  auto send = stun::Message::request(stun::kSend, stun::MessageClass::Indication);
  send.add_address(stun::kXorPeerAddress, far).add_text(stun::kDataAttribute, "audio frame");
  const Bytes datagram = stun::encode(send);
  ASSERT_GT(::sendto(client.get(), datagram.data(), datagram.size(), 0, relay.get(), relay.length), 0);

  char buffer[256];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  pollfd at_far{far_end.get(), POLLIN, 0};
  // Waits at most 3000 ms, so a lost datagram fails the test instead of blocking it in recvfrom.
  ASSERT_EQ(::poll(&at_far, 1, 3000), 1) << "the peer got nothing";
  const ssize_t got = ::recvfrom(far_end.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "audio frame");
  EXPECT_EQ((stun::Ipv4Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}), relayed);

  const std::string reply = "its answer";
  // The reply goes to the address the datagram came from, which is the relayed one, so it takes
  // the way back through the allocation.
  ASSERT_GT(::sendto(far_end.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length), 0);
  pollfd at_client{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&at_client, 1, 3000), 1) << "no Data indication";
  Bytes indication(2048);
  const ssize_t n = ::recv(client.get(), indication.data(), indication.size(), 0);
  ASSERT_GT(n, 0);
  // Cuts the buffer to the received length, so that decoding sees the datagram alone without the
  // unused zero bytes behind it.
  indication.resize(static_cast<std::size_t>(n));
  const auto data = stun::decode(indication);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->method, stun::kData);
  EXPECT_EQ(data->kind, stun::MessageClass::Indication);
  // The relay names the original sender in this attribute, as the datagram itself arrives from the
  // relay.
  EXPECT_EQ(data->address(stun::kXorPeerAddress), far);
  EXPECT_EQ(data->text(stun::kDataAttribute), reply);
}

}  // namespace
}  // namespace vor::testing
