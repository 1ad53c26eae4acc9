// The administration window in real Chromium: its own origin served by the
// application's handler, the local routes, no binding, no new windows, no
// navigation away, and its origin closed to every other window. Without a
// connection every proxied request answers 503; the proxy itself is tried
// against the test server in the session tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/admin_window.h"
#include "command_driver.h"
#include "shell_fixture.h"

namespace vor::testing {
namespace {

using namespace std::chrono_literals;
using json::Document;

class AdminWindow : public ShellFixture {
 protected:
  void SetUp() override {
    requests_ = std::make_unique<app::AdminRequests>(app_);
    admin_requests_ = [this](shell::WebRequest request, shell::WebRespondFn respond) {
      {
        std::lock_guard lock(paths_mutex_);
        paths_.push_back(request.path);
      }
      requests_->handle(std::move(request), std::move(respond));
    };
    ShellFixture::SetUp();
    app_.shell = shell_.get();
    ASSERT_TRUE(app::open_admin_window(app_));
    wait_for_page("admin");
  }
  void TearDown() override {
    requests_.reset();  // its answers go through the shell
    ShellFixture::TearDown();
  }
  // Status, Cache-Control and body of a request the admin page makes.
  Document fetch_from_admin(const std::string& method, const std::string& path) {
    return eval("admin", "fetch(" + Document(path).dump() + ", {method: " + Document(method).dump() +
                             "}).then(async (r) => [r.status, r.headers.get('cache-control'), await r.text()])");
  }

  test::TemporaryUserFolders folders_;
  app::Core core_;
  app::KeyDialog key_dialog_;
  test::EventRecorder events_;
  app::App app_{core_, key_dialog_, events_};
  std::unique_ptr<app::AdminRequests> requests_;
  bool handled(std::string_view part) {
    std::lock_guard lock(paths_mutex_);
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return p.find(part) != p.npos; });
  }
  std::mutex paths_mutex_;
  std::vector<std::string> paths_;
};

TEST_F(AdminWindow, LocalRoutesAnswerAndEveryOtherRequestNeedsTheConnection) {
  EXPECT_EQ(eval("admin", "[location.origin, typeof vorlithPost]"),
            Document::parse(R"(["https://admin.vorlith.invalid", "undefined"])"));
  // Placement lands a moment after the page.
  EXPECT_TRUE(eventually([&] { return eval("admin", "[innerWidth, innerHeight]") == Document::parse("[1280, 860]"); }))
      << eval("admin", "[innerWidth, innerHeight]").dump();
  const std::string not_connected = R"({"error":"not_connected"})";
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"GET", "/", 503, not_connected}, Case{"DELETE", "/__vorx", 503, not_connected},
                        Case{"GET", "/users?page=2", 503, not_connected}, Case{"GET", "/__vor/close", 404, ""},
                        Case{"POST", "/__vor/", 404, ""}, Case{"POST", "/__vor/x", 404, ""},
                        Case{"POST", "/__vor/webauthn/get", 503, not_connected},
                        Case{"POST", "/__vor/activity", 204, ""}}) {
    Document answer = fetch_from_admin(c.method, c.path);
    EXPECT_EQ(answer, (Document{c.status, "no-store", c.body})) << c.method << " " << c.path;
  }
  EXPECT_EQ(events_.named("admin-activity").size(), 1u);
  EXPECT_TRUE(shell_->has_window("admin"));

  // Its minimum size is the window manager's to keep.
  const unsigned long window = find_client_window(std::string(app::kAdminTitle));
  std::string sizes;
  for (int i = 0; i < 50 && sizes.find("minimum size: 900 by 600") == std::string::npos; ++i) {
    sizes = window_property(window, "WM_NORMAL_HINTS");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(sizes.find("minimum size: 900 by 600"), std::string::npos) << sizes;

  // The window goes at once, with the page that asked.
  eval("admin", "fetch('/__vor/close', {method: 'POST'}); true");
  for (int i = 0; i < 100 && shell_->has_window("admin"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shell_->has_window("admin"));
}

TEST_F(AdminWindow, OpensNoWindowLeavesNoOriginAndServesNoOtherWindow) {
  eval("admin", "setTimeout(() => { window.open('/elsewhere'); const a = document.createElement('a');"
                "a.href = '/x'; a.target = '_blank'; document.body.append(a); a.click(); }), true");
  std::this_thread::sleep_for(3s);
  for (const auto& event : events_seen()) EXPECT_TRUE(event == "opened main" || event == "opened admin") << event;

  eval("admin", "setTimeout(() => { location.href = 'https://elsewhere.invalid/'; }), true");
  std::string origin;
  for (int i = 0; i < 100 && origin != "\"https://admin.vorlith.invalid\""; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = shell_->evaluate("admin", "location.origin");
    origin = now ? *now : "";
  }
  EXPECT_EQ(origin, "\"https://admin.vorlith.invalid\"");

  // An app window may not reach the admin origin: refused before the handler.
  eval("main", "fetch('https://admin.vorlith.invalid/__vor/close?from=main', {method: 'POST', mode: 'no-cors'})"
               ".then(() => 'answered', () => 'failed')");
  eval("main", "new Promise((r) => { const f = document.createElement('iframe');"
               "f.src = 'https://admin.vorlith.invalid/?from=main'; f.onload = () => r(true); document.body.append(f); })");
  EXPECT_FALSE(handled("from=main"));
  EXPECT_TRUE(shell_->has_window("admin"));
}

// Requests that never reach the server: the exact answer for each.
TEST(AdminRequests, RefusedMethodsAndBodiesAnswerWithoutTheConnection) {
  app::Core core;
  app::KeyDialog key_dialog;
  test::EventRecorder events;
  app::App app{core, key_dialog, events};
  struct Case {
    std::string method;
    std::string path;
    std::size_t body;
    int status;
  };
  for (const Case& c : {Case{"TRACE", "/", 0, 405}, Case{"CONNECT", "/", 0, 405}, Case{"QUERY", "/", 0, 405},
                        Case{"POST", "/", shell::kMaxBodyBytes + 1, 413}, Case{"GET", "/__vor/close", 0, 404},
                        Case{"POST", "/__vor/webauthn/create", 3, 503}, Case{"PATCH", "/a", 0, 503}}) {
    shell::WebRequest request{c.method, c.path, {}, Bytes(c.body, 'x')};
    shell::WebResponse answer = app::answer_admin_request(app, request);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(std::find(answer.headers.begin(), answer.headers.end(), std::pair<std::string, std::string>{
                                                                          "Cache-Control", "no-store"}),
              answer.headers.end());
  }
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace vor::testing
