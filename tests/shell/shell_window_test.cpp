// The shell under Xvfb with the real page: windows, the channel, the grant
// check, events, permissions and the byte route.
#include <algorithm>

#include "shell_fixture.h"

namespace vor::testing {
namespace {

using json::Document;

// A value as text, so that comparisons read plainly: strings bare, the rest as JSON.
std::string text(const Document& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string x_window_of(const std::string& title) {
  std::string ids = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", title});
  return ids.substr(0, ids.find('\n'));
}

TEST_F(ShellFixture, MainWindowIsASecureAppPageOfItsOwnSizeAndClass) {
  Document page = eval("main",
                       "({origin: location.origin, secure: isSecureContext, post: typeof vorlithPost,"
                       " inner: [innerWidth, innerHeight], left: screenX, top: screenY, outer: [outerWidth, outerHeight],"
                       " screen: [screen.availWidth, screen.availHeight]})");
  EXPECT_EQ(text(page["origin"]), "https://app.vorlith.invalid");
  EXPECT_EQ(text(page["secure"]), "true");
  EXPECT_EQ(text(page["post"]), "function");
  // The first window's first load was ours: the page was neither reloaded
  // nor sent anywhere after an error page.
  EXPECT_EQ(text(eval("main", "[performance.getEntriesByType('navigation')[0].type, history.length]")),
            R"(["navigate",1])");
  // The document went out before Chromium answered the window's set-up, yet
  // the page's very first call, made as it starts, found the binding.
  ASSERT_FALSE(handler_.calls().empty());
  EXPECT_EQ(handler_.calls().front().command, "get_prefs");
  Document answer = call("main", "app_info");
  ASSERT_EQ(text(answer["ok"]), "true") << answer.dump();
  EXPECT_EQ(text(answer["v"]["window"]), "main");

  // Placement lands a moment after the page: poll for it.
  for (int i = 0; i < 40 && text(page["inner"]) != "[1200,800]"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    page = eval("main", "({inner: [innerWidth, innerHeight], left: screenX, top: screenY,"
                        " outer: [outerWidth, outerHeight], screen: [screen.availWidth, screen.availHeight]})");
  }
  EXPECT_EQ(text(page["inner"]), "[1200,800]");
  int centred_left = (page["screen"][0].get<int>() - page["outer"][0].get<int>()) / 2;
  int centred_top = (page["screen"][1].get<int>() - page["outer"][1].get<int>()) / 2;
  EXPECT_NEAR(page["left"].get<int>(), centred_left, 2);
  EXPECT_NEAR(page["top"].get<int>(), centred_top, 2);

  // The window manager sees our class, and the page's title as the name.
  std::string id = x_window_of("Vorlith");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(run_program({"xprop", "-id", id, "WM_CLASS"}).find("\"Vorlith\""), std::string::npos);

  // Ctrl with +, - or 0 on the real keyboard leaves the page's scale alone.
  activate_window(id);
  double before = eval("main", "devicePixelRatio").get<double>();
  for (const char* key : {"ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0"}) run_program({"xdotool", "key", key});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(eval("main", "devicePixelRatio").get<double>(), before);

  // The user can't make it smaller than 380 x 600: the hint is on the X
  // window, and the window manager keeps to it.
  std::string hints;
  for (int i = 0; i < 50 && hints.find("minimum size: 380 by 600") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hints = run_program({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  }
  EXPECT_NE(hints.find("minimum size: 380 by 600"), std::string::npos) << hints;
  run_program({"xdotool", "windowsize", "--sync", id, "200", "200"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(text(eval("main", "[innerWidth >= 380, innerHeight >= 600]")), "[true,true]");

  // Camera and microphone granted on the app origin, the rest denied.
  Document states = eval("main",
                         "Promise.all(['camera', 'microphone', 'geolocation', 'notifications'].map("
                         "(name) => navigator.permissions.query({name}).then((s) => s.state)))");
  EXPECT_EQ(states.dump(), R"(["granted","granted","denied","denied"])");
}

// What a page leaves unpainted shows the program's dark background, not
// Chromium's white: here the admin origin's plain "not found" answer, a
// document with no background of its own.
TEST_F(ShellFixture, APageThatPaintsNoBackgroundShowsTheDarkOne) {
  open({.label = "admin", .origin = shell::WindowOrigin::Admin, .title = "Admin", .width = 400, .height = 300,
        .position = std::pair{40, 40}});
  ASSERT_TRUE(eventually([&] { return text(eval("admin", "document.body?.innerText ?? ''")) == "not found"; }));
  std::uint32_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    try {
      // Asked again each time: a busy window manager may still be placing
      // the window. The lower right quarter of the page: no text there.
      const Document at = eval("admin", "[screenX + outerWidth - innerWidth, screenY + outerHeight - innerHeight]");
      const Picture shot = capture_screen(at[0].get<int>() + 200, at[1].get<int>() + 150, 150, 100);
      seen = shot.at(0, 0);
      return std::all_of(shot.pixels.begin(), shot.pixels.end(), [](std::uint32_t p) { return p == 0x0A0B0D; });
    } catch (const std::runtime_error&) {
      return false;  // the window moved while it was read
    }
  })) << std::hex << "a pixel reads " << seen;
}

TEST_F(ShellFixture, EveryOtherWindowIsLabelledAndOnlyGrantedOnesMayCall) {
  open({.label = "call", .route = "#/call", .title = "Call", .width = 640, .height = 480});
  open({.label = "incoming", .route = "#/incoming", .title = "Incoming", .width = 360, .height = 200,
        .position = std::pair{20, 20}});
  open({.label = "other", .title = "Other", .width = 400, .height = 300});
  open({.label = "admin", .origin = shell::WindowOrigin::Admin, .title = "Admin", .width = 400, .height = 300});

  for (const char* label : {"main", "call", "incoming"}) {
    Document answer = call(label, "app_info", R"({"x": 1})");
    EXPECT_EQ(text(answer["ok"]), "true") << label << answer.dump();
    EXPECT_EQ(text(answer["v"]["window"]), label);
    EXPECT_EQ(text(answer["v"]["args"]), R"({"x":1})");
  }
  EXPECT_EQ(text(call("other", "app_info")["v"]), "command not allowed from this window");
  EXPECT_EQ(text(call("other", "plugin:event|listen", R"({"event":"x","handler":1})")["v"]),
            "command not allowed from this window");
  // The admin page is served on its own origin and gets no binding at all.
  EXPECT_EQ(text(eval("admin", "[location.origin, typeof vorlithPost].join(' ')")),
            "https://admin.vorlith.invalid undefined");

  // Names are exact; a permission name or a shell query is no command.
  for (const char* name : {"App_info", "app_info ", "", "send-message", "plugin:window|title", "plugin:dialog|open"})
    EXPECT_EQ(text(call("main", name)["v"]), std::string("command not found: ") + name) << name;

  // The admin page can post to the byte route across origins; the grant
  // check refuses it by its frame and Origin.
  EXPECT_EQ(text(eval("admin",
                      "fetch('https://app.vorlith.invalid/.vorlith/invoke/app_info', {method: 'POST', body: 'x',"
                      " mode: 'no-cors'}).then((r) => r.type)")),
            "opaque");
  for (const auto& c : handler_.calls()) EXPECT_NE(c.window, "admin");

  // Camera and microphone only on the app origin.
  EXPECT_EQ(eval("admin", "Promise.all(['camera', 'microphone'].map((name) =>"
                          " navigator.permissions.query({name}).then((s) => s.state)))")
                .dump(),
            R"(["denied","denied"])");

  // Events reach app windows that listen: all of them, or the one named.
  for (const char* label : {"main", "call"})
    call(label, "plugin:event|listen", R"({"event":"test-event","target":{"kind":"Any"},"handler":77})");
  shell_->emit_to("call", "test-event", R"({"n":1})");
  shell_->emit("test-event", R"({"n":2})");
  EXPECT_EQ(text(call("call", "plugin:event|emit", R"({"event":"call-state","payload":{"s":1}})")["ok"]), "true");
  EXPECT_EQ(text(call("main", "plugin:event|emit", R"({"event":"prefs-changed","payload":{}})")["v"]),
            "event not allowed from a page: prefs-changed");
  auto seen = [&](const std::string& label) {
    return eval(label, "JSON.stringify(__events.filter(([h, m]) => h === 77).map(([h, m]) => m.payload))")
        .get<std::string>();
  };
  for (int i = 0; i < 20 && seen("main").find("\"n\":2") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen("call"), R"([{"n":1},{"n":2}])");
  EXPECT_EQ(seen("main"), R"([{"n":2}])");

  // Closing a window is reported once, by its label; its label is free again.
  ASSERT_TRUE(shell_->close_window("incoming"));
  for (int i = 0; i < 40 && shell_->has_window("incoming"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shell_->has_window("incoming"));
  auto events = events_seen();
  EXPECT_EQ(std::count(events.begin(), events.end(), "closed incoming"), 1);
  EXPECT_FALSE(shell_->set_content_protection("main", true));
}

TEST_F(ShellFixture, ByteRouteCarriesRawBodiesAndByteAnswersWithinItsLimit) {
  auto post = [&](const std::string& command, const std::string& init) {
    return eval("main", "fetch('/.vorlith/invoke/" + command + "', " + init +
                            ").then(async (r) => ({status: r.status, type: r.headers.get('content-type'),"
                            " body: r.headers.get('content-type') === 'image/png' ?"
                            " Array.from(new Uint8Array(await r.arrayBuffer())).length : await r.text()}))");
  };
  // Every byte value survives the trip (the lossy postData is not used).
  Document raw = post("set_avatar_image",
                      "{method: 'POST', headers: {'content-type': 'application/octet-stream', 'x-name': 'me.png'},"
                      " body: new Uint8Array(Array.from({length: 256}, (_, i) => i))}");
  EXPECT_EQ(text(raw["status"]), "200");
  EXPECT_EQ(text(raw["body"]), R"({"name":"me.png","size":256})");
  auto calls = handler_.calls();
  auto last = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.command == "set_avatar_image"; });
  ASSERT_NE(last, calls.rend());
  ASSERT_TRUE(last->body);
  EXPECT_TRUE(last->byte_route);
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*last->body)[static_cast<std::size_t>(i)], i);

  Document bytes = post("avatar", "{method: 'POST', headers: {'content-type': 'application/json'},"
                                  " body: JSON.stringify({user: 'u', at: 'a'})}");
  EXPECT_EQ(text(bytes["status"]), "200");
  EXPECT_EQ(text(bytes["type"]), "image/png");
  EXPECT_EQ(text(bytes["body"]), "21");  // the echo of {"user":"u","at":"a"}

  struct Case {
    const char* command;
    std::string init;
    const char* answer;
    const char* status = "400";
  };
  for (const Case& c : {
           Case{"set_avatar_image", "{method: 'GET'}", "bad_request"},
           Case{"set_avatar_image", "{method: 'POST', headers: {'content-type': 'text/plain'}, body: 'x'}",
                "bad_request"},
           Case{"no_such", "{method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'}",
                "command not found: no_such"},
       }) {
    Document refused = post(c.command, c.init);
    EXPECT_EQ(text(refused["status"]), c.status) << c.init.substr(0, 60);
    EXPECT_EQ(text(refused["body"]), c.answer) << c.init.substr(0, 60);
  }
  // A picture-like body (bytes that look random) arrives whole; the 16 MiB
  // limit itself is driven by the byte-route benchmark, since Chromium needs
  // tens of seconds on a busy machine to hand over bodies that large.
  eval("main", "window.__large = new Uint8Array(1 << 20);"
               "for (let i = 0; i < __large.length; i += 65536) crypto.getRandomValues(__large.subarray(i, i + 65536));"
               "true");
  Document large = post("stage_clipboard", "{method: 'POST', headers: {'content-type': 'application/octet-stream'},"
                                           " body: __large}");
  EXPECT_EQ(text(large["body"]), R"({"name":"","size":1048576})");
}

TEST_F(ShellFixture, ALongAnswerGoesAsTheRestOfTheOneThePageHolds) {
  Document seen = eval("main", R"((async () => {
    const ask = (count, known) => fetch('/.vorlith/invoke/messages', {method: 'POST', body: JSON.stringify({count}),
      headers: {'content-type': 'application/json', ...(known ? {'x-vorlith-known': known} : {})}});
    const list = (count) => JSON.stringify(Array.from({length: count}, (_, i) => 'entry ' + i));
    const first = await ask(8000);
    const held = await first.text();
    const digest = first.headers.get('x-vorlith-digest');
    const next = await ask(8001, (held.length - 1) + ' ' + digest);
    const rest = await next.text();
    const wrong = await ask(8001, (held.length - 1) + ' ' + '0'.repeat(64));
    const short = await ask(10, (held.length - 1) + ' ' + digest);
    return {held: held === list(8000), digest: /^[0-9a-f]{64}$/.test(digest), continues: next.headers.get('x-vorlith-continues'),
            rebuilt: held.slice(0, -1) + rest === list(8001), rest: rest.length, heldLength: held.length,
            wrong: [wrong.headers.get('x-vorlith-continues'), (await wrong.text()) === list(8001)],
            short: [short.headers.get('x-vorlith-continues'), short.headers.get('x-vorlith-digest'), (await short.text()) === list(10)]};
  })())");
  EXPECT_TRUE(seen["held"].get<bool>());
  EXPECT_TRUE(seen["digest"].get<bool>());
  EXPECT_EQ(text(seen["continues"]), std::to_string(seen["heldLength"].get<int>() - 1));
  EXPECT_TRUE(seen["rebuilt"].get<bool>());
  EXPECT_EQ(seen["rest"].get<int>(), static_cast<int>(std::string(R"(,"entry 8000"])").size()));
  // A digest that is not of the answer's first bytes gets the answer whole, as does a short answer (no digest).
  EXPECT_EQ(seen["wrong"].dump(), "[null,true]");
  EXPECT_EQ(seen["short"].dump(), "[null,null,true]");
}

}  // namespace
}  // namespace vor::testing
