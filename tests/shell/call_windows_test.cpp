// The incoming-call and call windows as the application opens them, in real
// Chromium under Xvfb with openbox: where they sit, the window manager's
// hints read back with xprop, closing by the window's own id, the page's
// close request, and the page's buttons reaching the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "app/call_windows.h"
#include "app/pump_rules/pump_rules.h"
#include "app/shell_channel.h"
#include "command_driver.h"
#include "log_texts.h"
#include "shell_fixture.h"

namespace vor::testing {
namespace {

using namespace std::chrono_literals;
using json::Document;

// The page's calls, recorded; the preferences answered in the test's
// theme and language, every other command null.
class PageCommands : public shell::CommandHandler {
 public:
  explicit PageCommands(std::string language) { prefs_.theme = "dark", prefs_.language = std::move(language); }
  void handle(shell::CommandCall call, shell::ReplyFn reply) override {
    std::string prefs;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      prefs = json::to_text(prefs_);
    }
    reply(shell::CommandReply::value(call.command == "get_prefs" ? prefs : "null"));
  }
  // The preferences pages read from now on, as JSON text.
  std::string set_look(std::string theme, std::string language) {
    std::lock_guard lock(mutex_);
    prefs_.theme = std::move(theme);
    prefs_.language = std::move(language);
    return json::to_text(prefs_);
  }
  std::vector<shell::CommandCall> named(std::string_view command) const {
    std::lock_guard lock(mutex_);
    std::vector<shell::CommandCall> out;
    for (const auto& c : calls_)
      if (c.command == command) out.push_back(c);
    return out;
  }

 private:
  Prefs prefs_;
  mutable std::mutex mutex_;
  std::vector<shell::CommandCall> calls_;
};

class CallWindows : public ShellFixture {
 protected:
  void SetUp() override {
    commands_ = &page_;
    also_on_window_event_ = [this](const shell::WindowEvent& e) { app::on_window_event(app_, e); };
    ShellFixture::SetUp();
    app_.shell = shell_.get();
    std::filesystem::create_directories(profile());  // as enrollment leaves it
  }
  void TearDown() override {
    app::process_ring().stop();
    ShellFixture::TearDown();
    if (HasFailure()) std::cerr << read_text(profile() / "call.log");
  }
  std::filesystem::path profile() const { return folders_.data() / "com.vorlith.app" / "profile"; }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  bool gone(const std::string& label) {
    return eventually([&] { return !shell_->has_window(label); });
  }
  int count_of(const std::string& event) {
    auto seen = events_seen();
    return static_cast<int>(std::count(seen.begin(), seen.end(), event));
  }
  // The screen under the window, as a PPM file in $VOR_PICTURE_DIR (to look
  // at) or next to the logs.
  void picture(const std::string& name, int left, int top, int width, int height) {
    Picture shot = capture_screen(left, top, width, height);
    const char* folder = std::getenv("VOR_PICTURE_DIR");
    std::ofstream out((folder ? std::filesystem::path(folder) : root_) / (name + ".ppm"), std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t p : shot.pixels) out << char(p >> 16) << char((p >> 8) & 0xff) << char(p & 0xff);
  }
  // A script giving the contrast ratio of an element's text against the
  // first opaque background at or above it.
  static std::string contrast_of(const std::string& selector) {
    return "(() => { const parse = (c) => c.match(/[\\d.]+/g).map(Number);"
           " const lum = ([r, g, b]) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 :"
           " ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };"
           " const el = document.querySelector(" + selector + "); let bg = el;"
           " while (bg && (parse(getComputedStyle(bg).backgroundColor)[3] ?? 1) < 1) bg = bg.parentElement;"
           " const a = lum(parse(getComputedStyle(el).color)); const b = lum(parse(getComputedStyle(bg ?? document.body).backgroundColor));"
           " return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); })()";
  }
  void picture_of(const std::string& label, const std::string& name) {
    Document at = eval(label, "[screenX, screenY, outerWidth, outerHeight]");
    picture(name, at[0].get<int>(), at[1].get<int>(), at[2].get<int>(), at[3].get<int>());
  }

  PageCommands page_{"fr"};
  test::TemporaryUserFolders folders_;  // the profile's logs
  app::Core core_;
  app::KeyDialog key_dialog_;
  test::EventRecorder events_;
  app::App app_{core_, key_dialog_, events_};
};

const CallEvent kCall{CallEvent::Type::incoming, "one", "call-1", "Inès & Co", "direct", ""};

TEST_F(CallWindows, IncomingWindowSitsAtTheWorkAreasCornerAboveTheOthersWithoutFrameOrTaskBarEntry) {
  app::open_incoming_window(app_, kCall, app::Language::French);
  wait_for_page("incoming");
  const std::string url = app::incoming_window_url(kCall);
  EXPECT_EQ(eval("incoming", "location.hash").get<std::string>(), url.substr(url.find('#')));
  // The shell gives the page its title once the window is in place.
  std::string title;
  EXPECT_TRUE(eventually([&] {
    title = eval("incoming", "document.title").get<std::string>();
    return title == "Appel entrant";
  })) << title;

  // 380 × 150 inside, its outer corner 24 and 72 px inside the work area's.
  Document placed;
  EXPECT_TRUE(eventually([&] {
    placed = eval("incoming",
                  "[innerWidth, innerHeight, screen.availLeft + screen.availWidth - screenX - outerWidth,"
                  " screen.availTop + screen.availHeight - screenY - outerHeight]");
    return placed == Document::parse("[380,150,24,72]");
  })) << placed.dump();

  const unsigned long window = find_client_window("Appel entrant");
  std::string state;
  EXPECT_TRUE(eventually([&] {
    state = window_property(window, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
  })) << state;
  EXPECT_NE(window_property(window, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos);
  const std::string sizes = window_property(window, "WM_NORMAL_HINTS");
  EXPECT_NE(sizes.find("minimum size: 380 by 150"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("maximum size: 380 by 150"), std::string::npos) << sizes;
  std::string frame;
  EXPECT_TRUE(eventually([&] {
    frame = window_property(window, "_NET_FRAME_EXTENTS");
    return frame.find("= 0, 0, 0, 0") != std::string::npos;
  })) << frame;
  picture_of("incoming", "incoming-fr-dark");

  // The page's answer reaches the command, from the incoming window.
  eval("incoming", "[...document.querySelectorAll('button')].at(-1).click(), true");
  ASSERT_TRUE(eventually([&] { return !page_.named("call_accept").empty(); }));
  auto accept = page_.named("call_accept").front();
  EXPECT_EQ(accept.window, "incoming");
  EXPECT_EQ(Document::parse(accept.args_json)["conversation"], "one");

  // A second call replaces the window: one "closed", one newer window.
  CallEvent second = kCall;
  second.conversation = "two";
  app::open_incoming_window(app_, second, app::Language::French);
  EXPECT_TRUE(eventually([&] {
    auto hash = shell_->evaluate("incoming", "location.hash");
    return hash && hash->find("two") != std::string::npos;
  }));
  EXPECT_EQ(count_of("closed incoming"), 1);
  wait_for_page("incoming");
  eval("incoming", "[...document.querySelectorAll('button')].at(0).click(), true");
  ASSERT_TRUE(eventually([&] { return !page_.named("call_decline").empty(); }));
  EXPECT_EQ(Document::parse(page_.named("call_decline").front().args_json)["conversation"], "two");

  app::close_incoming_window(app_);
  EXPECT_TRUE(gone("incoming"));
}

TEST_F(CallWindows, CallWindowIsReusedBusyForAnotherAndHungUpFourSecondsAfterAsking) {
  ASSERT_TRUE(app::open_call_window(app_, "alpha", "Team", "channel", false));
  wait_for_page("call");
  EXPECT_TRUE(app::open_call_window(app_, "alpha", "Team", "channel", false));
  auto busy = app::open_call_window(app_, "beta", "Other", "channel", false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "call_busy");

  // Its minimum size is the window manager's to keep.
  const unsigned long window = find_client_window("Team · Vorlith");
  std::string sizes;
  EXPECT_TRUE(eventually([&] {
    sizes = window_property(window, "WM_NORMAL_HINTS");
    return sizes.find("minimum size: 480 by 360") != std::string::npos;
  })) << sizes;

  const auto asked = std::chrono::steady_clock::now();
  app::hang_up_call_window(app_);
  EXPECT_EQ(events_.named("call-hangup").size(), 1u);
  ASSERT_TRUE(gone("call"));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 8s);
  EXPECT_EQ(core_.call_window_conversation.get(), std::nullopt);
  EXPECT_EQ(events_.named("call-state").size(), 1u);
}

// The delayed close of a window that is already gone must not hit the newer
// window that took its label, nor must that window's late "closed" report.
TEST_F(CallWindows, ANewerCallWindowOutlivesTheEarlierOnesDelayedClose) {
  ASSERT_TRUE(app::open_call_window(app_, "alpha", "Team", "channel", false));
  wait_for_page("call");
  const auto earlier = shell_->window_target("call");
  app::hang_up_call_window(app_);  // closes `earlier` in 4 s
  ASSERT_TRUE(shell_->close_window("call"));
  ASSERT_TRUE(gone("call"));
  ASSERT_TRUE(app::open_call_window(app_, "beta", "Other", "channel", false));
  wait_for_page("call");
  ASSERT_NE(shell_->window_target("call"), earlier);
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(shell_->has_window("call"));

  app::on_window_event(app_, {shell::WindowEvent::Kind::Closed, "call", *earlier});
  EXPECT_EQ(core_.call_window_conversation.get(), "beta");
}

TEST_F(CallWindows, AcceptingAnotherCallReplacesTheCallWindowWithinFiveSeconds) {
  ASSERT_TRUE(app::open_call_window(app_, "alpha", "Team", "channel", false));
  wait_for_page("call");
  const auto earlier = shell_->window_target("call");
  const auto began = std::chrono::steady_clock::now();
  auto accepted = std::async(std::launch::async, [&] { return app::accept_call(app_, "beta", "Other", "direct"); });
  // The earlier window's page has its 4 s to hang up, and the window goes
  // before the accept's 5 s wait for it runs out.
  std::chrono::steady_clock::duration gone{};
  ASSERT_TRUE(eventually([&] {
    gone = std::chrono::steady_clock::now() - began;
    return shell_->window_target("call") != earlier;
  }));
  EXPECT_GE(gone, 4s);
  EXPECT_LT(gone, 5s);
  // Then the new window's Chromium process starts, which takes seconds on a
  // loaded machine: that is not what the 5 s are about.
  ASSERT_EQ(accepted.wait_for(60s), std::future_status::ready);
  auto result = accepted.get();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(events_.named("call-hangup").size(), 1u);
  EXPECT_EQ(events_.named("call-accept").size(), 1u);
  std::string hash;
  EXPECT_TRUE(eventually([&] {
    auto now = shell_->evaluate("call", "location.hash");
    hash = now ? *now : now.error().to_string();
    return hash.find("beta") != std::string::npos;
  })) << hash;
  EXPECT_NE(shell_->window_target("call"), earlier);
  EXPECT_EQ(core_.call_window_conversation.get(), "beta");
  const std::string version(app::kVersion);
  EXPECT_EQ(test::log_texts(profile() / "call.log"),
            (std::vector<std::string>{version + " accept: beta",
                                      version + " accept: an earlier call window is still open, closing it"}));
}

// Closing the window as the user does: a page in a call refuses to unload,
// and the program hangs up first, then closes it.
TEST_F(CallWindows, ClosingACallWindowWhosePageRefusesHangsUpFirst) {
  ASSERT_TRUE(app::open_call_window(app_, "alpha", "Team", "channel", false));
  wait_for_page("call");
  // The user has used the page, so Chromium honours its prompt.
  eval("call", "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; }),"
               "document.body.click(), true");
  request_window_close(find_client_window("Team · Vorlith"));
  ASSERT_TRUE(eventually([&] { return count_of("close-requested call") == 1; }));
  EXPECT_TRUE(shell_->has_window("call"));
  EXPECT_EQ(events_.named("call-hangup").size(), 1u);
  EXPECT_TRUE(gone("call"));
}

// The incoming and call windows and the key dialog in both themes and both
// languages, each taken as a picture (set VOR_PICTURE_DIR to keep them).
TEST_F(CallWindows, EveryCallWindowAndTheKeyDialogInBothThemesAndLanguages) {
  struct Look {
    const char* theme;
    app::Language language;
    const char* lang;
    const char* incoming_title;
    const char* pin_title;
  };
  for (const Look& look : {Look{"dark", app::Language::English, "en", "Incoming call", "PIN of the security key"},
                           Look{"light", app::Language::English, "en", "Incoming call", "PIN of the security key"},
                           Look{"dark", app::Language::French, "fr", "Appel entrant", "Code PIN de la clé de sécurité"},
                           Look{"light", app::Language::French, "fr", "Appel entrant", "Code PIN de la clé de sécurité"}}) {
    const std::string name = std::string(look.lang) + "-" + look.theme;
    shell_->emit("prefs-changed", page_.set_look(look.theme, look.lang));

    app::open_incoming_window(app_, kCall, look.language);
    wait_for_page("incoming");
    EXPECT_TRUE(eventually([&] { return eval("incoming", "document.title").get<std::string>() == look.incoming_title; }));
    EXPECT_TRUE(eventually([&] {
      return eval("incoming", "[innerWidth, screen.availLeft + screen.availWidth - screenX - outerWidth]") ==
             Document::parse("[380,24]");
    }));
    std::this_thread::sleep_for(500ms);  // the page's fonts and icons
    picture_of("incoming", "incoming-" + name);
    EXPECT_GE(eval("incoming", contrast_of("'.cl-answer'")).get<double>(), 4.5) << name;


    ASSERT_TRUE(app::open_call_window(app_, "alpha", "Inès & Co", "direct", false));
    wait_for_page("call");
    EXPECT_TRUE(eventually([&] { return eval("call", "document.documentElement.lang").get<std::string>() == look.lang; }));
    // Here without a session the page says why the call can't start, in
    // the call window's own dark colours whatever the theme.
    EXPECT_TRUE(eventually([&] { return eval("call", "!!document.querySelector('.cw .vr-callout')").get<bool>(); }));
    std::this_thread::sleep_for(1s);
    picture_of("call", "call-" + name);
    EXPECT_GE(eval("call", contrast_of("'.cw .vr-callout-body'")).get<double>(), 4.5) << name;

    // The key dialog in the main window: a wrong PIN, then a touch.
    ASSERT_TRUE(shell_->bring_to_front("main"));
    shell_->emit_to("main", "key-pin", R"({"new":false,"retries":7,"wrong":true,"min_length":4,"fingerprint_blocked":false})");
    EXPECT_TRUE(eventually([&] {
      return eval("main", "document.querySelector('[role=dialog]')?.innerText ?? ''").get<std::string>().find(
                 look.pin_title) != std::string::npos;
    })) << name;
    std::this_thread::sleep_for(1500ms);  // a window just raised paints again
    picture_of("main", "key-pin-" + name);
    shell_->emit_to("main", "key-status", R"("done")");
    shell_->emit_to("main", "key-status", R"("touch")");
    std::this_thread::sleep_for(1500ms);
    picture_of("main", "key-touch-" + name);
    shell_->emit_to("main", "key-status", R"("done")");

    app::close_incoming_window(app_);
    ASSERT_TRUE(shell_->close_window("call"));
    ASSERT_TRUE(gone("call") && gone("incoming"));
  }
}

// A quit within the 4 s of a hang-up: the delayed close dies with the shell's
// loop instead of reaching a destroyed shell.
TEST_F(CallWindows, AQuitWithinTheHangUpsFourSecondsLeavesNothingBehind) {
  ASSERT_TRUE(app::open_call_window(app_, "alpha", "Team", "channel", false));
  wait_for_page("call");
  app::hang_up_call_window(app_);
  app_.shell = nullptr;
  quit_and_wait();
  std::this_thread::sleep_for(5s);
  SUCCEED();
}

// A call that arrives as the program leaves: once Chromium has ended, its
// window is not launched, since that Chromium would stay as a browser of its
// own (and the leaving program would wait for it).
TEST_F(CallWindows, NoWindowIsLaunchedOnceChromiumHasEnded) {
  shell_->quit();
  loop_.join();
  app::open_incoming_window(app_, kCall, app::Language::French);
  const std::string version(app::kVersion);
  EXPECT_EQ(test::log_texts(profile() / "call.log"),
            std::vector<std::string>{version + " incoming: window not shown: Chromium closed the channel"});
  app_.shell = nullptr;
  shell_.reset();
}

// The call commands through the real dispatcher, as the pages call them.
class CallCommandsFromPages : public ShellFixture {
 protected:
  void SetUp() override {
    commands_ = &dispatching_;
    also_on_window_event_ = [this](const shell::WindowEvent& e) { app::on_window_event(app(), e); };
    ShellFixture::SetUp();
    app().shell = shell_.get();
  }
  void TearDown() override {
    ShellFixture::TearDown();
    app().shell = nullptr;
  }
  app::App& app() { return driver_.dispatcher().app(); }
  // The page's answer: the value, or the error text.
  Document answer(const std::string& label, const std::string& cmd, const std::string& args = "null") {
    Document reply = call(label, cmd, args);
    return reply.is_object() ? reply["v"] : reply;
  }
  std::string window_state(const std::string& label) {
    auto bounds = shell_->window_bounds(label);
    return bounds ? bounds->state : bounds.error().to_string();
  }

  test::CommandDriver driver_;
  app::DispatchingHandler dispatching_{driver_.dispatcher()};
};

TEST_F(CallCommandsFromPages, FullScreenIsTheCallWindowsOwnAndCloseShutsOnlyTheCaller) {
  ASSERT_TRUE(app::open_call_window(app(), "alpha", "Team", "channel", false));
  wait_for_page("call");
  CallEvent ringing = kCall;
  app::open_incoming_window(app(), ringing, app::Language::English);
  wait_for_page("incoming");

  // Any other window is refused, and nothing changes.
  for (const char* label : {"main", "incoming"}) {
    Document refused = call(label, "call_fullscreen", "{on: true}");
    EXPECT_EQ(refused, (Document{{"ok", false}, {"v", "forbidden"}})) << label;
  }
  EXPECT_EQ(window_state("call"), "normal");

  EXPECT_EQ(answer("call", "call_fullscreen", "{on: true}"), true);
  EXPECT_TRUE(eventually([&] { return window_state("call") == "fullscreen"; })) << window_state("call");
  EXPECT_TRUE(eventually([&] { return eval("call", "innerWidth === screen.width").get<bool>(); }));
  // Null or nothing toggles.
  EXPECT_EQ(answer("call", "call_fullscreen", "{on: null}"), false);
  EXPECT_TRUE(eventually([&] { return window_state("call") == "normal"; })) << window_state("call");
  EXPECT_EQ(answer("call", "call_fullscreen"), true);
  EXPECT_TRUE(eventually([&] { return window_state("call") == "fullscreen"; })) << window_state("call");
  EXPECT_EQ(answer("call", "call_fullscreen", "{on: false}"), false);
  EXPECT_TRUE(eventually([&] { return window_state("call") == "normal"; })) << window_state("call");

  // From another window call_close does nothing; from the call page it
  // destroys that page's own window at once.
  EXPECT_EQ(answer("main", "call_close"), nullptr);
  EXPECT_EQ(answer("incoming", "call_close"), nullptr);
  EXPECT_TRUE(shell_->has_window("call"));
  EXPECT_TRUE(shell_->has_window("incoming"));
  const auto asked = std::chrono::steady_clock::now();
  eval("call", "__call('call_close', null), true");
  EXPECT_TRUE(eventually([&] { return !shell_->has_window("call"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(driver_.events_named("call-state").size(), 1u);
  EXPECT_TRUE(shell_->has_window("incoming"));
  EXPECT_EQ(app().core.call_window_conversation.get(), std::nullopt);
}

}  // namespace
}  // namespace vor::testing
