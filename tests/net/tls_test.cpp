// Server certificates the clients must refuse or accept, and when the device
// certificate is shown, against the real test server.
#define OPENSSL_SUPPRESS_DEPRECATED  // a failing key needs the legacy EC_KEY_METHOD

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/err.h>

#include "net/net.h"
#include "test_device.h"
#include "test_server.h"

namespace vor::net {
namespace {

using vor::testing::TestDevice;
using vor::testing::TestServer;

// The server and the device are made once and shared, while each test chooses the certificate the
// server presents. Clients are built anew for the connections, so a handshake really takes place
// for each certificate.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    // The device is registered with the running server, whose authority issues its certificate, so
    // the server has to be made first.
    device_ = new TestDevice(vor::testing::make_device(*server_));
  }
  static void TearDownTestSuite() {
    delete device_;
    delete server_;
  }
  // The chosen certificate is state of the shared server, so it is put back for the next test,
  // even when an assertion ended this one early.
  void TearDown() override { server_->use_certificate("good"); }

  // GET /session through a new client (so no connection or session is reused).
  static Result<HttpAnswer> get(std::shared_ptr<const TlsConfig> tls, std::string_view host = "vor.test") {
    auto client = vor::testing::client_for(*server_, std::move(tls));
    HttpRequest request;
    // The host appears only in the URL. The client connects to the server's address whatever the
    // host says, so names that do not resolve can be used.
    request.url = "https://" + std::string(host) + ":" + std::to_string(server_->port()) + "/v1/session";
    return client->send(request);
  }
  // Dereferences without a check, so it is only for names known to be valid.
  static ServerName name(std::string_view text) { return *parse_server_name(text); }

  static TestServer* server_;
  static TestDevice* device_;
};
TestServer* TlsTest::server_ = nullptr;
TestDevice* TlsTest::device_ = nullptr;

struct Refusal {
  const char* variant;
  const char* name;       // the name the client expects
  const char* error;      // our text
  const char* fragment;   // a stable part of the TLS library's text
};

TEST_F(TlsTest, DeviceConnectionRefusesServersOutsideItsAuthorityAndName) {
  // The cases vary one property at a time: the authority, the name, the validity period or the
  // purpose. A name found only in the certificate's common name does not count, and an IP address
  // does not match a DNS entry with the same text.
  const Refusal rows[] = {
      {"other_authority", "vor.test", "server certificate refused", "self-signed certificate in certificate chain"},
      {"common_name_only", "vor.test", "server certificate refused", "hostname mismatch"},
      {"wrong_name", "vor.test", "server certificate refused", "hostname mismatch"},
      {"connect_name_only", "vor.test", "server certificate refused", "hostname mismatch"},
      {"expired", "vor.test", "server certificate refused", "certificate has expired"},
      {"self_signed", "vor.test", "server certificate refused", "self-signed certificate"},
      {"unknown_intermediate", "vor.test", "server certificate refused", "unable to get local issuer certificate"},
      {"client_purpose_only", "vor.test", "server certificate refused", "unsuitable certificate purpose"},
      {"ip_as_dns_name", "127.0.0.1", "server certificate refused", "IP address mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    server_->use_certificate(row.variant);
    // Only the expected name changes with the row. The URL keeps the host vor.test, even where the
    // client expects 127.0.0.1.
    auto answer = get(vor::testing::device_tls(*device_, row.name));
    ASSERT_FALSE(answer);
    // The code is the client's own wording and the fragment comes from the TLS library, so the
    // library's text is searched and not compared whole.
    EXPECT_EQ(answer.error().code(), row.error);
    EXPECT_NE(answer.error().to_string().find(row.fragment), std::string::npos) << answer.error().to_string();
  }
}

TEST_F(TlsTest, DeviceConnectionAcceptsItsAuthorityWhateverHostTheUrlNames) {
  struct Row { const char* variant; const char* name; const char* url_host; };
  const Row rows[] = {
      {"good", "vor.test", "vor.test"},
      {"via_intermediate", "vor.test", "vor.test"},
      // The expected name is the client's own, not the URL's host.
      {"good", "vor.test", "other.test"},
      // An IP-address name matches the certificate's IP entries.
      {"ip_name", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.variant) + " " + row.url_host);
    server_->use_certificate(row.variant);
    auto answer = get(vor::testing::device_tls(*device_, row.name), row.url_host);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(TlsTest, PinnedClientTrustsOnlyTheLastCertificateWithThePinnedDigest) {
  std::string pin = server_->ca_fingerprint();
  // The same digest in capitals must be refused, which shows that the pin is compared as exact
  // text and not by value.
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row { const char* variant; std::string pin; const char* error; const char* fragment; };
  // The pin is held against the last certificate the server sends. An extra certificate after the
  // right authority therefore fails, and a lone leaf has no authority to compare. The last two
  // rows have the right pin and still fail, because name and validity are checked as well.
  const Row rows[] = {
      {"good", pin, nullptr, nullptr},
      {"via_intermediate", pin, nullptr, nullptr},
      {"leaf_only", pin, "no CA in the server chain", nullptr},
      {"extra_after_authority", pin, "the server CA does not match the enrollment link", nullptr},
      {"other_authority", pin, "the server CA does not match the enrollment link", nullptr},
      {"unknown_intermediate", pin, "the server CA does not match the enrollment link", nullptr},
      {"good", upper, "the server CA does not match the enrollment link", nullptr},
      {"wrong_name", pin, "server certificate refused", "hostname mismatch"},
      {"expired", pin, "server certificate refused", "certificate has expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    server_->use_certificate(row.variant);
    // The pin belongs to the client, so each row needs one of its own, which also rules out
    // reusing a connection from the row before.
    auto client = build_enrollment_client(row.pin, "vor.test", server_->address());
    ASSERT_TRUE(client) << client.error().to_string();
    HttpRequest request;
    request.url = server_->base_url() + "/session";
    auto answer = (*client)->send(request);
    if (row.error == nullptr) {
      // The handshake passed; without a device certificate the server says no.
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(answer->status, 401);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), row.error);
    if (row.fragment) {
      EXPECT_NE(answer.error().to_string().find(row.fragment), std::string::npos) << answer.error().to_string();
    }
  }
}

TEST_F(TlsTest, SetupClientAcceptsWhatTheOthersRefuse) {
  auto client = build_setup_client(std::chrono::seconds(20));
  ASSERT_TRUE(client) << client.error().to_string();
  // These variants fail on the device connection. Here an answer with any status is enough, since
  // it proves that the handshake went through.
  for (const char* variant : {"self_signed", "expired", "other_authority"}) {
    SCOPED_TRACE(variant);
    server_->use_certificate(variant);
    // No name override: the host must resolve by itself.
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/v1/session";
    auto answer = (*client)->send(request);
    ASSERT_TRUE(answer) << answer.error().to_string();
  }
}

TEST_F(TlsTest, ClientsRefuseBadNamesAndCertificatesBeforeConnecting) {
  // The build functions check their input before any connection, so each error below comes from
  // the builder and not from a request.
  auto bad_host = build_device_client(device_->ca_der, device_->cert_der, device_->key.get(), "a b", server_->address(),
                                      std::chrono::seconds(30));
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().to_string(), "invalid server name \"a b\"");
  auto bad_ca = build_device_client(to_bytes("not DER"), device_->cert_der, device_->key.get(), "vor.test",
                                    server_->address(), std::chrono::seconds(30));
  ASSERT_FALSE(bad_ca);
  // Only the context is compared here and for the device certificate, which leaves the detail
  // beneath it open.
  EXPECT_EQ(bad_ca.error().contexts(), std::vector<std::string>{"invalid CA certificate"});
  auto bad_cert = build_device_client(device_->ca_der, Bytes{}, device_->key.get(), "vor.test", server_->address(),
                                      std::chrono::seconds(30));
  ASSERT_FALSE(bad_cert);
  EXPECT_EQ(bad_cert.error().contexts(), std::vector<std::string>{"invalid device certificate"});
  auto bad_pin_host = build_enrollment_client(server_->ca_fingerprint(), "-x-", server_->address());
  ASSERT_FALSE(bad_pin_host);
  EXPECT_EQ(bad_pin_host.error().to_string(), "invalid server name \"-x-\"");
}

TEST_F(TlsTest, DeviceCertificateGoesOnlyToServersThatTakeP256Signatures) {
  // Registering devices and earlier tests may have left records, and the checks below count
  // exactly two.
  server_->clear_requests();
  auto shown = get(vor::testing::device_tls(*device_));
  ASSERT_TRUE(shown) << shown.error().to_string();
  EXPECT_EQ(shown->status, 200);

  server_->use_certificate("no_p256_client_scheme");
  auto withheld = get(vor::testing::device_tls(*device_));
  ASSERT_TRUE(withheld) << withheld.error().to_string();
  // The handshake still succeeds when the certificate is withheld. The refusal is an HTTP answer
  // from the server, not a TLS error.
  EXPECT_EQ(withheld->status, 401);
  EXPECT_EQ(to_text(withheld->body), R"({"error":"client_certificate_required"})");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["client_cert"], device_->cert_fingerprint);
  EXPECT_TRUE(requests[1]["client_cert"].is_null());
}

// A key whose signing fails, like a key store that refuses.
int refuse_to_sign(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*, EC_KEY*) {
  // The text is reported before returning, because the 0 tells OpenSSL only that signing failed
  // and not why.
  report_signing_failure("signing with the device key failed: the key store refused");
  return 0;
}
ECDSA_SIG* refuse_to_sign_sig(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) {
  // OpenSSL has a second signing hook that returns a signature object, where null means failure.
  // Both hooks refuse, so the result does not depend on which one the handshake uses.
  report_signing_failure("signing with the device key failed: the key store refused");
  return nullptr;
}

TEST_F(TlsTest, DeviceKeyThatFailsToSignFailsTheHandshake) {
  // Starts from a copy of the default method, so that the signing hooks can be replaced without
  // changing the default for other keys.
  EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_get_default_method());
  int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
  // EC_KEY_METHOD_set_sign sets all three hooks at once, so the default set-up hook is fetched
  // here to be passed back unchanged.
  EC_KEY_METHOD_get_sign(EC_KEY_get_default_method(), nullptr, &setup, nullptr);
  EC_KEY_METHOD_set_sign(method, refuse_to_sign, setup, refuse_to_sign_sig);
  EC_KEY* ec = EVP_PKEY_get1_EC_KEY(device_->key.get());
  EC_KEY_set_method(ec, method);
  crypto::EvpPkey failing(EVP_PKEY_new());
  EVP_PKEY_set1_EC_KEY(failing.get(), ec);

  // The configuration is accepted, because the public key still belongs to the certificate. The
  // fault shows only when the handshake asks for a signature.
  auto tls = TlsConfig::anchored(device_->ca_der, device_->cert_der, failing.get(), name("vor.test"));
  ASSERT_TRUE(tls) << tls.error().to_string();
  auto answer = get(*tls);
  EC_KEY_free(ec);
  EC_KEY_METHOD_free(method);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "TLS handshake failed: signing with the device key failed: the key store refused");
}

TEST(ServerNameTest, ReadsDnsNamesAndIpAddresses) {
  struct Row { const char* text; bool ok; bool ip; };
  // Single-label names and IPv6 addresses without brackets are accepted. Blanks, empty labels, a
  // leading hyphen, underscores and letters outside ASCII are refused.
  const Row rows[] = {
      {"vor.test", true, false}, {"a-b.c1.example", true, false}, {"localhost", true, false},
      {"127.0.0.1", true, true}, {"::1", true, true}, {"fe80::1", true, true},
      {"has blank.test", false, false}, {"", false, false}, {"-lead.test", false, false},
      {"a..b", false, false}, {"under_score.test", false, false}, {"é.test", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto name = parse_server_name(row.text);
    // Has to be an ASSERT, because the next check dereferences the result when a name was
    // expected.
    ASSERT_EQ(name.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(name->is_ip, row.ip);
    }
  }
  EXPECT_EQ(parse_server_name("a b").error().to_string(), "invalid server name \"a b\"");
  // A DNS label may have at most 63 characters, so 64 is the first length to fail. The first 19
  // characters are exactly "invalid server name", which leaves the quoted name out of the
  // comparison.
  EXPECT_EQ(parse_server_name(std::string(64, 'a') + ".test").error().code().substr(0, 19), "invalid server name");
}

}  // namespace
}  // namespace vor::net
