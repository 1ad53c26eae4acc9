/*
 * Builds one enrollment side for tests: a temporary folder with a master key store, a WireGuard
 * peer in its own network namespace, and the test server inside that namespace. The constructor's
 * order matters, because the server's listen addresses and its enrollment profile are read from
 * the finished peer. Afterwards the tests steer the server through its control routes, and reset()
 * puts faults, answers and certificate back between them.
 */
#include "enrollment_world.h"

#include <stdexcept>

#include "tunnel/tunnel.h"

namespace vor::testing {
namespace {

std::string dotted(std::uint32_t host_order) { return netstack::Ipv4Address{host_order}.to_string(); }

}  // namespace

EnrollmentWorld::EnrollmentWorld(const EnrollmentWorldOptions& world_options) {
  // A named world's folder carries its name, so that its leftovers can be found.
  std::string pattern = "/tmp/" + (world_options.name.empty() ? "vor-enrollment" : world_options.name + "-world") + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("enrollment world: no temporary folder");
  dir_ = pattern;
  secrets_ = platform::key_file_store(dir_ / "master.key");

  // The links' tunnel is a client of the server's peer like any other.
  auto link_keys = tunnel::generate_keypair();
  // A WireGuard preshared key is 32 bytes, just like a private key, so the private half of a
  // second pair serves as one; its public half is not used.
  auto preshared = tunnel::generate_keypair();
  if (!link_keys || !preshared) throw std::runtime_error("enrollment world: no WireGuard keys");
  // The peer gets the client's public key, and the profile posted below the matching private key;
  // both sides need the same preshared key or the handshake fails.
  peer_ = std::make_unique<tunnel::testing::WireguardPeer>(link_keys->public_key, preshared->private_key,
                                                           std::vector<std::string>{}, world_options.name);
  if (!peer_->ok())
    throw std::runtime_error("enrollment world: the network namespace and its WireGuard peer could not be made "
                             "(root and wireguard-go are needed): " + peer_->failure());

  const std::string gateway = dotted(peer_->gateway());
  TestServerOptions options;
  options.listen = gateway + ":443";
  options.network_namespace = peer_->namespace_name();
  options.extra_args = {"--enroll-listen", gateway + ":8443", "--setup-listen", dotted(peer_->endpoint_address()) + ":8790"};
  server_ = std::make_unique<TestServer>(options);
  server_->control("POST", "/enrollment/profile", {{"endpoint", peer_->endpoint()},
                                                   {"private_key", link_keys->private_key},
                                                   {"psk", preshared->private_key},
                                                   {"address", dotted(peer_->client_address())}});
}

EnrollmentWorld::~EnrollmentWorld() {
  // The server runs in the peer's namespace, so it ends before the peer does.
  server_.reset();
  peer_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

LinkFor EnrollmentWorld::link_for(const nlohmann::json& user, std::int64_t expires, std::string_view status) const {
  // The user comes first because the link is made for the id the server returns; at() throws if
  // the answer lacks it.
  auto made = server_->control("POST", "/users", user);
  auto link = server_->control("POST", "/enrollment/links",
                               {{"user_id", made.at("id")}, {"expires", expires}, {"status", status}});
  return {link.at("link"), made.at("id")};
}

std::string EnrollmentWorld::setup_address() const {
  return dotted(peer_->endpoint_address()) + ":" + std::to_string(server_->ready().at("setup_port").get<int>());
}

std::string EnrollmentWorld::setup_code() const { return server_->ready().at("setup_code"); }

// Counts up before use: the first path ends in "profile-1", and no path repeats within a world.
std::filesystem::path EnrollmentWorld::new_profile() { return dir_ / ("profile-" + std::to_string(++profiles_)); }

void EnrollmentWorld::reset() const {
  server_->control("DELETE", "/faults");
  server_->control("POST", "/enrollment/answer", {{"ca_pem", "good"}});
  server_->use_certificate("good");
  server_->clear_requests();
}

EnrollmentWorld& enrollment_world() {
  // Built once, on the first call; if the constructor throws, the next call tries again.
  static EnrollmentWorld world;
  return world;
}

}  // namespace vor::testing
