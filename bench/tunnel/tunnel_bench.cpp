// The tunnel's speed against wireguard-go. One wireguard-go peer in a
// namespace serves a TCP discard port; the same stream is sent once through
// our tunnel (from the root namespace) and once through a second
// wireguard-go acting as the client in a namespace of its own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "test_servers.h"
#include "tunnel/tunnel.h"
#include "tunnel/wireguard/wireguard.h"
#include "wireguard_peer.h"

namespace {

using namespace vor;
using namespace vor::tunnel;
using namespace vor::tunnel::testing;

constexpr std::uint16_t kDiscardPort = 9;
constexpr std::size_t kStreamBytes = 256u << 20;

// Reads and drops everything on each connection.
class DiscardServer {
 public:
  DiscardServer(const WireguardPeer& peer) {
    listener_ = peer.socket_inside(AF_INET, SOCK_STREAM);
    int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SocketAddress at = SocketAddress::ipv4(peer.gateway(), kDiscardPort);
    if (::bind(listener_.get(), at.get(), at.length) < 0 || ::listen(listener_.get(), 8) < 0) listener_ = Fd();
    thread_ = std::thread([this] {
      Bytes buffer(1 << 20);
      while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        Fd c(::accept(listener_.get(), nullptr, nullptr));
        while (::recv(c.get(), buffer.data(), buffer.size(), 0) > 0) {
        }
      }
    });
  }
  ~DiscardServer() {
    stop_ = true;
    thread_.join();
  }

 private:
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Seconds of CPU the worker thread "vor-wireguard" has used.
double worker_cpu_seconds() {
  DIR* tasks = opendir("/proc/self/task");
  double total = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vor-wireguard") continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::size_t close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    long utime = 0, stime = 0;
    for (int i = 0; i < 11; ++i) fields >> skip;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return total;
}

// Sends the stream on a connected socket; seconds taken.
double send_stream(int fd) {
  Bytes chunk(256 * 1024, 0x42);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kStreamBytes;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kStreamBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  (void)::recv(fd, &c, 1, 0);  // the server's end: everything arrived
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TcpStreamThroughOurTunnel(benchmark::State& state) {
  auto client = generate_keypair().value();
  const std::string psk = generate_keypair().value().private_key;
  WireguardPeer peer(client.public_key, psk);
  if (!peer.ok()) return state.SkipWithError(peer.failure().c_str());
  DiscardServer server(peer);
  TunnelConfig config;
  config.endpoints = {peer.endpoint()};
  config.server_key = peer.public_key();
  config.private_key = client.private_key;
  config.preshared_key = psk;
  config.tcp_ports = {kDiscardPort};
  config.address = Ipv4Address{peer.client_address()};
  config.gateway = Ipv4Address{peer.gateway()};
  auto tunnel = start_tunnel(config).value();
  if (!tunnel->wait_for_handshake(10, 0)) return state.SkipWithError("no handshake");
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu_before = worker_cpu_seconds();
    SocketAddress forward = *tunnel->tcp_forward_addr(kDiscardPort);
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    ::connect(fd.get(), forward.get(), forward.length);
    seconds += send_stream(fd.get());
    cpu += worker_cpu_seconds() - cpu_before;
  }
  const double gib = static_cast<double>(kStreamBytes) * static_cast<double>(state.iterations()) / (1u << 30);
  state.counters["MiB/s"] = gib * 1024 / seconds;
  state.counters["cpu_s_per_GiB"] = cpu / gib;
  state.counters["window_bytes"] = 262144;
}

void BM_TcpStreamThroughWireguardGoOnBothEnds(benchmark::State& state) {
  // The second wireguard-go runs in a namespace of its own, joined to the
  // server's namespace by a veth pair of their own.
  auto client = generate_keypair().value();
  const std::string psk = generate_keypair().value().private_key;
  WireguardPeer peer(client.public_key, psk);
  if (!peer.ok()) return state.SkipWithError(peer.failure().c_str());
  DiscardServer server(peer);
  const std::string ns = "vorbc" + std::to_string(getpid() % 100000);
  const std::string iface = "vbc" + std::to_string(getpid() % 100000);
  const std::string vh = "vbh" + std::to_string(getpid() % 100000), vp = "vbp" + std::to_string(getpid() % 100000);
  const std::string key_file = "/tmp/" + ns + ".key", psk_file = "/tmp/" + ns + ".psk";
  { std::ofstream(key_file) << client.private_key << "\n"; }
  { std::ofstream(psk_file) << psk << "\n"; }
  const std::string server_ip = "198.19.250.1", ns_ip = "198.19.250.2";
  run_command({"ip", "netns", "add", ns});
  run_command({"ip", "link", "add", vh, "netns", peer.namespace_name(), "type", "veth", "peer", "name", vp, "netns", ns});
  run_command({"ip", "-n", peer.namespace_name(), "addr", "add", server_ip + "/30", "dev", vh});
  run_command({"ip", "-n", peer.namespace_name(), "link", "set", vh, "up"});
  run_command({"ip", "-n", ns, "addr", "add", ns_ip + "/30", "dev", vp});
  run_command({"ip", "-n", ns, "link", "set", vp, "up"});
  run_command({"ip", "netns", "exec", ns, "wireguard-go", iface});
  const std::string gateway = netstack::Ipv4Address{peer.gateway()}.to_string();
  const std::string address = netstack::Ipv4Address{peer.client_address()}.to_string();
  run_command({"ip", "netns", "exec", ns, "wg", "set", iface, "private-key", key_file, "peer", peer.public_key(),
               "preshared-key", psk_file, "endpoint", server_ip + ":51820", "allowed-ips", gateway + "/32"});
  run_command({"ip", "-n", ns, "addr", "add", address + "/24", "dev", iface});
  run_command({"ip", "-n", ns, "link", "set", iface, "mtu", "1420", "up"});

  double seconds = 0;
  for (auto _ : state) {
    int fd = -1;
    std::thread maker([&] {
      int ns_fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
      if (setns(ns_fd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::close(ns_fd);
    });
    maker.join();
    Fd socket(fd);
    SocketAddress to = SocketAddress::ipv4(peer.gateway(), kDiscardPort);
    if (::connect(socket.get(), to.get(), to.length) < 0) {
      state.SkipWithError("wireguard-go client did not connect");
      break;
    }
    seconds += send_stream(socket.get());
  }
  const double gib = static_cast<double>(kStreamBytes) * static_cast<double>(state.iterations()) / (1u << 30);
  if (seconds > 0) state.counters["MiB/s"] = gib * 1024 / seconds;
  run_command({"ip", "netns", "exec", ns, "ip", "link", "del", iface});
  run_command({"ip", "netns", "del", ns});
  std::remove(key_file.c_str());
  std::remove(psk_file.c_str());
}

vor::wireguard::Key key_of(vor::ByteView bytes) {
  vor::wireguard::Key k{};
  std::memcpy(k.data(), bytes.data(), k.size());
  return k;
}

void BM_HandshakeBothRoles(benchmark::State& state) {
  using namespace vor::wireguard;
  auto ka = crypto::x25519_generate(), kb = crypto::x25519_generate();
  vor::wireguard::Key psk{};
  auto a = Peer::create({key_of(ka.private_key.view()), key_of(kb.public_key), psk, std::nullopt, 1, 1380}).value();
  auto b = Peer::create({key_of(kb.private_key.view()), key_of(ka.public_key), psk, std::nullopt, 2, 1380}).value();
  Bytes x(65536), y(65536);
  for (auto _ : state) {
    auto now = Clock::now();
    Outcome init = a->format_handshake_initiation(x, true, now);
    Outcome response = b->decapsulate(ByteView(x.data(), init.size), y, now);
    Outcome confirm = a->decapsulate(ByteView(y.data(), response.size), x, now);
    benchmark::DoNotOptimize(confirm);
  }
}

}  // namespace

BENCHMARK(BM_HandshakeBothRoles);
BENCHMARK(BM_TcpStreamThroughOurTunnel)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpStreamThroughWireguardGoOnBothEnds)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
