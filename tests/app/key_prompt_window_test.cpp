// The security-key prompt as a person meets it: the CTAP2 client over the
// authenticator model (its PIN set), the real dispatcher behind real
// Chromium under Xvfb, the PIN typed into the page's key dialog, and the
// ceremonies checked by the test server behind its WireGuard tunnel.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/admin_window.h"
#include "app/shell_channel.h"
#include "command_driver.h"
#include "core/connection/connection.h"
#include "core/messenger/messenger.h"
#include "fakes.h"
#include "identity/ctap2/host_backend.h"
#include "log_texts.h"
#include "shell_fixture.h"
#include "tunnel_test_server.h"

namespace vor::testing {
namespace {

using namespace std::chrono_literals;
using json::Document;
using nlohmann::json;

constexpr const char* kPin = "1234";

class KeyPromptInThePage : public ShellFixture {
 protected:
  static void SetUpTestSuite() { world_ = new TunnelTestServer(1); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    key_.set_pin(kPin);
    driver_.core().device_keys.secrets = &world_->secrets();
    driver_.core().security_key_source.set([this](std::shared_ptr<webauthn::KeyPrompt> prompt) {
      auto source = std::make_unique<ModelSource>([this] { return std::make_unique<ModelTransport>(key_); });
      return ctap2::security_key_backend(std::move(prompt), std::move(source));
    });
    commands_ = &dispatching_;
    admin_pages_ = std::make_unique<app::AdminRequests>(app());
    admin_requests_ = [this](shell::WebRequest request, shell::WebRespondFn respond) {
      admin_pages_->handle(std::move(request), std::move(respond));
    };
    ShellFixture::SetUp();
    app().shell = shell_.get();
    std::filesystem::create_directories(profile());  // as enrollment leaves it
    to_pages_.attach(shell_.get());
    driver_.recorder().also_deliver_to(&to_pages_);
  }
  void TearDown() override {
    driver_.recorder().also_deliver_to(nullptr);
    if (auto messenger = driver_.core().session.take()) messenger->close();
    admin_pages_.reset();  // its answers go through the shell
    ShellFixture::TearDown();
    app().shell = nullptr;
  }
  app::App& app() { return driver_.dispatcher().app(); }
  std::filesystem::path profile() const { return driver_.folders().data() / "com.vorlith.app" / "profile"; }
  // The security-key log's texts, each line that describes the key shortened
  // to its start; every log of the profile is checked for the PINs typed.
  std::vector<std::string> key_log(const std::vector<std::string>& typed) {
    for (const char* name : {"security-key.log", "call.log", "notify.log"})
      for (const std::string& text : test::log_texts(profile() / name))
        for (const std::string& pin : typed) EXPECT_EQ(text.find(pin), std::string::npos) << name << ": " << text;
    std::vector<std::string> texts = test::log_texts(profile() / "security-key.log");
    for (std::string& text : texts)
      if (text.starts_with("security key: versions [")) text = "security key: versions […]";
    return texts;
  }

  void connect_user(const json& user) {
    ProfileRequest request;
    request.user = user;
    profile_ = world_->write_profile(request);
    link_ = connect(profile_);
    driver_.core().connection.set(link_);
  }
  // A command of a ceremony, on a thread of its own while the page answers.
  std::future<test::Reply> start(std::string command, json args) {
    return std::async(std::launch::async,
                      [this, command, args] { return driver_.call(command, args.is_null() ? "" : args.dump()); });
  }

  // The key dialog's PIN form as the page shows it: its alert and hint
  // texts, or null while none is shown.
  Document pin_form(const std::string& label = "main") {
    return eval(label, "(() => { const f = document.querySelector('#vr-key-pin'); if (!f) return null;"
                       " const dialog = f.closest('[role=dialog]') ?? document.body;"
                       " return dialog.innerText; })()");
  }
  bool pin_form_shown(const std::string& label = "main") { return !pin_form(label).is_null(); }
  // Types into the PIN field as the keyboard would, then presses Continue.
  void type_pin(const std::string& pin, const std::string& label = "main") {
    ASSERT_TRUE(eventually([&] { return pin_form_shown(label); })) << "no PIN form in " << label;
    eval(label, "(() => { const input = document.querySelector('#vr-key-pin input[type=password]'); input.focus();"
                " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, " +
                    Document(pin).dump() + "); input.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
    ASSERT_TRUE(eventually([&] {
      return eval(label, "!document.querySelector('button[form=vr-key-pin][type=submit]').disabled").get<bool>();
    }));
    eval(label, "document.querySelector('button[form=vr-key-pin][type=submit]').click(), true");
  }
  // The dialog's Cancel, as the user presses it.
  void press_cancel(const std::string& label = "main") {
    eval(label, "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Cancel').click(),"
                " true");
  }
  // The key events in the order emitted, a repeat of the one before left out.
  std::vector<std::string> key_events() {
    std::vector<std::string> out;
    for (const auto& e : driver_.recorder().events()) {
      if (e.event != "key-status" && e.event != "key-pin") continue;
      std::string text = e.event == "key-pin" ? "pin " + json::parse(e.payload).dump() : json::parse(e.payload).get<std::string>();
      if (out.empty() || out.back() != text) out.push_back(std::move(text));
    }
    return out;
  }
  // What the main page heard of them, in the same form (keys sorted as the
  // parsed form above has them: the wire keeps the writer's order).
  std::vector<std::string> key_events_heard() {
    Document heard = eval("main", "(() => { const first = new Map(); const out = [];"
                                  " for (const [h, m] of window.__events) {"
                                  "   if (m.event !== 'key-status' && m.event !== 'key-pin') continue;"
                                  "   if (!first.has(m.event)) first.set(m.event, h);"
                                  "   if (first.get(m.event) !== h) continue;"
                                  "   const t = m.event === 'key-pin' ? 'pin ' + JSON.stringify(m.payload, Object.keys(m.payload).sort()) : m.payload;"
                                  "   if (out.at(-1) !== t) out.push(t); }"
                                  " return out; })()");
    return heard.get<std::vector<std::string>>();
  }
  Document fetch_from_admin(const std::string& path, const json& body) {
    return eval("admin", "fetch(" + Document(path).dump() + ", {method: 'POST', body: " + Document(body.dump()).dump() +
                             "}).then(async (r) => [r.status, await r.text()])");
  }
  json creation_options() const {
    return {{"rp", {{"id", link_->device().rp_id}, {"name", "Org"}}},
            {"user", {{"id", "YWRtaW4"}, {"name", "admin"}, {"displayName", "Admin"}}},
            {"challenge", "Y2hhbGxlbmdlLWNoYWxsZW5nZQ"},
            {"pubKeyCredParams", json::parse(R"([{"type":"public-key","alg":-7}])")}};
  }

  static TunnelTestServer* world_;
  Ctap2Model key_;
  test::CommandDriver driver_;
  app::DispatchingHandler dispatching_{driver_.dispatcher()};
  app::ShellEventSink to_pages_;
  std::unique_ptr<app::AdminRequests> admin_pages_;
  TestProfile profile_;
  std::shared_ptr<core::Connection> link_;
};
TunnelTestServer* KeyPromptInThePage::world_ = nullptr;

TEST_F(KeyPromptInThePage, TheTypedPinSetsUpTheKeyAfterAWrongOneThenSignsIn) {
  connect_user({{"username", "kim"}, {"passwordless", true}, {"history_salt", encode_base64url(to_bytes("history salt of thirty-two bytes"))}});
  ASSERT_EQ(json::parse(driver_.call("sign_in", R"({"password":""})").json())["step"], "setup");
  auto setup = start("first_setup", {{"password", std::string(kTestPassword)}, {"keyName", "blue"}, {"platform", false}});

  type_pin("9999");
  // Asked again, told why and how many tries are left.
  ASSERT_TRUE(eventually([&] {
    Document form = pin_form();
    return form.is_string() && form.get<std::string>().find("Wrong PIN.") != std::string::npos;
  })) << pin_form().dump();
  EXPECT_NE(pin_form().get<std::string>().find("7 attempts left before the key locks."), std::string::npos)
      << pin_form().dump();
  type_pin(kPin);
  ASSERT_EQ(setup.wait_for(30s), std::future_status::ready);
  test::Reply done = setup.get();
  ASSERT_TRUE(done.ok) << done.error();
  EXPECT_EQ(key_.pin_retries(), 8u);
  EXPECT_EQ(key_.credential_count(), 1u);

  const std::vector<std::string> expected = {
      "working", R"(pin {"fingerprint_blocked":false,"min_length":4,"new":false,"retries":8,"wrong":false})",
      "working", R"(pin {"fingerprint_blocked":false,"min_length":4,"new":false,"retries":7,"wrong":true})",
      "working", "touch", "done"};
  EXPECT_EQ(key_events(), expected);
  EXPECT_TRUE(eventually([&] { return key_events_heard() == expected; })) << ::testing::PrintToString(key_events_heard());
  // The dialog is gone with the ceremony.
  EXPECT_TRUE(eventually([&] { return eval("main", "!document.querySelector('[role=dialog]')").get<bool>(); }));

  // Signing in again by the key alone, with the PIN typed in the page.
  ASSERT_TRUE(driver_.call("sign_out").ok);
  ASSERT_EQ(json::parse(driver_.call("sign_in_quick").json())["step"], "key");
  auto sign_in = start("use_security_key", nullptr);
  type_pin(kPin);
  ASSERT_EQ(sign_in.wait_for(30s), std::future_status::ready);
  test::Reply signed_in = sign_in.get();
  EXPECT_TRUE(signed_in.ok) << signed_in.error();
  EXPECT_TRUE(link_->user().has_value());
  EXPECT_TRUE(link_->prf_slot());
  EXPECT_EQ(key_log({kPin, "9999"}), (std::vector<std::string>{"security key: versions […]", "security key: credential created (packed attestation, hmac-secret)", "security key: versions […]", "security key: signed in"}));
}

// Cancel in the dialog ends the ceremony; a second ceremony meanwhile is
// refused without touching the key; an administration page's ceremony
// brings the main window, where the dialog is, to the front.
TEST_F(KeyPromptInThePage, AdminCeremoniesRaiseMainOneRunsAtATimeAndCancelEndsIt) {
  connect_user({{"username", "ada"}});
  ASSERT_TRUE(app::open_admin_window(app()));
  wait_for_page("admin");
  ASSERT_TRUE(eventually([&] { return eval("admin", "document.hasFocus()").get<bool>(); }));
  EXPECT_FALSE(eval("main", "document.hasFocus()").get<bool>());

  eval("admin", "window.__created = fetch('/__vor/webauthn/create', {method: 'POST', body: " +
                    Document(creation_options().dump()).dump() + "}).then(async (r) => [r.status, await r.text()]), true");
  ASSERT_TRUE(eventually([&] { return pin_form_shown(); })) << eval("admin", "window.__created").dump();
  EXPECT_TRUE(eventually([&] { return eval("main", "document.hasFocus()").get<bool>(); }));

  // One PIN channel: another ceremony is refused before it reaches the key.
  const std::size_t received = key_.received.size();
  Document busy = fetch_from_admin("/__vor/webauthn/get", {{"rpId", link_->device().rp_id}, {"challenge", "Y2hhbGxlbmdl"}});
  EXPECT_EQ(busy[0], 400);
  EXPECT_EQ(json::parse(busy[1].get<std::string>())["error"], "key_busy");
  EXPECT_EQ(key_.received.size(), received);

  press_cancel();
  Document cancelled = eval("admin", "window.__created");
  EXPECT_EQ(cancelled[0], 400);
  EXPECT_EQ(json::parse(cancelled[1].get<std::string>())["error"], "key_cancelled") << cancelled.dump();
  EXPECT_TRUE(driver_.key_dialog().cancelled.load());
  EXPECT_EQ(key_.credential_count(), 0u);
  EXPECT_EQ(key_.pin_retries(), 8u);

  // The next ceremony starts uncancelled and completes with the PIN typed.
  ASSERT_TRUE(shell_->bring_to_front("admin"));
  ASSERT_TRUE(eventually([&] { return eval("admin", "document.hasFocus()").get<bool>(); }));
  eval("admin", "window.__created = fetch('/__vor/webauthn/create', {method: 'POST', body: " +
                    Document(creation_options().dump()).dump() + "}).then(async (r) => [r.status, await r.text()]), true");
  type_pin(kPin);
  EXPECT_TRUE(eval("main", "document.hasFocus()").get<bool>());
  Document created = eval("admin", "window.__created");
  EXPECT_EQ(created[0], 200) << created.dump();
  EXPECT_EQ(key_.credential_count(), 1u);
  EXPECT_FALSE(driver_.key_dialog().cancelled.load());
  EXPECT_EQ(key_log({kPin}), (std::vector<std::string>{"security key: versions […]", "security key: failed: key_cancelled: PIN not entered", "security key: versions […]", "security key: credential created (packed attestation)"}));
}

}  // namespace
}  // namespace vor::testing
