/*
 * Speaks enough STUN to send requests and check answers, and runs a TURN server process inside a
 * WireguardPeer's namespace. A Message is filled with attributes, encode turns it into a datagram,
 * and transact sends that and waits for a decoded answer with the same transaction id. TurnRelay
 * uses this path itself: its constructor starts the process and returns once a Binding request has
 * been answered. Its log and other files share one temporary folder, which stop() removes after
 * ending the process.
 */
#include "turn_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/byte_order.h"
#include "base/random.h"
#include "tunnel/netstack/netstack.h"

namespace vor::testing {
namespace stun {
namespace {

// Besides marking a datagram as STUN, this value is the mask that add_address and address() XOR
// with.
constexpr std::uint32_t kMagicCookie = 0x2112a442;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1
constexpr std::uint8_t kFamilyIpv4 = 0x01;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(ByteView in, std::size_t at) { return load_be16(in.data() + at); }
std::uint32_t get32(ByteView in, std::size_t at) { return load_be32(in.data() + at); }
// The length field counts the bytes after the 20-byte header. The header must already be in `out`.
void set_length(Bytes& out, std::size_t body) {
  out[2] = static_cast<std::uint8_t>(body >> 8);
  out[3] = static_cast<std::uint8_t>(body);
}

// The message type interleaves the class bits (C1 at bit 8, C0 at bit 4)
// with the method's twelve bits.
std::uint16_t message_type(std::uint16_t method, MessageClass kind) {
  const auto m = static_cast<std::uint16_t>(method & 0x0fff);
  // Method 0x092 splits into 0x002, 0x010 << 1 = 0x020 and 0x080 << 2 = 0x200, which gives 0x222
  // before the class bits. decode shifts the same groups back.
  return static_cast<std::uint16_t>((m & 0x000f) | (m & 0x0070) << 1 | (m & 0x0f80) << 2 |
                                    static_cast<std::uint16_t>(kind));
}

Bytes hmac_sha1(ByteView key, ByteView data) {
  // HMAC needs room for the largest digest. The buffer is then cut to the 20 bytes SHA-1 gives.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  out.resize(length);
  return out;
}

// The length field holds the size without padding: a 5-byte value is written with length 5 and
// takes 4 + 5 + 3 = 12 bytes. Padding by the size of `out` works because the header is itself a
// multiple of four.
void append_attribute(Bytes& out, std::uint16_t type, ByteView value) {
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

Message Message::request(std::uint16_t method, MessageClass kind) {
  Message message;
  message.method = method;
  message.kind = kind;
  // transact recognises an answer by this id alone, so a request without a random one is refused.
  if (!fill_random(message.transaction)) throw std::runtime_error("stun: no random transaction id");
  return message;
}

// Copies the value, so the caller's buffer may go. A repeated type is kept as a further attribute,
// and find() gives the first.
Message& Message::add(std::uint16_t type, ByteView value) {
  attributes.push_back(Attribute{type, Bytes(value.begin(), value.end())});
  return *this;
}

Message& Message::add_text(std::uint16_t type, std::string_view value) { return add(type, as_bytes(value)); }

Message& Message::add_address(std::uint16_t type, Ipv4Endpoint endpoint) {
  Bytes value{0, kFamilyIpv4};
  put16(value, static_cast<std::uint16_t>(endpoint.port ^ (kMagicCookie >> 16)));
  put32(value, endpoint.address ^ kMagicCookie);
  return add(type, value);
}

// The pointer goes into `attributes`, so a later add() can make it invalid.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& attribute : attributes)
    if (attribute.type == type) return &attribute;
  return nullptr;
}

// A missing attribute and an empty one both give an empty string; find() tells them apart.
std::string Message::text(std::uint16_t type) const {
  const Attribute* attribute = find(type);
  return attribute ? to_text(attribute->value) : std::string();
}

std::optional<Ipv4Endpoint> Message::address(std::uint16_t type) const {
  const Attribute* attribute = find(type);
  // Eight bytes are a zero, the family, two of port and four of address. An IPv6 address is longer
  // and gives nothing.
  if (!attribute || attribute->value.size() != 8 || attribute->value[1] != kFamilyIpv4) return std::nullopt;
  return Ipv4Endpoint{get32(attribute->value, 4) ^ kMagicCookie,
                      static_cast<std::uint16_t>(get16(attribute->value, 2) ^ (kMagicCookie >> 16))};
}

std::optional<int> Message::error_code() const {
  const Attribute* attribute = find(kErrorCode);
  if (!attribute || attribute->value.size() < 4) return std::nullopt;
  // The hundreds digit and the rest are separate bytes: 4 and 1 make 401. A reason text may follow
  // and is not read.
  return (attribute->value[2] & 0x07) * 100 + attribute->value[3];
}

// The key for message integrity under long-term credentials: the MD5 of "user:realm:password", 16
// bytes. The realm has to be the one the server uses, or the HMACs differ.
Bytes long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  const std::string text = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_md5(), nullptr);
  out.resize(length);
  return out;
}

Bytes encode(const Message& message, std::optional<ByteView> key) {
  Bytes out;
  put16(out, message_type(message.method, message.kind));
  // A placeholder, filled in once the attributes are written.
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), message.transaction.begin(), message.transaction.end());
  for (const auto& attribute : message.attributes) append_attribute(out, attribute.type, attribute.value);
  if (key) {
    // The HMAC covers everything before it, with a length that already
    // counts the integrity attribute.
    set_length(out, out.size() - kHeaderSize + 4 + kIntegritySize);
    // The HMAC is computed before append_attribute changes `out`, so it does not cover its own
    // attribute.
    append_attribute(out, kMessageIntegrity, hmac_sha1(*key, out));
  }
  // With 8 bytes of attributes and a key this writes 8 + 4 + 20 = 32, the length the HMAC was made
  // with. Without a key it writes 8.
  set_length(out, out.size() - kHeaderSize);
  return out;
}

std::optional<Message> decode(ByteView datagram) {
  // STUN messages have the top two bits clear, which separates them from TURN channel data on the
  // same socket.
  if (datagram.size() < kHeaderSize || (datagram[0] & 0xc0) != 0 || get32(datagram, 4) != kMagicCookie) return std::nullopt;
  const std::size_t length = get16(datagram, 2);
  // The datagram must be exactly one message: bytes missing or left over both refuse it.
  if (length % 4 != 0 || kHeaderSize + length != datagram.size()) return std::nullopt;
  const std::uint16_t type = get16(datagram, 0);
  Message message;
  message.kind = static_cast<MessageClass>(type & 0x0110);
  message.method = static_cast<std::uint16_t>((type & 0x000f) | (type & 0x00e0) >> 1 | (type & 0x3e00) >> 2);
  std::copy(datagram.begin() + 8, datagram.begin() + kHeaderSize, message.transaction.begin());
  std::size_t at = kHeaderSize;
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) return std::nullopt;
    const std::uint16_t attribute_type = get16(datagram, at);
    const std::size_t size = get16(datagram, at + 2);
    const std::size_t padded = (size + 3) / 4 * 4;
    // Compared with the padded size before the value is read, so neither the value nor the step to
    // the next attribute can pass the end. A size of 5 needs 8 bytes here.
    if (datagram.size() - at - 4 < padded) return std::nullopt;
    message.add(attribute_type, datagram.subspan(at + 4, size));
    at += 4 + padded;
  }
  return message;
}

bool integrity_valid(ByteView datagram, ByteView key) {
  // The walk below has no bounds checks of its own. It relies on decode having accepted the same
  // bytes.
  if (!decode(datagram)) return false;
  std::size_t at = kHeaderSize;
  while (at < datagram.size()) {
    const std::uint16_t type = get16(datagram, at);
    const std::size_t size = get16(datagram, at + 2);
    if (type == kMessageIntegrity) {
      if (size != kIntegritySize) return false;
      Bytes covered(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(at));
      // The length is set as if the message ended with the integrity attribute, as the sender did.
      // Attributes after it, such as a fingerprint, are therefore not covered.
      set_length(covered, at - kHeaderSize + 4 + kIntegritySize);
      const Bytes expected = hmac_sha1(key, covered);
      return CRYPTO_memcmp(expected.data(), datagram.data() + at + 4, kIntegritySize) == 0;
    }
    at += 4 + (size + 3) / 4 * 4;
  }
  // A message without an integrity attribute does not count as valid.
  return false;
}

std::optional<Answer> transact(int fd, const tunnel::SocketAddress& to, const Message& request,
                               std::optional<ByteView> key, std::chrono::milliseconds limit) {
  // Encoded once, so each repeat carries the same transaction id and an answer to any of them is
  // accepted.
  const Bytes datagram = encode(request, key);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_send = std::chrono::steady_clock::now();
  Bytes buffer(65536);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // UDP may lose a datagram, so the request is repeated every 500 ms until the limit. A limit of
    // 200 ms means one sending.
    if (now >= next_send) {
      if (::sendto(fd, datagram.data(), datagram.size(), 0, to.get(), to.length) < 0) return std::nullopt;
      next_send = now + std::chrono::milliseconds(500);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_send, deadline) - now);
    pollfd p{fd, POLLIN, 0};
    // The cast rounds down, so a rest of under a millisecond would make poll return at once and
    // the loop spin. The extra millisecond prevents that.
    if (::poll(&p, 1, static_cast<int>(wait.count()) + 1) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    ByteView received(buffer.data(), static_cast<std::size_t>(n));
    auto message = decode(received);
    // Other datagrams, such as a late answer to an earlier request, are dropped and the wait goes
    // on. The raw bytes are returned too, because integrity_valid works on the datagram.
    if (message && message->transaction == request.transaction)
      return Answer{std::move(*message), Bytes(received.begin(), received.end())};
  }
}

}  // namespace stun

namespace {

constexpr const char* kLogName = "turnserver.log";

// The last lines of the relay's log: why it failed is at its end, after
// a long banner (or many repeated bind attempts).
std::string log_tail(const std::filesystem::path& path, std::size_t lines = 15) {
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(std::move(line));
    // Holds at most `lines` lines at a time, however long the log is.
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string out;
  for (const auto& line : kept) out += "\n  " + line;
  return out;
}

}  // namespace

TurnRelay::TurnRelay(const tunnel::testing::WireguardPeer& peer, TurnRelayOptions options)
    : options_(std::move(options)), listen_address_(peer.gateway()) {
  char pattern[] = "/tmp/vor-turn-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("turn relay: no temporary folder");
  dir_ = pattern;

  const std::string address = netstack::Ipv4Address{listen_address_}.to_string();
  // No configuration from /etc and nothing written outside the private
  // folder: its own pid file, user database and log.
  std::vector<std::string> args = {VOR_TURNSERVER,
                                   "-c", "/dev/null",
                                   "--listening-ip", address,
                                   "--relay-ip", address,
                                   "--listening-port", std::to_string(options_.port),
                                   "--min-port", std::to_string(options_.min_relay_port),
                                   "--max-port", std::to_string(options_.max_relay_port),
                                   "--lt-cred-mech",
                                   "--realm", options_.realm,
                                   "--user", options_.user + ":" + options_.password,
                                   "--userdb", (dir_ / "turndb").string(),
                                   "--pidfile", (dir_ / "turnserver.pid").string(),
                                   "--log-file", "stdout",
                                   "--no-cli", "--no-tls", "--no-dtls", "--no-tcp-relay",
                                   "--no-multicast-peers"};
  const std::string log_path = (dir_ / kLogName).string();
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    // A constructor that throws gets no destructor call, so each failure after the folder is made
    // has to call stop() itself.
    stop();
    throw std::runtime_error("turn relay: no log file " + log_path);
  }
  // The gateway address it listens on belongs to the peer's namespace, so the process has to run
  // in there.
  pid_ = peer.spawn_inside(args, log_fd);
  ::close(log_fd);
  if (pid_ < 0) {
    stop();
    throw std::runtime_error("turn relay: " VOR_TURNSERVER " could not be started");
  }
  try {
    wait_until_ready(peer);
  } catch (...) {
    stop();
    throw;
  }
}

TurnRelay::~TurnRelay() { stop(); }

tunnel::SocketAddress TurnRelay::address() const { return tunnel::SocketAddress::ipv4(listen_address_, options_.port); }

void TurnRelay::wait_until_ready(const tunnel::testing::WireguardPeer& peer) {
  // The probe is opened inside the namespace for the same reason: it has to reach the relay's
  // address there.
  tunnel::Fd probe = peer.socket_inside(AF_INET, SOCK_DGRAM);
  if (!probe) throw std::runtime_error("turn relay: no socket inside " + peer.namespace_name());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before each probe, so a relay that fails at start is reported with its exit status
    // and log without waiting out the 15 s.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been collected and its number may be reused, so stop() must not be given
      // it.
      pid_ = -1;
      throw std::runtime_error("turn relay: " VOR_TURNSERVER " ended before it was ready (exit " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "); its log ends:" +
                               log_tail(dir_ / kLogName));
    }
    auto answer = stun::transact(probe.get(), address(), stun::Message::request(stun::kBinding), std::nullopt,
                                 std::chrono::milliseconds(200));
    // Only a success answer counts as ready. Silence or an error answer leads to another try with
    // a new transaction id.
    if (answer && answer->message.kind == stun::MessageClass::Success) return;
  }
  throw std::runtime_error("turn relay: no answer to a Binding request within 15 s; its log ends:" +
                           log_tail(dir_ / kLogName));
}

// The process ends before its folder goes, since its log, database and pid file are in there. The
// destructor comes here too, so removal errors are dropped.
void TurnRelay::stop() {
  tunnel::testing::end_child(pid_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vor::testing
