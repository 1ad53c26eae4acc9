// The administration window's access step and its proxy through the real
// dispatcher and the test server behind its tunnels (the window itself is
// tried in Chromium): what reaches the server, what comes back, and what is
// refused before a request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "app/admin_window.h"
#include "identity/authenticator/soft_authenticator.h"
#include "signed_in_driver.h"

namespace vor::testing {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The key the bridge's ceremonies reach: a software authenticator that
// keeps the options it was given and, as a key with the PRF extension
// would, answers with a PRF output; or one whose user cancels.
class RecordingKey : public webauthn::SecurityKeyBackend {
 public:
  RecordingKey(webauthn::SecurityKeyBackend* key, std::vector<json>& seen) : key_(key), seen_(seen) {}
  Result<webauthn::Json> make_credential(const webauthn::Json& options) override {
    return answer(options, [&] { return key_->make_credential(options); });
  }
  Result<webauthn::Json> get_assertion(const webauthn::Json& options) override {
    return answer(options, [&] { return key_->get_assertion(options); });
  }

 private:
  template <typename Ceremony>
  Result<webauthn::Json> answer(const webauthn::Json& options, Ceremony ceremony) {
    seen_.push_back(options);
    if (!key_) return fail(webauthn::key_error("key_cancelled", "the user closed the dialog"));
    auto credential = ceremony();
    if (credential) {
      (*credential)["vorPrf"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
      (*credential)["vorPrfEnabled"] = true;
    }
    return credential;
  }
  webauthn::SecurityKeyBackend* key_;
  std::vector<json>& seen_;
};

class AdminCommands : public SignedInCommandsTest {
 protected:
  void SetUp() override {
    SignedInCommandsTest::SetUp();
    server_->control("POST", "/users/" + alice_->user_id(), {{"admin", true}});
  }
  void TearDown() override {
    server_->control("POST", "/users/" + alice_->user_id(), {{"admin", false}});
    SignedInCommandsTest::TearDown();
  }
  std::string code() const {
    return server_->control("POST", "/totp", {{"user_id", alice_->user_id()}})["code"].get<std::string>();
  }
  shell::WebResponse request(std::string method, std::string path, Headers headers = {}, Bytes body = {}) {
    return app::answer_admin_request(driver().dispatcher().app(),
                                     {std::move(method), std::move(path), std::move(headers), std::move(body)});
  }
  // The server's administration access, for the pages (no window system
  // here, so the window itself fails to open).
  void grant_access() {
    EXPECT_EQ(driver().call("open_admin", json{{"code", code()}}.dump()).error(), "no window system");
  }
  static json body_json(const shell::WebResponse& answer) { return json::parse(to_text(answer.body), nullptr, false); }
  std::size_t admin_requests_seen() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["path"].get<std::string>().starts_with("/v1/admin/");
    return n;
  }
};

TEST_F(AdminCommands, AccessByCodeThenPagesThroughTheConnectionWithTheirHeadersFiltered) {
  // Without a code the server asks for one; with it, access is granted.
  EXPECT_EQ(driver().call("open_admin", json{{"code", nullptr}}.dump()).error(), "totp_required");
  grant_access();

  shell::WebResponse page = request("GET", "/users?page=2", {{"Accept", "text/html"}, {"Cookie", "a=1"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers, (Headers{{"content-type", "text/html; charset=utf-8"},
                                                      {"cache-control", "no-store"}, {"x-frame-options", "DENY"}}));
  EXPECT_NE(to_text(page.body).find("/users"), std::string::npos);
  const json last = server_->requests().back();
  EXPECT_EQ(last["path"], "/v1/admin/users");
  EXPECT_EQ(last["query"], "page=2");
}

// Each refused path answers 502 "invalid path" and never reaches the server.
TEST_F(AdminCommands, PathsThatWouldLeaveTheAdminAreaAreRefusedBeforeARequest) {
  const std::size_t before = admin_requests_seen();
  for (const char* path : {"//x", "/../me", "/%2E%2E/me", "/a%2fb", "/a\\b", "/%00", "/a%0Ab", "/a//b"}) {
    shell::WebResponse refused = request("GET", path);
    EXPECT_EQ(refused.status, 502) << path;
    EXPECT_EQ(json::parse(to_text(refused.body)), (json{{"error", "unreachable"}, {"detail", "invalid path"}})) << path;
  }
  // With the connection there, the window's refusals still answer locally.
  struct Case {
    const char* method;
    const char* path;
    std::size_t body;
    int status;
  };
  for (const Case& c : {Case{"TRACE", "/", 0, 405}, Case{"CONNECT", "/", 0, 405},
                        Case{"POST", "/echo", shell::kMaxBodyBytes + 1, 413}, Case{"GET", "/__vor/close", 0, 404},
                        Case{"POST", "/__vor/", 0, 404}, Case{"POST", "/__vor/x", 0, 404}}) {
    shell::WebResponse refused = request(c.method, c.path, {}, Bytes(c.body, 'x'));
    EXPECT_EQ(refused.status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(admin_requests_seen(), before);
  // Only the prefix's own folder is local: "/__vorx" is a page of the server.
  request("GET", "/__vorx");
  EXPECT_EQ(server_->requests().back()["path"], "/v1/admin/__vorx");
}

// The test server's echo area: every method arrives as it was asked, with
// the three forwarded headers and the body; the server's status comes back
// as it is (a redirect is not followed) and only the passed headers with
// visible ASCII values reach the page.
TEST_F(AdminCommands, EveryMethodArrivesAndTheServersStatusAndHeadersComeBackFiltered) {
  grant_access();
  const Headers sent = {{"Accept", "application/json"}, {"Content-Type", "text/plain"}, {"X-Vorlith", "1"},
                        {"Cookie", "a=1"}, {"Authorization", "Basic eA=="}};
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    const bool with_body = method != std::string("GET");
    shell::WebResponse answer = request(method, "/echo?x=1", sent, with_body ? to_bytes("hi") : Bytes());
    EXPECT_EQ(answer.status, 200) << method;
    EXPECT_EQ(answer.headers, (Headers{{"content-type", "application/json"}, {"cache-control", "no-store"}})) << method;
    EXPECT_EQ(body_json(answer), (json{{"method", method}, {"path", "/admin/echo"}, {"query", "x=1"},
                                       {"content_type", "text/plain"}, {"accept", "application/json"},
                                       {"x_vorlith", "1"}, {"cookie", nullptr}, {"body_length", with_body ? 2 : 0},
                                       {"body", with_body ? "hi" : ""}}))
        << method;
  }
  shell::WebResponse head = request("HEAD", "/echo");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(server_->requests().back()["method"], "HEAD");

  struct Case {
    const char* query;
    int status;
    Headers headers;
  };
  const Headers plain = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  Headers with_policy = plain;
  with_policy.emplace_back("content-security-policy", "default-src 'self'");
  for (const Case& c : {Case{"status=302", 302, plain},  // its Location stays behind
                        Case{"status=599", 599, plain}, Case{"status=404", 404, plain},
                        Case{"cookie=1", 200, plain},   // no Set-Cookie
                        Case{"csp=1", 200, with_policy},
                        Case{"control=1", 200, plain}}) {  // a value with a tab is dropped
    shell::WebResponse answer = request("GET", std::string("/echo?") + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.headers, c.headers) << c.query;
  }

  // Bodies up to the shell's limit go to the server whole; answers up to
  // 32 MiB come back whole, a larger one is refused.
  shell::WebResponse large = request("PUT", "/echo", {{"Content-Type", "application/octet-stream"}},
                                     Bytes(shell::kMaxBodyBytes, 'b'));
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(body_json(large)["body_length"], shell::kMaxBodyBytes);
  shell::WebResponse big = request("GET", "/echo?bytes=" + std::to_string(app::kMaxAdminAnswerBytes));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), app::kMaxAdminAnswerBytes);
  shell::WebResponse too_big = request("GET", "/echo?bytes=" + std::to_string(app::kMaxAdminAnswerBytes + 1));
  EXPECT_EQ(too_big.status, 502);
  EXPECT_EQ(body_json(too_big)["error"], "unreachable");
}

// Eight requests reach the server at once and 64 more wait their turn; the
// next one is answered 503 at once. Every admitted one is answered after.
TEST_F(AdminCommands, EightRunSixtyFourWaitAndTheNextIsBusy) {
  grant_access();
  const std::string hold = "load-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mutex mutex;
  std::vector<int> statuses;
  std::atomic<std::size_t> answered{0};
  {
    app::AdminRequests requests(driver().dispatcher().app());
    const std::size_t admitted = app::kAdminRequestsRunning + app::kAdminRequestsWaiting;
    for (std::size_t i = 0; i < admitted; ++i) {
      requests.handle({"GET", "/echo?hold=" + hold + "&i=" + std::to_string(i), {}, {}},
                      [&](shell::WebResponse answer) {
                        std::lock_guard lock(mutex);
                        statuses.push_back(answer.status);
                        ++answered;
                      });
    }
    const auto held = [&] { return server_->control("GET", "/admin-echo/held/" + hold)["held"].get<std::size_t>(); };
    for (int i = 0; i < 200 && held() < app::kAdminRequestsRunning; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(held(), app::kAdminRequestsRunning);
    EXPECT_EQ(answered.load(), 0u);

    std::optional<shell::WebResponse> busy;
    requests.handle({"GET", "/echo?after", {}, {}}, [&](shell::WebResponse answer) { busy = std::move(answer); });
    ASSERT_TRUE(busy);  // answered on the caller's thread, before anything waits
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(to_text(busy->body), R"({"error":"busy"})");

    server_->control("POST", "/admin-echo/release/" + hold);
    for (int i = 0; i < 600 && answered.load() < admitted; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answered.load(), admitted);
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<std::ptrdiff_t>(statuses.size()));
}

// The bridge runs the pages' ceremonies for the enrolled relying party only;
// the PRF request never reaches the key and the PRF output never the page.
TEST_F(AdminCommands, TheKeyBridgeServesTheEnrolledPartyAndKeepsThePrfFromThePage) {
  auto soft = authenticator::memory_soft_authenticator();
  std::vector<json> seen;
  webauthn::SecurityKeyBackend* key = soft.get();
  driver().core().security_key_source.set([&]() -> std::unique_ptr<webauthn::SecurityKeyBackend> {
    return std::make_unique<RecordingKey>(key, seen);
  });
  const std::string rp_id = alice_->link->device().rp_id;
  const auto bridge = [&](const char* ceremony, const json& options) {
    shell::WebResponse answer = request("POST", std::string("/__vor/webauthn/") + ceremony, {}, to_bytes(options.dump()));
    return std::pair{answer.status, body_json(answer)};
  };
  const json create = {{"rp", {{"id", rp_id}, {"name", "Org"}}},
                       {"user", {{"id", "dXNlcg"}, {"name", "alice"}, {"displayName", "Alice"}}},
                       {"challenge", "Y2hhbGxlbmdl"},
                       {"pubKeyCredParams", {{{"type", "public-key"}, {"alg", -7}}}},
                       {"vorPrf", json::object()}};
  auto [status, credential] = bridge("create", create);
  ASSERT_EQ(status, 200) << credential.dump();
  ASSERT_EQ(seen.size(), 1u);
  json expected_options = create;
  expected_options.erase("vorPrf");
  EXPECT_EQ(seen[0], expected_options);
  EXPECT_FALSE(credential.contains("vorPrf"));
  EXPECT_FALSE(credential.contains("vorPrfEnabled"));
  ASSERT_TRUE(credential.contains("id"));

  const json get = {{"rpId", rp_id},
                    {"challenge", "YWdhaW4"},
                    {"allowCredentials", {{{"type", "public-key"}, {"id", credential["id"]}}}},
                    {"vorPrf", {{"eval", {{"first", "c2FsdA"}}}}}};
  auto [got_status, assertion] = bridge("get", get);
  ASSERT_EQ(got_status, 200) << assertion.dump();
  EXPECT_EQ(assertion["id"], credential["id"]);
  EXPECT_FALSE(assertion.contains("vorPrf"));
  EXPECT_FALSE(seen.back().contains("vorPrf"));

  // Refused before the key is asked.
  const std::size_t asked = seen.size();
  json other_rp = create;
  other_rp["rp"]["id"] = "elsewhere.test";
  json no_rp_id = create;
  no_rp_id["rp"].erase("id");
  json other_rp_id = get;
  other_rp_id["rpId"] = "elsewhere.test";
  for (const auto& [ceremony, options] : {std::pair{"create", other_rp}, std::pair{"create", no_rp_id},
                                          std::pair{"get", other_rp_id}})
    EXPECT_EQ(bridge(ceremony, options), (std::pair{400, json{{"error", "wrong_rp_id"}}})) << options.dump();
  for (const char* body : {"not json", "[1]", ""}) {
    shell::WebResponse answer = request("POST", "/__vor/webauthn/get", {}, to_bytes(body));
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(body_json(answer), (json{{"error", "bad_request"}})) << body;
  }
  EXPECT_EQ(seen.size(), asked);

  // The user cancels: the key's code, as a command would answer it.
  key = nullptr;
  EXPECT_EQ(bridge("get", get), (std::pair{400, json{{"error", "key_cancelled"}, {"detail", ""}}}));

  // A get without rpId passes the check; the machine's own CTAP2 backend
  // then refuses it before it looks for a key.
  driver().core().security_key_source.set(nullptr);
  EXPECT_EQ(bridge("get", {{"challenge", "YWdhaW4"}}), (std::pair{400, json{{"error", "no RP ID"}, {"detail", ""}}}));
}

}  // namespace
}  // namespace vor::testing
