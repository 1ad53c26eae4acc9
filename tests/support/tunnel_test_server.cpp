/*
 * Builds a tunnel peer with a server inside its namespace, then writes device profiles that can
 * connect through it. The constructor makes one key pair for each tunnel slot, gives the public
 * keys to the peer and starts the server on the peer's gateway address. write_profile joins the
 * two sides: the server supplies the user, the device and the certificate, the peer supplies the
 * addresses, endpoint and key. connect and sign_in_with_password then take such a profile to a
 * signed-in session. Profiles point to the key store held here, so the TunnelTestServer must
 * outlive their use.
 */
#include "tunnel_test_server.h"

#include <stdexcept>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "profile/profile.h"

namespace vor::testing {
namespace {

// The netstack and the device record have separate address types, so the value passes through its
// dotted text.
Ipv4Address record_address(std::uint32_t host_order) {
  return *Ipv4Address::parse(netstack::Ipv4Address{host_order}.to_string());
}

}  // namespace

// TOTP is switched on because sign_in_with_password throws when the server asks for no code.
ProfileRequest password_user(const std::string& name, std::size_t tunnel) {
  ProfileRequest request;
  request.user = {{"username", name}, {"display_name", name + " D"}, {"password", kTestPassword}, {"totp", true}};
  request.tunnel = tunnel;
  return request;
}

TunnelTestServer::TunnelTestServer(std::size_t tunnels, std::string rp_id) {
  char pattern[] = "/tmp/vor-tunnel-server-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("tunnel test server: no temporary folder");
  dir_ = pattern;
  secrets_ = platform::key_file_store(dir_ / "master.key");

  // At least one slot, even for 0, because clients_[0] is used below without a check.
  for (std::size_t i = 0; i < std::max<std::size_t>(tunnels, 1); ++i)
    clients_.push_back(value_or_throw(tunnel::generate_keypair(), "client keys"));
  // A WireGuard preshared key is 32 bytes in base64, as a private key is, so a generated private
  // key serves. All slots share it.
  preshared_key_ = value_or_throw(tunnel::generate_keypair(), "preshared key").private_key;
  std::vector<std::string> extra;
  // Slot 0 is passed as the peer's first key, so the extras start at 1: three tunnels give two
  // extra keys.
  for (std::size_t i = 1; i < clients_.size(); ++i) extra.push_back(clients_[i].public_key);
  peer_ = std::make_unique<tunnel::testing::WireguardPeer>(clients_[0].public_key, preshared_key_, extra);
  if (!peer_->ok())
    throw std::runtime_error("tunnel test server: the network namespace and its WireGuard peer could not be made "
                             "(root and wireguard-go are needed): " + peer_->failure());

  TestServerOptions options;
  options.listen = netstack::Ipv4Address{peer_->gateway()}.to_string() + ":443";
  options.rp_id = std::move(rp_id);
  options.network_namespace = peer_->namespace_name();
  server_ = std::make_unique<TestServer>(options);
}

// The server goes first because it runs inside the peer's namespace. Errors from removing the
// folder are dropped, since a destructor must not throw.
TunnelTestServer::~TunnelTestServer() {
  server_.reset();
  peer_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestProfile TunnelTestServer::write_profile(const ProfileRequest& request) {
  // Checked before anything is made, so a wrong slot leaves no folder behind and no user on the
  // server.
  if (request.tunnel >= clients_.size()) throw std::runtime_error("write_profile: no such tunnel slot");
  TestProfile profile;
  profile.dir = dir_ / ("profile-" + std::to_string(++profiles_));
  profile.secrets = secrets_.get();
  if (auto made = create_private_folder(profile.dir); !made) throw std::runtime_error(made.error().to_string());

  if (request.user_id) {
    profile.user_id = *request.user_id;
    // The caller gives just the id, and the device record needs the name too. An id the server
    // does not list leaves the username empty.
    auto users = server_->control("GET", "/state")["users"];
    for (const auto& user : users)
      if (user.value("id", "") == profile.user_id) profile.username = user.value("username", "");
  } else {
    auto user = server_->control("POST", "/users", request.user);
    profile.user_id = user.at("id");
    profile.username = user.at("username");
  }

  // The key comes before the device: the server is sent its public half and answers with the
  // certificate, while the private half stays in the profile folder.
  auto key = value_or_throw(identity::create_device_key(identity::KeyStorageChoice::Software,
                                                        profile.dir / profile::kDeviceKeyFile, profile.key_options()),
                            "device key");
  auto device = server_->control("POST", "/devices", {{"user_id", profile.user_id},
                                                      {"public_key_hex", to_hex(key.key->public_key())},
                                                      {"status", request.status}});
  profile.device_id = device.at("device_id");
  profile.cert_fingerprint = device.at("fingerprint");

  DeviceState state;
  state.server_name = "Test organisation";
  state.rp_id = server_->rp_id();
  state.user = profile.username;
  state.device_id = profile.device_id;
  state.device_name = "test device " + std::to_string(profiles_);
  // Slot 2 gets client_address() + 2. The private key written below is taken from the same slot,
  // and the two must stay together.
  state.address = record_address(peer_->client_address() + static_cast<std::uint32_t>(request.tunnel));
  state.gateway = record_address(peer_->gateway());
  state.endpoints = {peer_->endpoint()};
  state.server_key = peer_->public_key();
  state.ca_pem = server_->ca_pem();
  state.cert_pem = device.at("cert_pem");
  state.key_storage = key.storage;
  state.key_protection = "software";
  state.status = request.status;
  state.enrolled_at = unix_seconds_now();
  if (auto saved = profile::save_device_state(state, profile.dir); !saved)
    throw std::runtime_error(saved.error().to_string());

  // Written with the store that profile.secrets points to, so key_options() gives a reader the
  // matching one.
  WgSecrets secrets{clients_[request.tunnel].private_key, preshared_key_};
  if (auto written = profile::write_secret_file(profile.dir / profile::kWireguardSecretsFile,
                                             as_bytes(wg_secrets_to_json(secrets)), *secrets_);
      !written)
    throw std::runtime_error(written.error().to_string());
  return profile;
}

TestProfile TunnelTestServer::write_user_profile(const nlohmann::json& user) {
  ProfileRequest request;
  request.user = user;
  return write_profile(request);
}

std::shared_ptr<core::Connection> connect(const TestProfile& profile) {
  return value_or_throw(core::open_connection(profile.dir, profile.key_options()), "connection");
}

SessionUser sign_in_with_password(const TestServer& server, session::SessionLink& link,
                                  const std::string& user_id, std::string_view password) {
  // The password alone gives a step holding a token, which login_totp needs together with the
  // code. `totp` points into `step`, so `step` has to stay alive until then.
  auto step = value_or_throw(session::login_password(link, password), "sign-in");
  const auto* totp = std::get_if<session::TotpRequired>(&step);
  if (!totp) throw std::runtime_error("sign-in: the server asked for no TOTP code");
  const std::string code = server.control("POST", "/totp", {{"user_id", user_id}})["code"];
  return value_or_throw(session::login_totp(link, totp->token, code), "sign-in");
}

}  // namespace vor::testing
