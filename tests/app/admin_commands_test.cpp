// The administration window's access step and its proxy through the real
// dispatcher and the test server behind its tunnels (the window itself is
// tried in Chromium): what reaches the server, what comes back, and what is
// refused before a request.
#include <gtest/gtest.h>

#include <string>

#include "app/admin_window.h"
#include "signed_in_driver.h"

namespace vor::testing {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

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
  shell::WebResponse request(std::string method, std::string path, Headers headers = {}) {
    return app::answer_admin_request(driver().dispatcher().app(), {std::move(method), std::move(path), std::move(headers), {}});
  }
  std::size_t admin_requests_seen() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["path"].get<std::string>().starts_with("/v1/admin/");
    return n;
  }
};

TEST_F(AdminCommands, AccessByCodeThenPagesThroughTheConnectionWithTheirHeadersFiltered) {
  // Without a code the server asks for one; with it, access is granted (no
  // window system here, so the window itself fails to open).
  EXPECT_EQ(driver().call("open_admin", json{{"code", nullptr}}.dump()).error(), "totp_required");
  EXPECT_EQ(driver().call("open_admin", json{{"code", code()}}.dump()).error(), "no window system");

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
  EXPECT_EQ(admin_requests_seen(), before);
}

}  // namespace
}  // namespace vor::testing
