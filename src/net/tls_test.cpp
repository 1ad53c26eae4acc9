/*
 * Pins the exact diagnostic text that server names and certificate verifiers produce.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

namespace vor::net {
namespace {

TEST(TlsDiagnostics, NameTheCheckWithoutSecrets) {
  auto dns = *parse_server_name("vor.test");
  auto ip = *parse_server_name("::1");
  EXPECT_EQ(server_name_diagnostic(dns), R"(DnsName("vor.test"))");
  EXPECT_EQ(server_name_diagnostic(ip), R"(IpAddress("::1"))");
  EXPECT_EQ(TlsConfig::pinned("ab01", dns)->verifier_diagnostic(),
            R"(PinnedVerifier { fingerprint: "ab01", name: DnsName("vor.test") })");
  EXPECT_EQ(TlsConfig::any_certificate()->verifier_diagnostic(), "AnyCertificate");
  // Pinning a server certificate gives the configuration no identity of its own, and that is
  // reported as no value, not as an empty text.
  EXPECT_EQ(TlsConfig::pinned("ab01", dns)->identity_diagnostic(), std::nullopt);
}

}  // namespace
}  // namespace vor::net
