/*
 * Brings a tunnel up and tears it down. start_tunnel_with() gathers the endpoint sockets, TCP
 * listeners, UDP relays, WireGuard peer and network stack in a worker object, then moves it whole
 * into a new thread. The handle keeps what callers ask about, such as the bound forward addresses,
 * and shares one set of cells with the thread: it sets the stop flag there and reads the up flag
 * and the active endpoint's index. Destroying the handle stops the thread and waits for it.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "crypto/crypto.h"
#include "tunnel/tunnel.h"
#include "base/text.h"
#include "tunnel/worker.h"

namespace vor::tunnel {
namespace {

constexpr auto kPersistentKeepalive = std::chrono::seconds(25);
// Room for a few milliseconds of a fast path while the worker encrypts: the
// system's default (about 200 KiB) drops datagrams of one TCP window's burst.
constexpr int kEndpointBufferBytes = 4 << 20;

Result<std::uint32_t> random_u32() {
  std::uint32_t v = 0;
  if (auto ok = fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v)); !ok) return fail(std::move(ok.error()));
  return v;
}

// Asks for large socket buffers; past the system's limit only where the
// process may (CAP_NET_ADMIN), else as large as the limit allows.
void set_buffer_sizes(int fd) {
  const int bytes = kEndpointBufferBytes;
  // Receive and send fall back separately. The fallback's result is dropped, since a socket with
  // smaller buffers still works.
  for (auto [forced, normal] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, normal, &bytes, sizeof bytes);
    }
  }
}

// Splits "host:port" (the host may be a bracketed IPv6 literal).
bool split_endpoint(std::string_view text, std::string& host, std::string& port) {
  // The last colon separates, because an IPv6 host holds colons itself: "[::1]:443" is cut at
  // index 5, and without its brackets the host is "::1".
  std::size_t colon = text.rfind(':');
  // Text without a colon, or with nothing after it as in "host:", is refused.
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

// Opens a loopback listener for one forwarded port. `port` is only recorded; the bind asks for
// port 0, so the system picks the local port, which is read back afterwards and returned through
// `bound`.
Result<TcpListener> open_listener(std::uint16_t port, SocketAddress& bound) {
  TcpListener listener;
  listener.port = port;
  listener.socket = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.socket) return fail(os_error("opening a local TCP forward"));
  SocketAddress loopback = SocketAddress::ipv4(INADDR_LOOPBACK, 0);
  if (::bind(listener.socket.get(), loopback.get(), loopback.length) < 0 || ::listen(listener.socket.get(), SOMAXCONN) < 0) {
    return fail(os_error("binding a local TCP forward"));
  }
  if (auto r = set_non_blocking(listener.socket.get()); !r) return fail(std::move(r.error()));
  auto addr = local_address(listener.socket.get());
  if (!addr) return fail(std::move(addr.error()));
  bound = *addr;
  return listener;
}

// The address the system would send from towards the outside, if it is a
// usable LAN address. Nothing is sent.
std::optional<SocketAddress> probe_lan_address() {
  Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  SocketAddress any = SocketAddress::ipv4(0, 0);
  SocketAddress outside = SocketAddress::ipv4(0xc0000201u, 9);  // 192.0.2.1, documentation range
  if (::bind(probe.get(), any.get(), any.length) < 0) return std::nullopt;
  // Connecting a datagram socket makes the system choose a route and a source address without
  // sending a packet; local_address() then reads that choice.
  if (::connect(probe.get(), outside.get(), outside.length) < 0) return std::nullopt;
  auto addr = local_address(probe.get());
  if (!addr) return std::nullopt;
  auto v4 = addr->ipv4_address();
  if (!v4 || *v4 == 0 || (*v4 >> 24) == 127) return std::nullopt;
  // Port 0 drops the probe's own port, so each relay bound to this address gets a new one.
  SocketAddress lan = SocketAddress::ipv4(*v4, 0);
  return lan;
}

// Opens one UDP forward socket; none when the address can't be bound.
Result<std::optional<UdpRelay>> open_udp_relay(std::uint16_t port, const SocketAddress& at, bool lan,
                                               SocketAddress& bound) {
  UdpRelay relay;
  relay.port = port;
  relay.socket = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The empty optional lets the caller pass over this place, while an error from the steps below
  // ends the start.
  if (!relay.socket || ::bind(relay.socket.get(), at.get(), at.length) < 0) return std::optional<UdpRelay>();
  if (auto r = set_non_blocking(relay.socket.get()); !r) return fail(std::move(r.error()));
  auto addr = local_address(relay.socket.get());
  if (!addr) return fail(std::move(addr.error()));
  bound = *addr;
  // Only a LAN relay gets an allowed_source, the LAN address it is bound to; a loopback relay
  // keeps the field's default.
  if (lan) relay.allowed_source = at;
  return std::optional<UdpRelay>(std::move(relay));
}

Result<wireguard::Key> key_bytes(std::string_view text, std::string_view name) {
  auto decoded = decode_key(text, name);
  if (!decoded) return fail(std::move(decoded.error()));
  wireguard::Key key{};
  // decode_key() succeeds only for exactly KeySize bytes, which this copy relies on.
  std::memcpy(key.data(), decoded->view().data(), key.size());
  return key;
}

}  // namespace

// Resolves the text and opens a non-blocking UDP socket of the family of the first address found;
// further results are not tried.
Result<EndpointSocket> open_endpoint(const std::string& text) {
  std::string host, port;
  if (!split_endpoint(text, host, port)) return fail(Error("invalid socket address syntax").context("resolve " + text));
  addrinfo hints{};
  // Naming a socket type keeps getaddrinfo() from listing the same address once per type;
  // AF_UNSPEC admits both IPv4 and IPv6.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(Error(gai_strerror(rc)).context("resolve " + text));
  }
  if (found == nullptr) return fail("no address for " + text);
  EndpointSocket endpoint;
  // Copied out before freeaddrinfo() releases the list.
  std::memcpy(&endpoint.address.storage, found->ai_addr, found->ai_addrlen);
  endpoint.address.length = found->ai_addrlen;
  freeaddrinfo(found);

  const int family = endpoint.address.family();
  endpoint.socket = Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!endpoint.socket) return fail(os_error("opening the endpoint socket"));
  // The wildcard address must match the socket's family for the bind to work. Its port is 0 in
  // both branches, so the system chooses one.
  SocketAddress any;
  if (family == AF_INET) {
    any = SocketAddress::ipv4(0, 0);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    any.length = sizeof(sockaddr_in6);
  }
  if (::bind(endpoint.socket.get(), any.get(), any.length) < 0) return fail(os_error("binding the endpoint socket"));
  set_buffer_sizes(endpoint.socket.get());
  if (auto r = set_non_blocking(endpoint.socket.get()); !r) return fail(std::move(r.error()));
  return endpoint;
}

Result<SecretBytes> decode_key(std::string_view text, std::string_view name) {
  auto decoded = decode_base64(trim_unicode_white_space(text));
  if (!decoded) return fail(std::move(decoded.error()).context(std::string(name) + ": not base64"));
  SecretBytes key(std::move(*decoded));
  // The length that counts is that of the decoded bytes, not of the text: 32 bytes take 44 base64
  // characters with padding.
  if (key.size() != wireguard::KeySize) return fail(std::string(name) + ": not 32 bytes");
  return key;
}

// The private key is drawn at random and the public key computed from it with X25519. Both are
// returned as base64 text, the form decode_key() reads.
Result<WireguardKeyPair> generate_keypair() {
  auto random = random_bytes(wireguard::KeySize);
  if (!random) return fail(std::move(random.error()));
  SecretBytes private_key(std::move(*random));
  auto public_key = crypto::x25519_public(private_key.view());
  if (!public_key) return fail(std::move(public_key.error()));
  return WireguardKeyPair{encode_base64(private_key.view()), encode_base64(*public_key)};
}

Result<std::shared_ptr<TunnelHandle>> start_tunnel(const TunnelConfig& config) {
  return start_tunnel_with(config, open_endpoint);
}

// Making the thread is the last step that can fail, so an error return never leaves a worker
// running.
Result<std::shared_ptr<TunnelHandle>> start_tunnel_with(const TunnelConfig& config, const EndpointOpener& open) {
  std::shared_ptr<TunnelHandle> handle(new TunnelHandle());
  TunnelWorker worker;
  worker.gateway = config.gateway;

  // 1. Endpoint sockets; an endpoint that fails is skipped.
  std::optional<Error> last_error;
  for (const std::string& text : config.endpoints) {
    auto endpoint = open(text);
    if (!endpoint) {
      last_error = std::move(endpoint.error());
      continue;
    }
    // A failed endpoint enters neither list, so the worker's sockets and the handle's texts keep
    // the same indexes; active_endpoint() looks its text up by index.
    worker.endpoints.push_back(std::move(*endpoint));
    handle->endpoints_.push_back(text);
  }
  // One working endpoint is enough. With none, the last failure is reported; the general message
  // is for a configuration that lists no endpoints.
  if (worker.endpoints.empty()) return fail(last_error ? std::move(*last_error) : Error("no server endpoint"));

  // 2. TCP forwards.
  for (std::uint16_t port : config.tcp_ports) {
    SocketAddress bound;
    auto listener = open_listener(port, bound);
    // Unlike an endpoint, a TCP forward that can't be opened fails the whole start.
    if (!listener) return fail(std::move(listener.error()));
    worker.listeners.push_back(std::move(*listener));
    handle->tcp_forwards_.push_back(TcpForward{port, bound});
  }

  // 3. LAN address, 4. UDP forwards: loopback first, then the LAN address.
  const std::optional<SocketAddress> lan = probe_lan_address();
  for (std::uint16_t port : config.udp_ports) {
    // Each UDP port gets up to two relays, each on a local port of its own; two configured ports
    // and a LAN address make at most four.
    std::vector<std::pair<SocketAddress, bool>> places{{SocketAddress::ipv4(INADDR_LOOPBACK, 0), false}};
    if (lan) places.emplace_back(*lan, true);
    for (auto& [at, is_lan] : places) {
      SocketAddress bound;
      auto relay = open_udp_relay(port, at, is_lan, bound);
      if (!relay) return fail(std::move(relay.error()));
      // The outer result carried an error; the inner optional is empty when this place couldn't be
      // bound, and then only this place is left out.
      if (!*relay) continue;
      worker.relays.push_back(std::move(**relay));
      handle->udp_forwards_.push_back(UdpForward{port, bound});
    }
  }

  // 5. Session index: 24 random bits.
  auto index = random_u32();
  if (!index) return fail(std::move(index.error()));

  // 6. Keys, 7. WireGuard state.
  wireguard::PeerConfig peer_config;
  auto private_key = key_bytes(config.private_key, "private key");
  if (!private_key) return fail(std::move(private_key.error()));
  auto server_key = key_bytes(config.server_key, "server key");
  if (!server_key) return fail(std::move(server_key.error()));
  auto preshared_key = key_bytes(config.preshared_key, "preshared key");
  if (!preshared_key) return fail(std::move(preshared_key.error()));
  peer_config.private_key = *private_key;
  peer_config.peer_public_key = *server_key;
  peer_config.preshared_key = *preshared_key;
  peer_config.persistent_keepalive = kPersistentKeepalive;
  // The shift drops the low 8 of the 32 random bits: 0x12345678 becomes 0x123456.
  peer_config.index = *index >> 8;
  peer_config.mtu = netstack::kMtu;
  auto peer = wireguard::Peer::create(peer_config);
  // Wiped before the result of create() is looked at, so these copies go whether it succeeded or
  // not. The server's key is a public one and is left alone.
  secure_wipe(private_key->data(), private_key->size());
  secure_wipe(preshared_key->data(), preshared_key->size());
  secure_wipe(peer_config.private_key.data(), peer_config.private_key.size());
  secure_wipe(peer_config.preshared_key.data(), peer_config.preshared_key.size());
  if (!peer) return fail(std::move(peer.error()));
  worker.peer = std::move(*peer);

  // The stack's interface is made here rather than in the worker, so that a
  // stack without room fails the start instead of a tunnel that never sends.
  auto stack = netstack::Interface::create(config.address, config.gateway);
  if (!stack) return fail(std::move(stack.error()));
  worker.stack = std::move(*stack);

  // 8. Shared cells, 9. worker thread.
  handle->cells_ = std::make_shared<SharedCells>();
  // An eventfd turns readable once it is written to, so the destructor can wake a thread that
  // waits on it.
  handle->cells_->stop_signal = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!handle->cells_->stop_signal) return fail(os_error("making the tunnel's stop signal"));
  // Shared rather than handed over: the handle still needs the cells once the worker has moved
  // into the thread.
  worker.cells = handle->cells_;
  try {
    // std::thread throws when the system can't make a thread. The handle's thread_ then stays
    // empty, and its destructor has nothing to join.
    handle->thread_.emplace(wireguard_thread_main, std::move(worker));
  } catch (const std::system_error& e) {
    return fail("starting the tunnel thread", e.what());
  }
  // Linux allows thread names of at most 15 characters; this one has 13.
  pthread_setname_np(handle->thread_->native_handle(), "vor-wireguard");
  return handle;
}

TunnelHandle::~TunnelHandle() {
  // A start that fails early destroys a handle without cells or thread, so both are checked for.
  if (cells_) {
    // Set before the write below, so that a thread woken by the eventfd already finds the flag up.
    cells_->stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(cells_->stop_signal.get(), &one, sizeof one);
  }
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_ && thread_->joinable()) thread_->join();
}

// Polls the up flag every 20 ms against the steady clock, which changes of the system time don't
// move. With a wait of zero the loop is skipped and the present state returned.
bool TunnelHandle::wait_for_handshake(std::uint64_t seconds, std::uint32_t nanoseconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                        std::chrono::nanoseconds(nanoseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cells_->up.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look, as the flag may have gone up during the final sleep.
  return cells_->up.load();
}

// Maps a configured port to the local address bound for it. If the configuration lists a port
// twice, the first forward is returned.
std::optional<SocketAddress> TunnelHandle::tcp_forward_addr(std::uint16_t port) const {
  for (const TcpForward& f : tcp_forwards_) {
    if (f.port == port) return f.addr;
  }
  return std::nullopt;
}

// Gives the addresses in the order they were opened, loopback before LAN; empty when the port
// isn't configured or no place could be bound.
std::vector<SocketAddress> TunnelHandle::udp_forward_addrs(std::uint16_t port) const {
  std::vector<SocketAddress> out;
  for (const UdpForward& f : udp_forwards_) {
    if (f.port == port) out.push_back(f.addr);
  }
  return out;
}

std::optional<std::string> TunnelHandle::active_endpoint() const {
  const std::size_t index = cells_->active.load();
  // An index outside the list means no endpoint to name, and must not be used for the lookup.
  if (index >= endpoints_.size()) return std::nullopt;
  return endpoints_[index];
}

bool TunnelHandle::is_up() const { return cells_->up.load(); }

}  // namespace vor::tunnel
