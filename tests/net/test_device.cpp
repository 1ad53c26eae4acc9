/*
 * Registers a device with the test server and builds the TLS clients that act for it. make_device
 * creates the user, generates a P-256 pair, sends only the public half and bundles the issued
 * certificate with the private key. device_tls turns that bundle into a configuration for one
 * expected server name, which client_for puts into a client that connects to the server's address.
 * Failed results are thrown, so callers need not check them.
 */
#include "test_device.h"

#include <stdexcept>

#include <openssl/pem.h>

#include "crypto/ec.h"

namespace vor::testing {
namespace {

// Writes the high four bits first, so the byte 0x4f becomes "4f".
std::string hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

Bytes certificate_der(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) throw std::runtime_error("bad certificate PEM");
  // A null pointer makes i2d_X509 allocate the buffer itself, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  X509_free(cert);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

TestDevice make_device(const TestServer& server, const nlohmann::json& user) {
  auto made = server.control("POST", "/users", user);
  auto pair = crypto::p256_generate();
  // The user has to exist first, because the device is registered under its id.
  auto device = server.control("POST", "/devices", {{"user_id", made.at("id")}, {"public_key_hex", hex(pair.public_key)}});
  auto key = crypto::p256_private_key_object(pair.private_key.view());
  if (!key) throw std::runtime_error(key.error().to_string());
  return TestDevice{made.at("id"), device.at("device_id"), device.at("fingerprint"), certificate_der(server.ca_pem()),
                    certificate_der(device.at("cert_pem").get<std::string>()), std::move(*key)};
}

std::shared_ptr<const net::TlsConfig> device_tls(const TestDevice& device, std::string_view name) {
  auto server_name = net::parse_server_name(name);
  if (!server_name) throw std::runtime_error(server_name.error().to_string());
  auto tls = net::TlsConfig::anchored(device.ca_der, device.cert_der, device.key.get(), *server_name);
  if (!tls) throw std::runtime_error(tls.error().to_string());
  return *tls;
}

std::shared_ptr<net::HttpClient> client_for(const TestServer& server, std::shared_ptr<const net::TlsConfig> tls,
                                            std::chrono::milliseconds timeout) {
  auto client = net::HttpClient::create({server.address(), timeout, std::move(tls)});
  if (!client) throw std::runtime_error(client.error().to_string());
  return *client;
}

}  // namespace vor::testing
