// A real TURN relay (coturn's turnserver) inside a WireguardPeer's network
// namespace, on the peer's tunnel address, and the little STUN/TURN a test
// needs to speak to it as a WebRTC stack would. The product never speaks
// TURN itself: the web view does, through the tunnel's UDP forward.
//
//   vor::testing::TurnRelay relay(world.peer());   // throws when it can't start
//   auto request = stun::Message::request(stun::kAllocate);
//   auto answer = stun::transact(socket, relay_forward, request);
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tunnel/socket_address.h"
#include "wireguard_peer.h"

namespace vor::testing {

namespace stun {

// Methods (RFC 8489 / RFC 8656); a class is added by the helpers below.
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;

enum class MessageClass : std::uint16_t { Request = 0x000, Indication = 0x010, Success = 0x100, Error = 0x110 };

// Attribute types.
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kLifetime = 0x000d;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kDataAttribute = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;

inline constexpr std::uint8_t kTransportUdp = 17;

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
};

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

struct Message {
  std::uint16_t method = 0;
  MessageClass kind = MessageClass::Request;
  std::array<std::uint8_t, 12> transaction{};
  std::vector<Attribute> attributes;

  // A new request or indication with a random transaction id.
  static Message request(std::uint16_t method, MessageClass kind = MessageClass::Request);

  Message& add(std::uint16_t type, ByteView value);
  Message& add_text(std::uint16_t type, std::string_view value);
  Message& add_address(std::uint16_t type, Ipv4Endpoint endpoint);  // XOR-*-ADDRESS

  const Attribute* find(std::uint16_t type) const;
  std::string text(std::uint16_t type) const;                     // empty when absent
  std::optional<Ipv4Endpoint> address(std::uint16_t type) const;  // a XOR-*-ADDRESS of IPv4
  std::optional<int> error_code() const;                          // 401, 441, ...
};

// The long-term credential key: MD5("user:realm:password").
Bytes long_term_key(std::string_view user, std::string_view realm, std::string_view password);

// The datagram, with a MESSAGE-INTEGRITY (HMAC-SHA1 under `key`) last when a
// key is given.
Bytes encode(const Message& message, std::optional<ByteView> key = std::nullopt);
// None for anything that isn't a well-formed STUN message.
std::optional<Message> decode(ByteView datagram);
// True when the datagram carries a MESSAGE-INTEGRITY that is right for `key`.
bool integrity_valid(ByteView datagram, ByteView key);

struct Answer {
  Message message;
  Bytes datagram;  // as received, for the integrity check
};

// Sends the request from `fd` to `to` and waits for the answer with the same
// transaction id, sending again after each half second without one; none
// when nothing came within `limit`.
std::optional<Answer> transact(int fd, const tunnel::SocketAddress& to, const Message& request,
                               std::optional<ByteView> key = std::nullopt,
                               std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace stun

struct TurnRelayOptions {
  std::string realm = "vor.test";
  std::string user = "relay-user";
  std::string password = "relay-secret";
  std::uint16_t port = 3478;
  // The relayed transport addresses come from this small range.
  std::uint16_t min_relay_port = 49160;
  std::uint16_t max_relay_port = 49199;
};

class TurnRelay {
 public:
  // Starts turnserver in the peer's namespace on its tunnel address, with
  // the long-term credential mechanism and the one user, and waits until it
  // answers a Binding request there. Throws with the end of the relay's
  // log when it can't.
  explicit TurnRelay(const tunnel::testing::WireguardPeer& peer, TurnRelayOptions options = {});
  ~TurnRelay();
  TurnRelay(const TurnRelay&) = delete;
  TurnRelay& operator=(const TurnRelay&) = delete;

  const TurnRelayOptions& options() const { return options_; }
  // Where it listens (and relays from), inside the namespace.
  tunnel::SocketAddress address() const;

 private:
  void wait_until_ready(const tunnel::testing::WireguardPeer& peer);
  void stop();

  TurnRelayOptions options_;
  std::uint32_t listen_address_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace vor::testing
