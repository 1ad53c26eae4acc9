// The enrollment request on the pinned-authority client, against the test server.
#include <gtest/gtest.h>

#include "net/enrollment_request.h"
#include "net/net.h"
#include "test_server.h"

namespace vor::net {
namespace {

using namespace std::chrono_literals;

EnrollRequest sample_request() {
  EnrollRequest request;
  request.csr_pem = "-----BEGIN CERTIFICATE REQUEST-----\n...\n";
  request.hostname = "laptop";
  request.os = "linux";
  request.client_version = "0.1.0";
  request.wg_public_key = "d2cga2V5";
  request.key_storage = "software";
  return request;
}

// The null verification code must read back as an empty optional, which the first request's checks
// rely on.
nlohmann::json sample_answer() {
  return {{"device_id", "d1"}, {"status", "pending"}, {"verification_code", nullptr}, {"certificate_pem", "CERT"},
          {"ca_pem", "CA"}, {"address", "10.7.0.2"}, {"psk", "cHNr"}, {"server_key", "a2V5"},
          {"gateway", "10.7.0.1"}, {"key_protection", "software"}};
}

TEST(EnrollmentRequestTest, GoesOutPinnedAndReadsTheAnswer) {
  vor::testing::TestServer server;
  auto client = build_enrollment_client(server.ca_fingerprint(), "vor.test", server.address());
  ASSERT_TRUE(client) << client.error().to_string();
  EnrollmentChannel channel{*client, server.base_url(), "VorEnroll c2VjcmV0"};

  // The fault names the path without the /v1 prefix, which the recorded request does carry.
  server.fault({{"path", "/enroll"}, {"status", 200}, {"json", sample_answer()}});
  auto enrolled = post_enroll_request(channel, sample_request());
  ASSERT_TRUE(enrolled) << enrolled.error().to_string();
  EXPECT_EQ(enrolled->device_id, "d1");
  EXPECT_FALSE(enrolled->verification_code);
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["path"], "/v1/enroll");
  EXPECT_EQ(sent["headers"]["authorization"], "VorEnroll c2VjcmV0");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent["body"], enroll_request_to_json(sample_request()));
  // The device gets its certificate only through this answer, so the server must have seen none on
  // the connection.
  EXPECT_TRUE(sent["client_cert"].is_null());

  struct Row { const char* name; nlohmann::json fault; std::string error; };
  // Written compactly, this object is 191 characters long, so column 191 in the expected text is
  // its closing brace: a missing field shows only once the object ends.
  auto without_psk = sample_answer();
  without_psk.erase("psk");
  const Row rows[] = {
      {"refused", {{"status", 400}, {"json", {{"error", "bad_request"}, {"field", "attestation"}}}}, "enrollment request failed: bad_request (HTTP 400)"},
      {"answer without psk", {{"status", 200}, {"json", without_psk}},
       "enrollment request failed: invalid answer from the server: missing field `psk` at line 1 column 191"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fault = row.fault;
    fault["path"] = "/enroll";
    server.fault(fault);
    auto refused = post_enroll_request(channel, sample_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), row.error);
  }

  // Building a client opens no connection, so this succeeds and only the request to port 1 fails.
  auto closed = build_enrollment_client(server.ca_fingerprint(), "vor.test", "127.0.0.1:1");
  ASSERT_TRUE(closed);
  auto undelivered = post_enroll_request({*closed, "https://vor.test:1/v1", "VorEnroll x"}, sample_request());
  ASSERT_FALSE(undelivered);
  // The two checks take the error apart: a single context added by the enrollment call, and the
  // transport's own text as the code.
  EXPECT_EQ(undelivered.error().contexts(), std::vector<std::string>{"enrollment request failed"});
  EXPECT_EQ(undelivered.error().code(), "could not connect to the server");
}

}  // namespace
}  // namespace vor::net
