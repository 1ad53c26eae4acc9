// A device of the test server: a user, a P-256 key made here, and the
// certificate the server's test authority issued for it.
#pragma once

#include <string>

#include "base/bytes.h"
#include "crypto/openssl_ptr.h"
#include "net/net.h"
#include "test_server.h"

namespace vor::testing {

struct TestDevice {
  std::string user_id;
  std::string device_id;
  std::string cert_fingerprint;
  Bytes ca_der;
  Bytes cert_der;
  crypto::EvpPkey key;
};

// The DER of the first certificate in a PEM text; throws on a bad one.
Bytes certificate_der(std::string_view pem);

// Makes a user (the JSON of the control route) and a device for it.
TestDevice make_device(const TestServer& server, const nlohmann::json& user = {{"username", "alice"}});

// The device connection's TLS set-up for a device, expecting `name`.
std::shared_ptr<const net::TlsConfig> device_tls(const TestDevice& device, std::string_view name = "vor.test");

// A client that connects to the test server.
std::shared_ptr<net::HttpClient> client_for(const TestServer& server, std::shared_ptr<const net::TlsConfig> tls,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vor::testing
