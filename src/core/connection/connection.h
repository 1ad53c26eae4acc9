// The enrolled device's link to its organisation's server, opened once and
// shared by everything that reaches the server.
//
// Opening it reads the device files, starts the WireGuard tunnel with a
// loopback forward of the server's HTTPS port (and of its call-relay port),
// waits for the handshake and builds two HTTPS clients for the server host
// (the device state's rp_id) that connect to that forward: TLS runs end to
// end inside the tunnel, with the enrolled authority as the only trust anchor
// and the device certificate shown when the server accepts the device key's
// scheme. The session fields are the SessionLink's, empty at open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "profile/profile.h"
#include "core/session/session.h"
#include "identity/device_key/device_key.h"
#include "net/net.h"
#include "records/records.h"
#include "tunnel/tunnel.h"

namespace vor::core {

inline constexpr std::uint16_t kServerHttpsPort = 443;
inline constexpr std::uint16_t kCallRelayPort = 3478;
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kPollTimeout{40'000};

class Connection : public session::SessionLink {
 public:
  // `lock` is the profile's, held while the connection lives.
  Connection(DeviceState device, std::shared_ptr<tunnel::TunnelHandle> tunnel, std::string base_url,
             std::shared_ptr<const net::HttpClient> client, std::shared_ptr<const net::HttpClient> poll_client,
             profile::SharedProfileLock lock = nullptr);

  // The state as read when the connection was opened; never changed.
  const DeviceState& device() const { return device_; }
  const tunnel::TunnelHandle& tunnel() const { return *tunnel_; }

  // The endpoint the server was last heard from; none before its first packet.
  std::optional<std::string> active_endpoint_text() const { return tunnel_->active_endpoint(); }
  // The local UDP forwards of the server's call-relay port.
  std::vector<tunnel::SocketAddress> call_relay_forwards() const { return tunnel_->udp_forward_addrs(kCallRelayPort); }

 private:
  const profile::SharedProfileLock profile_lock_;
  const DeviceState device_;
  // Stops when the last holder lets go, after which the clients' kept-alive
  // connections to the forward just fail.
  const std::shared_ptr<tunnel::TunnelHandle> tunnel_;
};

// An HTTPS client of the enrolled device: trusts the first certificate of
// `ca_pem` alone, wants `host` on the server's certificate, shows the first
// certificate of `cert_pem` signed by `key`, and connects every request to
// `forward_address`. Fails with "invalid CA certificate: ...", "invalid device
// certificate: ..." or "invalid server name \"...\"".
Result<std::shared_ptr<net::HttpClient>> build_device_client(std::string_view ca_pem, std::string_view cert_pem,
                                                             const identity::SharedDeviceKey& key, std::string_view host,
                                                             std::string_view forward_address,
                                                             std::chrono::milliseconds timeout);

// Opens the connection of the device whose files are in `profile`, holding
// the profile lock. Fails with "this device is not enrolled" when there is no
// "device.json", "the profile is in use by another process", "the server
// does not answer on {endpoints}" when the handshake doesn't complete in 10 s,
// or the device files', tunnel's or device key's own error. Nothing stays
// running after a failure. `options` say where the TPM is and which store
// protects the secret files (the user's default when none is given).
Result<std::shared_ptr<Connection>> open_connection(const std::filesystem::path& profile,
                                                    const identity::DeviceKeyOptions& options = {});

}  // namespace vor::core
