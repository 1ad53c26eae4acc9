// The tunnel's speed against wireguard-go. One wireguard-go peer in a
// namespace serves a TCP discard port (upload) and an HTTP port that sends a
// 256 MiB body (download). The same stream runs through our tunnel (from the
// root namespace) and through a second wireguard-go acting as the client in
// a namespace of its own, alternating five times in one run; the counters are
// the medians, with the machine's load when the leg started. Both legs share
// the server's wireguard-go, whose busy cores and time waiting for a CPU
// (far_*) tell whether the far end, or the machine, set the pace; uploading,
// three streams at once through ours measure what it passes at most.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "lossy_relay.h"
#include "test_servers.h"
#include "tunnel/tunnel.h"
#include "tunnel/wireguard/wireguard.h"
#include "wireguard_peer.h"

namespace {

using namespace vor;
using namespace vor::tunnel;
using namespace vor::tunnel::testing;

constexpr std::uint16_t kDiscardPort = 9;
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kEchoPort = 7;
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr int kRounds = 5;

// Reads and drops everything on each connection, connections at once on
// threads of their own.
class DiscardServer {
 public:
  DiscardServer(const WireguardPeer& peer) {
    listener_ = peer.socket_inside(AF_INET, SOCK_STREAM);
    int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SocketAddress at = SocketAddress::ipv4(peer.gateway(), kDiscardPort);
    if (::bind(listener_.get(), at.get(), at.length) < 0 || ::listen(listener_.get(), 8) < 0) listener_ = Fd();
    thread_ = std::thread([this] {
      std::vector<std::thread> connections;
      while (!stop_) {
        if (!readable(listener_.get())) continue;
        connections.emplace_back([this, c = Fd(::accept(listener_.get(), nullptr, nullptr))] {
          Bytes buffer(1 << 20);
          while (!stop_) {
            if (!readable(c.get())) continue;
            if (::recv(c.get(), buffer.data(), buffer.size(), 0) <= 0) break;
          }
        });
      }
      for (auto& c : connections) c.join();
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

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one_minute = 0;
  in >> one_minute;
  return one_minute;
}

// User and system seconds from a /proc/.../stat line.
double cpu_seconds_of_stat(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  long utime = 0, stime = 0;
  for (int i = 0; i < 11; ++i) fields >> skip;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the threads of process `pid` have used: seconds on a CPU, and seconds
// ready to run but waiting for one (the third field is the number of times
// they ran).
struct ProcessTime {
  double on_cpu = 0, waiting = 0;
};
ProcessTime process_time(pid_t pid) {
  ProcessTime total;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(base.c_str());
  if (tasks == nullptr) return total;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream schedstat(base + "/" + e->d_name + "/schedstat");
    double on_cpu_ns = 0, waiting_ns = 0;
    if (schedstat >> on_cpu_ns >> waiting_ns) {
      total.on_cpu += on_cpu_ns / 1e9;
      total.waiting += waiting_ns / 1e9;
    }
  }
  closedir(tasks);
  return total;
}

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
    if (name == "vor-wireguard") total += cpu_seconds_of_stat(base + "/stat");
  }
  closedir(tasks);
  return total;
}

// The process whose command line is exactly `argv`; -1 when none.
pid_t find_process(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline == wanted) found = static_cast<pid_t>(std::stol(e->d_name));
  }
  closedir(proc);
  return found;
}

double lwip_retransmissions() {
  const netstack::TcpRetransmissions r = netstack::tcp_retransmissions();
  return static_cast<double>(r.timeouts + r.fast);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Fd tcp_socket_in(const std::string& ns) {
  int fd = -1;
  std::thread maker([&] {
    int ns_fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (setns(ns_fd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::close(ns_fd);
  });
  maker.join();
  return Fd(fd);
}

// Why the last stream failed (streams may run at once).
std::mutex failure_mutex;
std::string last_failure;
std::string failure_text() {
  std::lock_guard lock(failure_mutex);
  return last_failure;
}
double failed(std::string what) {
  std::string text = std::move(what) + ": " + std::strerror(errno);
  std::lock_guard lock(failure_mutex);
  last_failure = std::move(text);
  return -1;
}

// Sends the stream on a connected socket; seconds taken.
double send_stream(int fd) {
  Bytes chunk(256 * 1024, 0x42);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kStreamBytes;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kStreamBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return failed("sending after " + std::to_string(sent) + " bytes");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  (void)::recv(fd, &c, 1, 0);  // the server's end: everything arrived
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Asks the HTTP port for its body and reads to the end; seconds taken, or -1
// when fewer bytes than the stream arrived.
double receive_stream(int fd) {
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return failed("sending the request");
  }
  Bytes buffer(1 << 20);
  std::size_t received = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  if (received < kStreamBytes) return failed("the body ended after " + std::to_string(received) + " bytes");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MiB/s of `streams` uploads through our tunnel at once, from the first
// start to the last end; -1 when one failed.
double parallel_uploads(const SocketAddress& forward, int streams) {
  std::vector<double> seconds(static_cast<std::size_t>(streams), -1);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    senders.emplace_back([&, i] {
      Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
      seconds[i] = ::connect(fd.get(), forward.get(), forward.length) < 0 ? failed("connecting") : send_stream(fd.get());
    });
  }
  for (auto& s : senders) s.join();
  if (*std::min_element(seconds.begin(), seconds.end()) <= 0) return -1;
  return static_cast<double>(streams) * static_cast<double>(kStreamBytes >> 20) /
         *std::max_element(seconds.begin(), seconds.end());
}

// A second wireguard-go as the client, in a namespace of its own joined to
// the server's namespace by a veth pair of their own.
class WireguardGoClient {
 public:
  // `client` is the peer's second client key, with the address after ours.
  WireguardGoClient(const WireguardPeer& peer, const WireguardKeyPair& client, const std::string& psk) {
    const std::string id = std::to_string(getpid() % 100000);
    ns_ = "vorbc" + id;
    iface_ = "vbc" + id;
    const std::string vh = "vbh" + id, vp = "vbp" + id;
    key_file_ = "/tmp/" + ns_ + ".key";
    psk_file_ = "/tmp/" + ns_ + ".psk";
    { std::ofstream(key_file_) << client.private_key << "\n"; }
    { std::ofstream(psk_file_) << psk << "\n"; }
    const std::string server_ip = "198.19.250.1", ns_ip = "198.19.250.2";
    run_command({"ip", "netns", "add", ns_});
    run_command({"ip", "link", "add", vh, "netns", peer.namespace_name(), "type", "veth", "peer", "name", vp, "netns", ns_});
    run_command({"ip", "-n", peer.namespace_name(), "addr", "add", server_ip + "/30", "dev", vh});
    run_command({"ip", "-n", peer.namespace_name(), "link", "set", vh, "up"});
    run_command({"ip", "-n", ns_, "addr", "add", ns_ip + "/30", "dev", vp});
    run_command({"ip", "-n", ns_, "link", "set", vp, "up"});
    run_command({"ip", "netns", "exec", ns_, "wireguard-go", iface_});
    pid_ = find_process({"wireguard-go", iface_});
    const std::string gateway = netstack::Ipv4Address{peer.gateway()}.to_string();
    const std::string address = netstack::Ipv4Address{peer.client_address() + 1}.to_string();
    run_command({"ip", "netns", "exec", ns_, "wg", "set", iface_, "private-key", key_file_, "peer", peer.public_key(),
                 "preshared-key", psk_file_, "endpoint", server_ip + ":51820", "allowed-ips", gateway + "/32"});
    run_command({"ip", "-n", ns_, "addr", "add", address + "/24", "dev", iface_});
    run_command({"ip", "-n", ns_, "link", "set", iface_, "mtu", "1420", "up"});
  }
  ~WireguardGoClient() {
    run_command({"ip", "netns", "exec", ns_, "ip", "link", "del", iface_});
    run_command({"ip", "netns", "del", ns_});
    std::remove(key_file_.c_str());
    std::remove(psk_file_.c_str());
  }
  const std::string& namespace_name() const { return ns_; }
  double cpu_seconds() const { return pid_ > 0 ? cpu_seconds_of_stat("/proc/" + std::to_string(pid_) + "/stat") : 0; }

 private:
  std::string ns_, iface_, key_file_, psk_file_;
  pid_t pid_ = -1;
};

struct Leg {
  std::vector<double> mib_per_s, cpu_per_gib, retransmissions, drops;
  // The server's wireguard-go while the stream ran: the cores it kept busy,
  // and the cores' worth of time its threads waited for a CPU.
  std::vector<double> far_cores, far_waiting;

  // Runs one stream and records it; false when it failed.
  bool run(const std::function<double()>& stream, const std::function<double()>& cpu,
           const std::function<double()>& retransmitted, const std::function<double()>& dropped, pid_t far_end) {
    const double cpu_before = cpu(), retransmitted_before = retransmitted(), dropped_before = dropped();
    const ProcessTime far_before = process_time(far_end);
    const double seconds = stream();
    if (seconds <= 0) return false;
    const ProcessTime far_after = process_time(far_end);
    const double gib = static_cast<double>(kStreamBytes) / (1u << 30);
    mib_per_s.push_back(gib * 1024 / seconds);
    cpu_per_gib.push_back((cpu() - cpu_before) / gib);
    retransmissions.push_back(retransmitted() - retransmitted_before);
    drops.push_back(dropped() - dropped_before);
    far_cores.push_back((far_after.on_cpu - far_before.on_cpu) / seconds);
    far_waiting.push_back((far_after.waiting - far_before.waiting) / seconds);
    return true;
  }
};

// Arg 0: upload (to the discard port), 1: download (from the HTTP port).
void BM_OneTcpStreamOursAgainstWireguardGo(benchmark::State& state) {
  const bool download = state.range(0) == 1;
  state.counters["load"] = load_average();
  // Each client has its own key: with one key for both, the peer would send
  // to whichever of them spoke last.
  auto client = generate_keypair().value();
  auto reference_client = generate_keypair().value();
  const std::string psk = generate_keypair().value().private_key;
  WireguardPeer peer(client.public_key, psk, {reference_client.public_key});
  if (!peer.ok()) return state.SkipWithError(peer.failure().c_str());
  DiscardServer discard(peer);
  HttpServer http(peer, kHttpPort, kStreamBytes);
  TunnelConfig config;
  config.endpoints = {peer.endpoint()};
  config.server_key = peer.public_key();
  config.private_key = client.private_key;
  config.preshared_key = psk;
  config.tcp_ports = {kDiscardPort, kHttpPort};
  config.address = Ipv4Address{peer.client_address()};
  config.gateway = Ipv4Address{peer.gateway()};
  auto tunnel = start_tunnel(config).value();
  if (!tunnel->wait_for_handshake(10, 0)) return state.SkipWithError("no handshake");
  WireguardGoClient reference(peer, reference_client, psk);

  const std::uint16_t port = download ? kHttpPort : kDiscardPort;
  auto stream_on = [&](Fd socket) { return download ? receive_stream(socket.get()) : send_stream(socket.get()); };
  // Who sends the data retransmits: lwIP uploading through ours, else a kernel.
  auto ours_retransmitted = [&] {
    return download ? static_cast<double>(namespace_tcp_retransmissions(peer.namespace_name())) : lwip_retransmissions();
  };
  auto reference_retransmitted = [&] {
    return static_cast<double>(
        namespace_tcp_retransmissions(download ? peer.namespace_name() : reference.namespace_name()));
  };
  // Datagrams dropped at the receiving end's full UDP socket: the server's
  // for upload, the client's for download (ours shares the root namespace's
  // counters with the rest of the machine, so only the reference's is read).
  auto server_drops = [&] {
    return static_cast<double>(namespace_snmp_counter(peer.namespace_name(), "Udp:", "RcvbufErrors"));
  };
  auto reference_client_drops = [&] {
    return static_cast<double>(namespace_snmp_counter(reference.namespace_name(), "Udp:", "RcvbufErrors"));
  };
  auto nothing = [] { return 0.0; };
  Leg ours, theirs;
  std::vector<double> ours_timeouts;  // of lwIP's retransmissions, uploading
  // Uploading, several streams through ours at once: what the server's
  // wireguard-go passes for one peer at most, whoever its client is. One
  // stream near it goes at the far end's pace.
  constexpr int kCeilingStreams = 3;
  std::vector<double> far_ceiling;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::uint64_t timeouts_before = netstack::tcp_retransmissions().timeouts;
      const bool ran = ours.run(
          [&] {
            SocketAddress forward = *tunnel->tcp_forward_addr(port);
            Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
            if (::connect(fd.get(), forward.get(), forward.length) < 0) return failed("connecting");
            return stream_on(std::move(fd));
          },
          worker_cpu_seconds, ours_retransmitted, download ? std::function<double()>(nothing) : server_drops,
          peer.pid());
      if (!ran) return state.SkipWithError(("the stream through our tunnel failed: " + failure_text()).c_str());
      ours_timeouts.push_back(static_cast<double>(netstack::tcp_retransmissions().timeouts - timeouts_before));
      const bool reference_ran = theirs.run(
          [&] {
            Fd fd = tcp_socket_in(reference.namespace_name());
            SocketAddress to = SocketAddress::ipv4(peer.gateway(), port);
            if (::connect(fd.get(), to.get(), to.length) < 0) return failed("connecting");
            return stream_on(std::move(fd));
          },
          [&] { return reference.cpu_seconds(); }, reference_retransmitted,
          download ? std::function<double()>(reference_client_drops) : server_drops, peer.pid());
      if (!reference_ran) {
        return state.SkipWithError(("the stream through wireguard-go failed: " + failure_text()).c_str());
      }
      if (!download) {
        const double ceiling = parallel_uploads(*tunnel->tcp_forward_addr(port), kCeilingStreams);
        if (ceiling <= 0) return state.SkipWithError(("a parallel stream through our tunnel failed: " + failure_text()).c_str());
        far_ceiling.push_back(ceiling);
      }
    }
  }
  state.counters["ours_MiB/s"] = median(ours.mib_per_s);
  state.counters["wggo_MiB/s"] = median(theirs.mib_per_s);
  state.counters["ratio"] = median(ours.mib_per_s) / median(theirs.mib_per_s);
  state.counters["ours_cpu_s/GiB"] = median(ours.cpu_per_gib);
  state.counters["wggo_cpu_s/GiB"] = median(theirs.cpu_per_gib);
  state.counters["ours_retrans"] = median(ours.retransmissions);
  state.counters["wggo_retrans"] = median(theirs.retransmissions);
  if (!download) {
    state.counters["ours_udp_drops"] = median(ours.drops);
    state.counters["ours_timeouts"] = median(ours_timeouts);
    state.counters["far_ceiling_MiB/s"] = median(far_ceiling);
  }
  state.counters["wggo_udp_drops"] = median(theirs.drops);
  state.counters["far_cores_ours"] = median(ours.far_cores);
  state.counters["far_cores_wggo"] = median(theirs.far_cores);
  state.counters["far_waiting_ours"] = median(ours.far_waiting);
  state.counters["far_waiting_wggo"] = median(theirs.far_waiting);
  std::ostringstream runs;
  for (std::size_t i = 0; i < ours.mib_per_s.size(); ++i) {
    runs << " " << static_cast<int>(ours.mib_per_s[i]) << "/" << static_cast<int>(theirs.mib_per_s[i]);
  }
  state.SetLabel("MiB/s ours/wggo:" + runs.str());
}

// 4 MiB each way through an echo over a relay that drops 5 % and delays
// 50 ms in each direction, as the integration test does.
void BM_LossyPathEchoOf4MiB(benchmark::State& state) {
  auto client = generate_keypair().value();
  const std::string psk = generate_keypair().value().private_key;
  WireguardPeer peer(client.public_key, psk);
  if (!peer.ok()) return state.SkipWithError(peer.failure().c_str());
  TcpEchoServer echo(peer, kEchoPort);
  LossyRelay relay(SocketAddress::ipv4(peer.endpoint_address(), 51820),
                   RelayConditions{0.05, std::chrono::milliseconds(50), 20261215});
  TunnelConfig config;
  config.endpoints = {relay.endpoint()};
  config.server_key = peer.public_key();
  config.private_key = client.private_key;
  config.preshared_key = psk;
  config.tcp_ports = {kEchoPort};
  config.address = Ipv4Address{peer.client_address()};
  config.gateway = Ipv4Address{peer.gateway()};
  auto tunnel = start_tunnel(config).value();
  if (!tunnel->wait_for_handshake(15, 0)) return state.SkipWithError("no handshake");
  constexpr std::size_t kTotal = 4u << 20;
  const netstack::TcpRetransmissions before = netstack::tcp_retransmissions();
  for (auto _ : state) {
    SocketAddress forward = *tunnel->tcp_forward_addr(kEchoPort);
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(fd.get(), forward.get(), forward.length) < 0) return state.SkipWithError("no connection");
    std::size_t received = 0;
    std::thread reader([&] {
      Bytes buffer(1 << 20);
      while (received < kTotal) {
        ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    });
    Bytes chunk(64 * 1024, 0x42);
    for (std::size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(fd.get(), chunk.data(), std::min(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    reader.join();
    if (received < kTotal) return state.SkipWithError("the echo did not come back whole");
  }
  const netstack::TcpRetransmissions after = netstack::tcp_retransmissions();
  state.counters["dropped"] = static_cast<double>(relay.dropped());
  state.counters["ours_timeouts"] = static_cast<double>(after.timeouts - before.timeouts);
  state.counters["ours_fast_retrans"] = static_cast<double>(after.fast - before.fast);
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
BENCHMARK(BM_OneTcpStreamOursAgainstWireguardGo)
    ->ArgName("download")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_LossyPathEchoOf4MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
