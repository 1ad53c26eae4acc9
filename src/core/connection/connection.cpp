/*
 * Brings up a connection from an enrolled device's stored profile: load the state, lock the
 * profile, start the WireGuard tunnel, wait for its handshake, then build HTTPS clients aimed at
 * the tunnel's local TCP forward. The order matters, since the forward's address exists only once
 * the tunnel runs. Two clients are made that differ only in their time-out, one for ordinary
 * requests and one for long polls. The finished Connection holds the state, the tunnel and the
 * profile lock together.
 */
#include "core/connection/connection.h"

#include <utility>

#include "base/text.h"
#include "crypto/openssl_ptr.h"

namespace vor::core {
namespace {

tunnel::Ipv4Address tunnel_address(const Ipv4Address& address) {
  std::uint32_t value = 0;
  // The first octet ends up in the highest byte: octets 1, 2, 3, 4 give 0x01020304.
  for (std::uint8_t octet : address.octets) value = (value << 8) | octet;
  return tunnel::Ipv4Address{value};
}

}  // namespace

Connection::Connection(DeviceState device, std::shared_ptr<tunnel::TunnelHandle> tunnel, std::string base_url,
                       std::shared_ptr<const net::HttpClient> client, std::shared_ptr<const net::HttpClient> poll_client,
                       profile::SharedProfileLock lock)
    : SessionLink(std::move(base_url), std::move(client), std::move(poll_client)),
      profile_lock_(std::move(lock)),
      device_(std::move(device)),
      tunnel_(std::move(tunnel)) {}

Result<std::shared_ptr<net::HttpClient>> build_device_client(std::string_view ca_pem, std::string_view cert_pem,
                                                             const identity::SharedDeviceKey& key, std::string_view host,
                                                             std::string_view forward_address,
                                                             std::chrono::milliseconds timeout) {
  auto authority = identity::parse_pem(as_bytes(ca_pem), "CERTIFICATE");
  if (!authority) return fail(std::move(authority.error()).context("invalid CA certificate"));
  auto certificate = identity::parse_pem(as_bytes(cert_pem), "CERTIFICATE");
  if (!certificate) return fail(std::move(certificate.error()).context("invalid device certificate"));
  auto tls_key = identity::device_key_as_openssl_key(key);
  if (!tls_key) return fail(std::move(tls_key.error()));
  // Takes over the key handle made above, so it is released when this function returns, on failure
  // as well.
  crypto::EvpPkey owned(*tls_key);  // the client keeps its own reference
  return net::build_device_client(*authority, *certificate, owned.get(), host, forward_address, timeout,
                                  key->debug_name());
}

Result<std::shared_ptr<Connection>> open_connection(const std::filesystem::path& profile,
                                                    const identity::DeviceKeyOptions& options) {
  auto loaded = profile::load_device_state(profile);
  if (!loaded) return fail(std::move(loaded.error()));
  // Loading can succeed and still find no state, which is a different case from a profile that
  // cannot be read.
  if (!*loaded) return fail("this device is not enrolled");
  // Taken before the secrets are read and the tunnel starts, and passed on to the Connection at
  // the end.
  auto lock = profile::lock_profile(profile);
  if (!lock) return fail(std::move(lock.error()));
  DeviceState state = std::move(**loaded);

  platform::MasterKeyStore& secrets = options.secrets ? *options.secrets : *platform::default_master_key_store();
  auto wireguard = profile::load_wireguard_secrets(profile, secrets);
  if (!wireguard) return fail(std::move(wireguard.error()));

  tunnel::TunnelConfig config;
  config.endpoints = state.endpoints;
  config.server_key = state.server_key;
  config.private_key = wireguard->private_key;
  config.preshared_key = wireguard->psk;
  // Only ports listed here get a local forward; the lookup of kServerHttpsPort further down relies
  // on this entry.
  config.tcp_ports = {kServerHttpsPort};
  config.udp_ports = {kCallRelayPort};
  config.address = tunnel_address(state.address);
  config.gateway = tunnel_address(state.gateway);
  auto started = tunnel::start_tunnel(config);
  // The key copies in the config are wiped before the result is looked at, so this happens whether
  // or not the tunnel started.
  secure_wipe(config.private_key);
  secure_wipe(config.preshared_key);
  if (!started) return fail(std::move(started.error()));
  // From here on a failure drops the handle, which stops the tunnel.
  std::shared_ptr<tunnel::TunnelHandle> tunnel = std::move(*started);

  // A started tunnel does not yet mean that the server answers. Waiting here turns an unreachable
  // server into a clear error that names the endpoints, instead of a later request time-out.
  if (!tunnel->wait_for_handshake(static_cast<std::uint64_t>(kHandshakeDeadline.count()), 0))
    return fail("the server does not answer on " + joined(state.endpoints, ", "));
  auto forward = tunnel->tcp_forward_addr(kServerHttpsPort);
  if (!forward) return fail("no relay");
  const std::string forward_address = forward->to_string();

  auto key = identity::load_device_key(state, profile, options);
  if (!key) return fail(std::move(key.error()));
  auto client = build_device_client(state.ca_pem, state.cert_pem, *key, state.rp_id, forward_address, kRequestTimeout);
  if (!client) return fail(std::move(client.error()));
  auto poll_client = build_device_client(state.ca_pem, state.cert_pem, *key, state.rp_id, forward_address, kPollTimeout);
  if (!poll_client) return fail(std::move(poll_client.error()));

  // The host stays the server's name while the port is that of the local forward. Built before the
  // return below, which moves `state` away.
  std::string base_url = "https://" + state.rp_id + ":" + std::to_string(forward->port()) + "/v1";
  return std::make_shared<Connection>(std::move(state), std::move(tunnel), std::move(base_url), std::move(*client),
                                      std::move(*poll_client), std::move(*lock));
}

}  // namespace vor::core
