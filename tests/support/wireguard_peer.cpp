/*
 * Builds a live WireGuard peer from the ip and wg tools and a wireguard-go process, all run as
 * child programs. The constructor claims an id, derives names and addresses from it, links the
 * namespace to the host, then starts and configures the process. A failed step leaves its reason
 * in failure_ and ok_ false instead of throwing, so the destructor still runs and clears whatever
 * was made. A restart goes through the same start and configure steps, with the running
 * configuration saved before and loaded after.
 */
#include "wireguard_peer.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tunnel/tunnel.h"

extern char** environ;

namespace vor::tunnel::testing {
namespace {

// The test networks hold 16384 peers: a /30 each in 198.18.0.0/15 and a /24
// each in 100.64.0.0/10. A live peer holds the lock of its id, so peers of
// concurrent processes never share names or addresses; a dead process's
// locks go with it, and its leftovers may then be cleared.
constexpr int kPeerIds = 16384;

// Takes the first id whose lock file it can lock, or gives -1 when none is free. The start is
// spread by process id: pid 1025 gives 16400 % 16384 = 16 and pid 1026 gives 32, so neighbouring
// processes rarely compete. The lock lasts as long as `lock_fd` stays open. The files are left in
// place, since deleting one would let two processes lock different files under the same path.
int claim_peer_id(int& lock_fd) {
  const int start = static_cast<int>((static_cast<unsigned>(getpid()) * 16u) % kPeerIds);
  for (int step = 0; step < kPeerIds; ++step) {
    const int id = (start + step) % kPeerIds;
    const std::string path = "/tmp/vor-wg-id-" + std::to_string(id) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd = fd;
      return id;
    }
    ::close(fd);
  }
  return -1;
}

// Starts a program found through PATH without waiting for it, and returns -1 when that fails. The
// caller has to reap the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is readable by its owner alone when newly created; a short write counts as failure.
bool write_secret(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string dotted(std::uint32_t v) { return netstack::Ipv4Address{v}.to_string(); }

}  // namespace

// Output and errors go to a temporary file rather than a pipe, so a program that prints a lot
// can't block on a full pipe while waitpid waits for it.
bool run_command(const std::vector<std::string>& argv, std::string* output) {
  char path[] = "/tmp/vor-cmd-XXXXXX";
  int fd = mkstemp(path);
  pid_t pid = spawn(argv, {}, fd);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  if (fd >= 0) ::close(fd);
  if (output != nullptr) *output = read_file(path);
  ::unlink(path);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Polls without blocking, 150 times 20 ms apart, so a child that ends early costs little time. The
// wait after SIGKILL may block, as that signal can't be ignored.
void end_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 150; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

WireguardPeer::WireguardPeer(std::string client_public_key, std::string preshared_key,
                             std::vector<std::string> extra_peers, std::string name)
    : client_public_key_(std::move(client_public_key)),
      preshared_key_(std::move(preshared_key)),
      extra_peers_(std::move(extra_peers)) {
  id_ = claim_peer_id(id_lock_);
  if (id_ < 0) {
    failure_ = "no free test network id";
    return;
  }
  const std::string tag = std::to_string(id_);
  if (name.empty()) {
    ns_ = "vorwg" + tag;
    interface_ = "vwg" + tag;
    veth_host_ = "vvh" + tag;
    veth_peer_ = "vvp" + tag;
    dir_ = "/tmp/vor-wg-" + tag;
  } else {
    ns_ = name;
    interface_ = name + "w";
    veth_host_ = name + "h";
    veth_peer_ = name + "p";
    dir_ = "/tmp/" + name + "-wg";
  }
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);

  auto keys = generate_keypair();
  if (!keys) {
    failure_ = keys.error().to_string();
    return;
  }
  private_key_ = keys->private_key;
  public_key_ = keys->public_key;

  // Leftovers of an earlier run with the same id go first.
  run_command({"ip", "netns", "del", ns_});
  // The results are ignored: usually there is nothing to delete and the command fails.
  run_command({"ip", "link", "del", veth_host_});
  const std::string host_side = dotted(endpoint_address() - 1) + "/30";
  const std::string peer_side = dotted(endpoint_address()) + "/30";
  // The namespace has to exist first, since the far veth end is created directly inside it. The
  // chain stops at the first command that fails.
  if (!run_command({"ip", "netns", "add", ns_}) ||
      !run_command({"ip", "link", "add", veth_host_, "type", "veth", "peer", "name", veth_peer_, "netns", ns_}) ||
      !run_command({"ip", "addr", "add", host_side, "dev", veth_host_}) ||
      !run_command({"ip", "link", "set", veth_host_, "up"}) ||
      !run_command({"ip", "-n", ns_, "addr", "add", peer_side, "dev", veth_peer_}) ||
      !run_command({"ip", "-n", ns_, "link", "set", veth_peer_, "up"}) ||
      !run_command({"ip", "-n", ns_, "link", "set", "lo", "up"})) {
    failure_ = "could not set up the network namespace " + ns_;
    return;
  }
  if (!start_process() || !configure()) return;
  ok_ = true;
}

// The lock is released last, so that no other process can claim the id while its namespace, link
// or folder still exists. Without an id nothing was made, and nothing is removed.
WireguardPeer::~WireguardPeer() {
  if (id_ < 0) return;
  stop_process();
  run_command({"ip", "netns", "del", ns_});
  run_command({"ip", "link", "del", veth_host_});
  std::filesystem::remove_all(dir_);
  if (id_lock_ >= 0) ::close(id_lock_);
}

// The file holds pairs of lines with the same group prefix, first the field names, then the
// values. Both are walked in step until the name matches. `group` needs its colon, because it is
// compared together with the space that follows.
std::uint64_t namespace_snmp_counter(const std::string& ns, const std::string& group, const std::string& name) {
  std::string text;
  if (!run_command({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, &text)) return 0;
  std::istringstream lines(text);
  std::string names, values;
  while (std::getline(lines, names)) {
    if (names.rfind(group + " ", 0) != 0 || !std::getline(lines, values)) continue;
    std::istringstream n(names), v(values);
    std::string field, value;
    while (n >> field && v >> value) {
      if (field == name) return std::stoull(value);
    }
  }
  return 0;
}

std::uint64_t namespace_tcp_retransmissions(const std::string& ns) {
  return namespace_snmp_counter(ns, "Tcp:", "RetransSegs");
}

// 198.18.0.0/15 is set aside for such test networks: one /30 per peer.
std::uint32_t WireguardPeer::endpoint_address() const {
  return 0xc6120000u + static_cast<std::uint32_t>(id_) * 4 + 2;
}
std::string WireguardPeer::endpoint() const { return dotted(endpoint_address()) + ":51820"; }
// Inside the tunnel: 100.64.0.0/10, one /24 per peer.
std::uint32_t WireguardPeer::gateway() const { return 0x64400001u + (static_cast<std::uint32_t>(id_) << 8); }
std::uint32_t WireguardPeer::client_address() const { return gateway() + 1; }

// Ready means that the control socket exists, which wg needs in configure(). It waits up to 5 s
// (250 times 20 ms). After a timeout pid_ stays set, so that stop_process() can still end the
// child.
bool WireguardPeer::start_process() {
  const std::string log = dir_ + "/wireguard-go.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Kept in the foreground, wireguard-go remains the child that pid_ names, so it can be signalled
  // and reaped.
  pid_ = spawn({"ip", "netns", "exec", ns_, "wireguard-go", interface_}, {"WG_PROCESS_FOREGROUND=1"}, fd);
  if (fd >= 0) ::close(fd);
  if (pid_ <= 0) {
    failure_ = "could not start wireguard-go";
    return false;
  }
  const std::string socket = "/var/run/wireguard/" + interface_ + ".sock";
  for (int i = 0; i < 250; ++i) {
    if (std::filesystem::exists(socket)) return true;
    int status = 0;
    // Already reaped here, so pid_ is cleared to keep end_child from signalling a pid that may
    // since belong to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "wireguard-go ended at once: " + read_file(log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure_ = "wireguard-go did not open its control socket";
  return false;
}

void WireguardPeer::stop_process() { end_child(pid_); }

pid_t WireguardPeer::spawn_inside(const std::vector<std::string>& argv, int out_fd) const {
  std::vector<std::string> command = {"ip", "netns", "exec", ns_};
  command.insert(command.end(), argv.begin(), argv.end());
  return spawn(command, {}, out_fd);
}

// Needs a running process. Keys reach wg through files, as it takes paths for the private and
// preshared keys.
bool WireguardPeer::configure() {
  const std::string key_file = dir_ + "/private", psk_file = dir_ + "/preshared";
  if (!write_secret(key_file, private_key_ + "\n") || !write_secret(psk_file, preshared_key_ + "\n")) {
    failure_ = "could not write the peer's key files";
    return false;
  }
  std::vector<std::string> wg{"ip", "netns", "exec", ns_, "wg", "set", interface_, "private-key", key_file,
                              "listen-port", "51820", "peer", client_public_key_, "preshared-key", psk_file,
                              "allowed-ips", dotted(client_address()) + "/32"};
  std::uint32_t next = client_address() + 1;
  for (const auto& key : extra_peers_) {
    for (const auto& part : {std::string("peer"), key, std::string("preshared-key"), psk_file,
                             std::string("allowed-ips"), dotted(next++) + "/32"}) {
      wg.push_back(part);
    }
  }
  std::string out;
  if (!run_command(wg, &out) ||
      !run_command({"ip", "-n", ns_, "addr", "add", dotted(gateway()) + "/24", "dev", interface_}) ||
      !run_command({"ip", "-n", ns_, "link", "set", interface_, "mtu", "1420", "up"})) {
    failure_ = "could not configure wireguard-go: " + out;
    return false;
  }
  return true;
}

// The configuration must be read before the process stops, because it lives only there.
// configure() then brings back the interface's address, MTU and up state, which wg's configuration
// doesn't carry, and setconf replaces the peer list with the saved one.
bool WireguardPeer::restart() {
  // A server keeps its configuration across a restart, the peers it added
  // while running (the devices enrolled since) among it.
  std::string running;
  const std::string saved = dir_ + "/running.conf";
  if (!run_command({"ip", "netns", "exec", ns_, "wg", "showconf", interface_}, &running) ||
      !write_secret(saved, running)) {
    failure_ = "could not save wireguard-go's configuration";
    return false;
  }
  stop_process();
  run_command({"ip", "-n", ns_, "link", "del", interface_});
  const bool restored = start_process() && configure() &&
                        run_command({"ip", "netns", "exec", ns_, "wg", "setconf", interface_, saved});
  ::unlink(saved.c_str());
  // A more exact reason from start_process() or configure() is kept.
  if (!restored && failure_.empty()) failure_ = "could not restore wireguard-go's configuration";
  return restored;
}

// setns changes only the calling thread, so a short-lived thread enters the namespace and the
// caller stays in its own. The socket keeps the namespace it was made in after that thread ends.
// On failure the Fd holds -1.
Fd WireguardPeer::socket_inside(int domain, int type) const {
  int result = -1;
  std::thread maker([&] {
    int ns_fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return;
    if (setns(ns_fd, CLONE_NEWNET) == 0) result = ::socket(domain, type | SOCK_CLOEXEC, 0);
    ::close(ns_fd);
  });
  maker.join();
  return Fd(result);
}

}  // namespace vor::tunnel::testing
