/*
 * Sets up a complete local organisation on top of an enrollment world: a relay, a demo user with a
 * link and password, and a bot with two conversations. The constructor works strictly forward, as
 * each request uses ids the server returned earlier, and ready() gathers the results into one JSON
 * object. Separately, it clears what ended runs left behind: names are a prefix plus a process
 * number, so the number can be read back from a namespace's name and checked against the running
 * processes.
 */
#include "local_org.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/random.h"
#include "tunnel/tunnel.h"

namespace vor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tunnel::testing::run_command;

// Kept short because Linux limits interface names to 15 characters: the prefix, seven digits and a
// one-letter suffix make 13.
constexpr std::string_view kPrefix = "vorlo";
// The program's name as the kernel keeps it (cut to 15 characters).
constexpr std::string_view kProgramComm = "vorlith-local-o";

std::string dotted(std::uint32_t host_order) { return netstack::Ipv4Address{host_order}.to_string(); }

// Four groups of four from an alphabet without look-alikes.
std::string new_password() {
  constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  auto bytes = random_bytes(16);
  if (!bytes) throw std::runtime_error("local organisation: no random bytes: " + bytes.error().to_string());
  std::string out;
  // A dash goes in before characters 4, 8 and 12, so the 16 bytes become 19 characters.
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += alphabet[(*bytes)[i] % alphabet.size()];
  }
  return out;
}

// Whether `pid` is a running local organisation (and not another program
// that got its number since).
bool alive(pid_t pid) {
  // Signal 0 sends nothing and only tests for the process. Other errors, such as EPERM, mean that
  // it exists, so the name decides; if it ends before its comm file is read, the name is empty and
  // the answer false.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == kProgramComm;
}

// Processes are killed first, while the namespace's name can still list them. Failures are passed
// over at each step, since a run may have left only some of these things.
void remove_leftover(const std::string& name) {
  std::string pids;
  if (run_command({"ip", "netns", "pids", name}, &pids)) {
    std::istringstream lines(pids);
    for (pid_t pid = 0; lines >> pid;) ::kill(pid, SIGKILL);
  }
  run_command({"ip", "netns", "del", name});
  run_command({"ip", "link", "del", name + "h"});
  std::error_code ignored;
  fs::remove("/var/run/wireguard/" + name + "w.sock", ignored);
  for (const auto& entry : fs::directory_iterator("/tmp", ignored))
    if (entry.path().filename().string().starts_with(name + "-")) fs::remove_all(entry.path(), ignored);
}

}  // namespace

std::string local_org_name(pid_t pid) { return std::string(kPrefix) + std::to_string(pid); }

int remove_local_org_leftovers() {
  std::string listing;
  if (!run_command({"ip", "netns", "list"}, &listing)) return 0;
  // The number must be followed by a space or the line's end: "vorlo1234 (id: 0)" matches and
  // "vorlo12x" does not. Seven digits cover Linux's largest process number, 4194304.
  const std::regex own("^" + std::string(kPrefix) + "([0-9]{1,7})(\\s|$)");
  int removed = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, own)) continue;
    pid_t pid = 0;
    const std::string digits = match[1];
    std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The caller's own number is skipped without asking alive(), which would say no if this
    // program runs under another name.
    if (pid == ::getpid() || alive(pid)) continue;
    remove_leftover(std::string(kPrefix) + digits);
    ++removed;
  }
  return removed;
}

LocalOrg::LocalOrg(const std::string& name) {
  // The world comes first, as the relay is built on its peer.
  world_ = std::make_unique<EnrollmentWorld>(EnrollmentWorldOptions{name});
  relay_ = std::make_unique<TurnRelay>(world_->peer());
  const TestServer& server = world_->server();

  user_.username = "demo";
  // Kept in clear because ready() hands it out for signing in.
  user_.password = new_password();
  auto made = world_->link_for({{"username", user_.username}, {"display_name", "Demo User"},
                                {"password", user_.password}, {"totp", true}});
  user_.id = made.user_id;
  link_ = made.link;

  bot_user_ = server.control("POST", "/users", {{"username", "robin"}, {"display_name", "Robin"}})["id"];
  // The bot is a device of Robin's user: conversations are owned by the user id, while the bot
  // routes take the device id.
  bot_device_ = server.control("POST", "/messaging/bots", {{"user_id", bot_user_}})["device_id"];
  // Makes a conversation in two steps, first on the server with the demo user as its member, then
  // through the bot's device, and returns its id. It reads user_.id, bot_user_ and bot_device_, so
  // it can only run once they are set.
  auto conversation = [&](std::string_view kind, std::string_view title, std::string_view topic) -> std::string {
    const json made_one = server.control("POST", "/demo/conversations", {{"owner", bot_user_}, {"kind", kind},
                                                                          {"name", title}, {"topic", topic},
                                                                          {"members", {user_.id}}});
    const std::string id = made_one["id"];
    server.control("POST", "/messaging/bots/" + bot_device_ + "/create", {{"conversation", id}});
    return id;
  };
  direct_ = conversation("direct", "", "");
  welcome_ = conversation("channel", "welcome", "Everyone in the organisation");
  // The greetings are keyed by conversation id, so both conversations must exist before this
  // request.
  server.control("POST", "/messaging/bots/" + bot_device_ + "/answer",
                 {{"greetings",
                   {{direct_, {"Hi, I'm Robin, the bot of this local organisation.",
                               "Write me anything: I answer every message."}},
                    {welcome_, {"Welcome! Everything here runs on this computer: the server, its tunnel "
                                "and its relay."}}}}});
}

LocalOrg::~LocalOrg() {
  // The relay was built on the world's peer, so it goes before the world.
  relay_.reset();
  world_.reset();
}

std::string LocalOrg::totp_code() const {
  // Asks the server on each call instead of keeping a code, since TOTP codes expire within a short
  // time.
  return world_->server().control("POST", "/totp", {{"user_id", user_.id}})["code"];
}

bool LocalOrg::restart_tunnel() { return world_->peer().restart(); }

// A snapshot: its "totp" is the code at the time of the call, so a later sign-in needs a new one
// from totp_code().
json LocalOrg::ready() const {
  const auto& peer = world_->peer();
  return {{"link", link_},
          {"username", user_.username},
          {"password", user_.password},
          {"user_id", user_.id},
          {"totp", totp_code()},
          {"control", world_->server().ready().at("control")},
          {"namespace", peer.namespace_name()},
          {"endpoint", peer.endpoint()},
          {"turn", dotted(peer.gateway()) + ":" + std::to_string(relay_->options().port)},
          {"bot", {{"user_id", bot_user_}, {"device_id", bot_device_}}},
          {"conversations", {{"direct", direct_}, {"welcome", welcome_}}}};
}

}  // namespace vor::testing
