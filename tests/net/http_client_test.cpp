// The HTTP client and the request frame through the real tunnel to the test
// server: what goes out, what comes back, bad answers, caps, time-outs and
// requests that run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/connection/connection.h"
#include "net/net.h"
#include "tunnel_test_server.h"

namespace vor::net {
namespace {

using namespace std::chrono_literals;
using vor::testing::TestProfile;
using vor::testing::TestServer;
using vor::testing::TunnelTestServer;

struct Greeting {
  std::string text;
};
// Describes a Greeting as an object with one string member, which is why a number in that place is
// refused with "expected a string".
constexpr auto json_record(const Greeting*) {
  using namespace vor::json;
  return record<Greeting>("struct Greeting", field("text", &Greeting::text));
}

// One server, device and connection serve the whole suite. The connection keeps its session token
// from one test to the next, so a test that depends on the token signs in or clears it itself.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxy settings that would break every request if they were honoured.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    // The order matters: the profile is written through the running server, and the connection is
    // then opened from that profile's directory and key options.
    world_ = new TunnelTestServer();
    server_ = &world_->server();
    device_ = new TestProfile(world_->write_user_profile(
        {{"username", "alice"}, {"password", "correct horse"}, {"totp", true}, {"admin", true}}));
    auto connection = core::open_connection(device_->dir, device_->key_options());
    if (!connection) throw std::runtime_error(connection.error().to_string());
    link_ = std::move(*connection);
  }
  static void TearDownTestSuite() {
    // The connection goes first, because its requests run through the tunnel to the server that
    // world_ owns.
    link_.reset();
    delete device_;
    delete world_;
  }
  void SetUp() override {
    ASSERT_TRUE(link_);
    // Faults and request records live in the shared server. Clearing both lets a test index its
    // own requests from 0.
    server_->control("DELETE", "/faults");
    server_->clear_requests();
  }

  // Signs in with password and TOTP through plain requests.
  static std::string sign_in() {
    // No session exists yet, so both sign-in steps use Auth::None. The token in the first answer
    // links the second step to it.
    auto step = api_post(*link_, "/auth/login", {{"password", "correct horse"}}, Auth::None);
    EXPECT_TRUE(step) << step.error().to_string();
    // The server hands out the code on its control route, and control calls do not appear in the
    // request records that tests count.
    auto code = server_->control("POST", "/totp", {{"user_id", device_->user_id}});
    auto session = api_post(*link_, "/auth/login/totp", {{"code", code["code"]}, {"token", (*step)["token"]}}, Auth::None);
    EXPECT_TRUE(session) << session.error().to_string();
    std::string token = (*session)["session_token"];
    EXPECT_TRUE(link_->set_token(token));
    return token;
  }
  // The port of the tunnel's loopback forward, which the URLs carry.
  static std::uint16_t forward_port() { return link_->tunnel().tcp_forward_addr(443)->port(); }

  static TunnelTestServer* world_;
  // Points into world_, so it is not deleted on its own and is valid only while world_ lives.
  static const TestServer* server_;
  static TestProfile* device_;
  static std::shared_ptr<core::Connection> link_;
};
TunnelTestServer* HttpTest::world_ = nullptr;
const TestServer* HttpTest::server_ = nullptr;
TestProfile* HttpTest::device_ = nullptr;
std::shared_ptr<core::Connection> HttpTest::link_;

TEST_F(HttpTest, RequestsGoOutInTheFrame) {
  std::string token = sign_in();
  auto session = get_json(*link_, "/session", Auth::None);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ((*session)["user"]["username"], "alice");
  ASSERT_TRUE(put_bytes_expect_ok(*link_, "/me/avatar", to_bytes("\x89PNG")));
  auto avatar = get_bytes(*link_, api_path({"users", device_->user_id, "avatar"}));
  ASSERT_TRUE(avatar) << avatar.error().to_string();
  EXPECT_EQ(*avatar, std::optional<Bytes>(to_bytes("\x89PNG")));
  ASSERT_TRUE(delete_expect_ok(*link_, "/me/avatar"));
  auto gone = get_bytes(*link_, api_path({"users", device_->user_id, "avatar"}));
  ASSERT_TRUE(gone) << gone.error().to_string();
  // A missing avatar is not an error: get_bytes succeeds with an empty optional.
  EXPECT_FALSE(gone->has_value());

  auto requests = server_->requests();
  // The indexes below follow the order of sending: 0 password, 1 TOTP, 2 session, 3 put, 4 get, 5
  // delete, 6 get.
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& request : requests) {
    EXPECT_EQ(request["headers"]["user-agent"], "Vorlith/" VOR_VERSION);
    EXPECT_EQ(request["headers"]["host"], "vor.test:" + std::to_string(forward_port()));
    EXPECT_EQ(request["client_cert"], device_->cert_fingerprint);
  }
  // Sign-in and the session description go without the session header.
  EXPECT_EQ(requests[0]["path"], "/v1/auth/login");
  EXPECT_EQ(requests[0]["body"], R"({"password":"correct horse"})");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_FALSE(requests[2]["headers"].contains("authorization"));
  EXPECT_EQ(requests[3]["headers"]["authorization"], "VorSession " + token);
  EXPECT_EQ(requests[3]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(requests[4]["path"], "/v1/users/" + device_->user_id + "/avatar");
  // Kept-alive connections are used again.
  EXPECT_EQ(requests[1]["remote_port"], requests[6]["remote_port"]);
}

TEST_F(HttpTest, AuthorisedRequestsWithoutSessionAreNotSent) {
  // An earlier test may have left its token on the shared connection, so it has to be dropped to
  // reach the signed-out state.
  link_->clear_token();
  auto refused = post_json_expect_ok(*link_, "/auth/logout", json::Document::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "not signed in");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpTest, BadAnswersGiveExactErrorsAndChangeNothing) {
  // Signing in takes two recorded requests, which are the 2 added to the count at the end: 12 rows
  // give 14 records.
  sign_in();
  auto token_before = link_->token();
  struct Row {
    const char* name;
    nlohmann::json fault;
    std::string error;
  };
  // Columns count from 1, so in {"text":5} the number stands at column 9. An HTTP error whose body
  // yields no error code is reported as "internal" with its status, while a reason from the server
  // is appended after the status. The two rows about caps ask for one byte more than the limit.
  const Row rows[] = {
      {"not JSON", {{"status", 200}, {"body", "hello"}, {"content_type", "text/plain"}},
       "invalid answer from the server: expected value at line 1 column 1"},
      {"wrong shape", {{"status", 200}, {"json", {{"text", 5}}}},
       "invalid answer from the server: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"empty body", {{"status", 200}, {"body", ""}},
       "invalid answer from the server: EOF while parsing a value at line 1 column 0"},
      {"empty answer", {{"status", 204}, {"body", ""}}, "unexpected empty answer"},
      {"broken off", {{"malformed", true}},
       "invalid answer from the server: EOF while parsing a value at line 1 column 37"},
      {"truncated", {{"truncate", true}}, "request failed: transfer closed with 100 bytes remaining to read"},
      {"over the cap", {{"oversize", kMaxJsonAnswer + 1}}, "answer too large"},
      {"error over the cap", {{"status", 500}, {"oversize", kMaxErrorAnswer + 1}}, "answer too large"},
      {"HTML error page", {{"status", 502}, {"body", "<html><h1>Bad Gateway</h1></html>"}, {"content_type", "text/html"}},
       "internal (HTTP 502)"},
      {"status without code", {{"status", 503}, {"json", {{"message", "down"}}}}, "internal (HTTP 503)"},
      {"redirect", {{"status", 302}, {"body", ""}, {"headers", {{"location", "https://elsewhere.test/"}}}},
       "internal (HTTP 302)"},
      {"server error", {{"status", 400}, {"json", {{"error", "bad_request"}, {"field", "text"}, {"reason", "too long"}}}},
       "bad_request (HTTP 400): too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json fault = row.fault;
    fault["path"] = "/me/greeting";
    server_->fault(fault);
    auto greeting = api_get<Greeting>(*link_, "/me/greeting");
    ASSERT_FALSE(greeting);
    EXPECT_EQ(greeting.error().to_string(), row.error);
    // A failed request must leave the session alone, so the token is compared after each row and
    // not just once at the end.
    EXPECT_EQ(link_->token(), token_before);
  }
  // Each bad answer was one request: nothing followed a redirect or retried.
  EXPECT_EQ(server_->requests().size(), std::size(rows) + 2);
}

TEST_F(HttpTest, CapsTakeBodiesUpToTheirLimit) {
  // A body of exactly the cap must pass; the test of bad answers covers the first size above it.
  server_->fault({{"path", "/big"}, {"oversize", kMaxJsonAnswer}});
  auto big = get_json(*link_, "/big", Auth::None);
  ASSERT_TRUE(big) << big.error().to_string();
  // The body is one JSON string, whose two quotes count towards the cap but are not part of the
  // decoded text.
  EXPECT_EQ(big->get_ref<const std::string&>().size(), kMaxJsonAnswer - 2);

  server_->fault({{"path", "/big-error"}, {"status", 500}, {"oversize", kMaxErrorAnswer}});
  auto error = get_json(*link_, "/big-error", Auth::None);
  ASSERT_FALSE(error);
  // "answer too large" here would mean that the cap is off by one. The filler body holds no error
  // code, hence "internal".
  EXPECT_EQ(error.error().to_string(), "internal (HTTP 500)");
}

TEST_F(HttpTest, ATokenWithLineBreaksIsRefusedAndTheOldOneKept) {
  std::string token = sign_in();
  server_->fault({{"path", "/auth/login/totp"}, {"status", 200},
                  {"json", {{"session_token", "abc\r\nX-Injected: 1"}, {"user", {{"id", "u"}}}}}});
  auto answer = api_post(*link_, "/auth/login/totp", {{"code", "000000"}, {"token", "t"}}, Auth::None);
  // The post itself succeeds, because an escaped line break is valid JSON. It matters only once
  // the token goes into a header line, so set_token is where it is refused.
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto stored = link_->set_token((*answer)["session_token"]);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "invalid session token");
  EXPECT_EQ(link_->token(), token);
}

TEST_F(HttpTest, CodesThatEndASessionReachTheCaller) {
  struct Row { const char* name; std::function<void()> arrange; const char* code; };
  const Row rows[] = {
      {"expired", [] { server_->control("POST", "/sessions/expire"); }, "session_expired"},
      {"unknown", [] { link_->set_token("forgotten-token").value(); }, "unauthenticated"},
      {"user disabled", [] { server_->control("POST", "/users/" + device_->user_id, {{"disabled", true}}); },
       "user_disabled"},
      {"device not active", [] { server_->control("POST", "/devices/" + device_->device_id, {{"status", "revoked"}}); },
       "device_not_active"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The sign-in has to come before arrange, which spoils the session, the user or the device.
    // The two control calls at the end of the round make the next sign-in possible again.
    sign_in();
    row.arrange();
    auto refused = delete_expect_ok(*link_, "/me/avatar");
    ASSERT_FALSE(refused);
    // Two contexts are wrapped around a copy of the error to show that the server's code is still
    // found beneath them.
    EXPECT_EQ(api_error_code(Error(refused.error()).context("deleting the avatar").context("profile")), row.code);
    server_->control("POST", "/users/" + device_->user_id, {{"disabled", false}});
    server_->control("POST", "/devices/" + device_->device_id, {{"status", "active"}});
  }
  // An error that did not come from a server's answer has no code to give.
  EXPECT_EQ(api_error_code(Error("could not connect to the server")), std::nullopt);
}

TEST_F(HttpTest, LongPollRunsBesideOrdinaryRequests) {
  sign_in();
  // The delay applies to /session alone, so the /auth/state requests below are answered without
  // it.
  server_->fault({{"path", "/session"}, {"delay_ms", 1500}});
  std::atomic<bool> poll_done = false;
  // The poll thread writes this and the test reads it only after the join. Only poll_done is read
  // while the thread may still run, so only that is atomic.
  Result<std::optional<json::Document>> polled = std::optional<json::Document>();
  std::thread poll([&] {
    polled = get_json_long(*link_, "/session");
    poll_done = true;
  });
  // Wait until the long poll is at the server, then ask on both clients.
  for (int i = 0; i < 200 && server_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto ordinary = get_json(*link_, "/auth/state", Auth::None);
  // Sampled before the join, since afterwards the flag is true in every case.
  bool ordinary_first = !poll_done;
  HttpRequest same_client;
  same_client.url = link_->request_url("/auth/state");
  auto beside = link_->poll_client().send(same_client);
  bool beside_first = !poll_done;
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  poll.join();
  ASSERT_TRUE(ordinary) << ordinary.error().to_string();
  ASSERT_TRUE(beside) << beside.error().to_string();
  EXPECT_TRUE(ordinary_first);
  EXPECT_TRUE(beside_first);
  ASSERT_TRUE(polled) << polled.error().to_string();
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ((**polled)["user"]["username"], "alice");
}

TEST_F(HttpTest, TimeOutsAndTransportFailuresAreTheClientsErrors) {
  auto tls = link_->client().options().tls;
  // Address and TLS set-up are those of the shared client, so only the limit differs: 300 ms
  // against an answer held back for 1500 ms.
  auto hasty = HttpClient::create({link_->client().options().connect_address, 300ms, tls}).value();
  // Two uses are needed, one for the request under the client's limit and one for the request with
  // its own.
  server_->fault({{"path", "/slow"}, {"delay_ms", 1500}, {"times", 2}});
  HttpRequest slow;
  slow.url = link_->request_url("/slow");
  auto late = hasty->send(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "the server did not answer in time");
  EXPECT_NE(late.error().to_string().find("timed out"), std::string::npos) << late.error().to_string();

  // A time-out of the request's own replaces the client's.
  slow.timeout = 300ms;
  auto own = link_->client().send(slow);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().code(), "the server did not answer in time");

  // Creating the client does not connect, so the closed port shows only when the request is sent.
  auto nowhere = HttpClient::create({"127.0.0.1:1", 5s, tls});
  ASSERT_TRUE(nowhere);
  HttpRequest request;
  request.url = "https://vor.test:1/v1/session";
  auto refused = (*nowhere)->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "could not connect to the server");
  EXPECT_NE(refused.error().to_string().find("Failed to connect"), std::string::npos) << refused.error().to_string();
}

TEST_F(HttpTest, ARequestWhoseBodyWentOutIsNotSentAgainOnAFreshConnection) {
  // Reads the records anew on each call. The filter by method matters, because the GET records are
  // still there when the POSTs are counted.
  auto count = [&](const std::string& method) {
    auto records = server_->requests();
    return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r["method"] == method && r["path"] == "/v1/echo"; });
  };
  // Each on a connection in use already, which the server then drops unanswered.
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // Leaves an open connection behind for the next request to reuse. libcurl retries only when a
    // reused connection turns out dead, so a fresh one would not show the difference.
    HttpRequest first;
    first.url = link_->request_url("/session");
    ASSERT_TRUE(link_->client().send(first));
    server_->fault({{"method", method}, {"path", "/echo"}, {"close", true}});
    HttpRequest request;
    request.method = method;
    request.url = link_->request_url("/echo");
    if (method == "POST") request.body = to_bytes(std::string_view(R"({"text":"once"})"));
    auto answer = link_->client().send(request);
    if (method == "GET") {
      // Nothing the server could have acted on: libcurl's retry stays.
      EXPECT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(count(method), 2);
    } else {
      ASSERT_FALSE(answer);
      // The server may have acted on the body before it dropped the connection, so a second POST
      // could do the work twice. The caller gets the failure instead.
      EXPECT_EQ(answer.error().code(), "request failed");
      EXPECT_EQ(count(method), 1);
    }
  }
}

TEST_F(HttpTest, UnsafeRequestsAreRefusedBeforeSending) {
  struct Row { const char* name; HttpRequest request; const char* error; };
  HttpRequest plain;
  plain.url = "http://vor.test:" + std::to_string(forward_port()) + "/v1/session";
  HttpRequest header;
  header.url = link_->request_url("/session");
  // Written out as it stands, this value would start a header of its own, just as the blank in the
  // method below would split the request line.
  header.headers = {{"X-Note", "a\r\nInjected: 1"}};
  HttpRequest method;
  method.url = link_->request_url("/session");
  method.method = "GET /x";
  const Row rows[] = {
      {"plain http", plain, "only https URLs are allowed"},
      {"line break in a header", header, "invalid header: X-Note"},
      {"bad method", method, "invalid HTTP method"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = link_->client().send(row.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), row.error);
  }
  EXPECT_TRUE(server_->requests().empty());
  // In turn: a name instead of an IP address, no port, port 0, a port above 65535, and a bracket
  // left open.
  for (const char* address : {"vor.test:443", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "[::1:5"}) {
    EXPECT_FALSE(HttpClient::create({address, 5s, TlsConfig::any_certificate()})) << address;
  }
}

}  // namespace
}  // namespace vor::net
