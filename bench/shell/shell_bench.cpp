// The shell's figures under a private Xvfb, with the real page:
//   FirstPaint   the shell's start to the main window's first contentful
//                paint, cold (fresh web-view profile) and warm, beside the
//                same page served by a bare protocol client in turns with it:
//                the same windowless start and paused window, then Fetch
//                and the page's calls answered alike, so the difference is
//                the shell's own share;
//   AppInfo      one command round trip through the binding, as the page sees it;
//   ByteRoute    a raw body of 1 and 15 MiB through the byte route, beside the
//                same body refused at once on another path of the app origin.
// Counters: native VmRSS and Chromium's PSS 10 s after paint (FirstPaint/warm).
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/base64.h"
#include "base/json.h"
#include "shell/binding.h"
#include "shell/chromium_process.h"
#include "shell/devtools_channel.h"
#include "shell/shell.h"
#include "shell/web_assets.h"
#include "x_display.h"

namespace {

using vor::json::Document;
using Clock = std::chrono::system_clock;

// What the program answers on a machine not yet enrolled: the page shows
// nothing but a spinner (no contentful paint) until `app_info` gives a
// status, and retries for 7.75 s before it shows its start failure instead.
std::string bench_answer(std::string_view command) {
  if (command == "app_info")
    return R"({"version":"bench","platform":"linux","enrolled":false,"status":null,"server_name":null,)"
           R"("server_host":null,"user":null,"device_name":null,"verification_code":null,"key_protection":null,)"
           R"("connected":false,"signed_in":false})";
  if (command == "get_prefs") return "{}";
  return "null";
}

class Answerer : public vor::shell::CommandHandler {
 public:
  void handle(vor::shell::CommandCall call, vor::shell::ReplyFn reply) override {
    if (call.body) return reply(vor::shell::CommandReply::value(std::to_string(call.body->size())));
    reply(vor::shell::CommandReply::value(bench_answer(call.command)));
  }
};

std::filesystem::path fresh_folder() {
  char pattern[] = "/tmp/vor-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

double epoch_ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Milliseconds since the epoch of the page's first contentful paint, or 0
// while the window still shows its first blank document.
constexpr const char* kPaintScript =
    "location.origin !== 'https://app.vorlith.invalid' ? 0 :"
    " new Promise((done) => new PerformanceObserver((list, observer) => {"
    "  const e = list.getEntries().find((e) => e.name === 'first-contentful-paint');"
    "  if (e) { observer.disconnect(); done(performance.timeOrigin + e.startTime); }"
    "}).observe({type: 'paint', buffered: true}))";

// Asks until the page has painted (an evaluation can also fail while the
// blank document is replaced).
template <typename Evaluate>
double wait_for_paint(Evaluate evaluate) {
  for (int i = 0; i < 1000; ++i) {
    if (auto value = evaluate(); value && *value > 0) return *value;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

struct RunningShell {
  Answerer answerer;
  std::unique_ptr<vor::shell::Shell> shell;
  std::thread loop;
  std::mutex mutex;
  std::condition_variable opened;
  bool main_open = false;

  explicit RunningShell(const std::filesystem::path& root) {
    vor::shell::LaunchOptions options;
    options.webview_dir = root / "webview";
    options.log_dir = root / "logs";
    vor::shell::ShellHooks hooks{&answerer, [this](const vor::shell::WindowEvent& e) {
                                   std::lock_guard lock(mutex);
                                   main_open |= e.label == "main";
                                   opened.notify_all();
                                 }, {}};
    shell = std::move(*vor::shell::Shell::start(options, std::move(hooks)));
    loop = std::thread([this] { (void)shell->run(); });
    std::unique_lock lock(mutex);
    opened.wait_for(lock, std::chrono::seconds(60), [&] { return main_open; });
  }
  ~RunningShell() {
    shell->quit();
    loop.join();
  }
  double paint() {
    return wait_for_paint([this]() -> std::optional<double> {
      auto value = shell->evaluate("main", kPaintScript);
      if (!value) return std::nullopt;
      return std::stod(*value);
    });
  }
};

// The reference: the same start as the shell's (no window until
// interception is on, then one paused --app window), nothing but Fetch
// serving the page and the binding answering its calls as the bench's
// shell does. Gives the paint's time in ms since the epoch.
double bare_client_paint(const std::filesystem::path& root) {
  auto binary = *vor::shell::find_chromium();
  bool as_root = ::geteuid() == 0;
  int to = -1, from = -1;
  auto flags = vor::shell::chromium_flags(root / "webview", "", true, as_root, {});
  auto process = vor::shell::ChromiumProcess::start(binary, flags, root / "chromium.log", to, from);
  std::promise<std::string> session;
  std::atomic<bool> have_session = false;
  std::unique_ptr<vor::shell::DevtoolsChannel> channel;
  vor::shell::ChannelHandlers handlers;
  handlers.on_event = [&](Document event) {
    std::string method = event.value("method", "");
    if (method == "Fetch.requestPaused") {
      std::string url = event["params"]["request"]["url"];
      auto served = vor::shell::serve_asset(vor::shell::embedded_assets(), url.substr(url.find('/', 8)));
      Document headers = Document::array({{{"name", "Content-Type"}, {"value", std::string(served->content_type)}}});
      channel->send("Fetch.fulfillRequest", {{"requestId", event["params"]["requestId"]},
                                             {"responseCode", 200},
                                             {"responseHeaders", headers},
                                             {"body", vor::encode_base64(served->body)}});
    } else if (method == "Runtime.bindingCalled") {
      // The page's calls read and answered as the shell does, with the same words.
      auto call = vor::shell::read_binding_call(event["params"].value("payload", ""));
      if (!call) return;
      const int context = event["params"].value("executionContextId", 0);
      channel->send_written("Runtime.callFunctionOn",
                            vor::shell::reply_call(context, call->id, true, bench_answer(call->cmd)),
                            event.value("sessionId", ""));
    } else if (method == "Target.attachedToTarget") {
      std::string id = event["params"]["sessionId"];
      channel->send("Runtime.enable", Document::object(), id);
      channel->send("Runtime.addBinding", {{"name", "vorlithPost"}}, id);
      channel->send("Runtime.runIfWaitingForDebugger", Document::object(), id);
      if (!have_session.exchange(true)) session.set_value(id);
    }
  };
  channel = std::make_unique<vor::shell::DevtoolsChannel>(to, from, std::move(handlers));
  channel->send("Fetch.enable", {{"patterns", Document::array({{{"urlPattern", "*"}}})}});
  channel->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  (void)channel->call("Browser.getVersion", Document::object());
  auto launcher = vor::shell::ChromiumProcess::launch_window(
      binary, vor::shell::chromium_flags(root / "webview", "https://app.vorlith.invalid/", false, as_root, {}),
      root / "chromium.log", process->pid(), [](int) {});
  std::string id = session.get_future().get();
  double paint = wait_for_paint([&]() -> std::optional<double> {
    auto answer = channel->call("Runtime.evaluate",
                                {{"expression", kPaintScript}, {"awaitPromise", true}, {"returnByValue", true}}, id,
                                std::chrono::seconds(30));
    if (!answer || !(*answer)["result"]["value"].is_number()) return std::nullopt;
    return (*answer)["result"]["value"].get<double>();
  });
  channel->send("Browser.close", Document::object());
  process->wait();
  channel.reset();
  if (launcher) launcher->join();
  return paint;
}

// Milliseconds from `start` to the paint of one start of the shell, and to
// its spawn of Chromium (from its log).
std::pair<double, double> shell_paint(const std::filesystem::path& root, Clock::time_point start) {
  double paint = RunningShell(root).paint() - epoch_ms(start);
  std::ifstream log(root / "logs" / "shell.log");
  double spawn = 0;
  for (std::string line; std::getline(log, line);)
    if (line.ends_with(" spawn")) spawn = std::stod(line) - epoch_ms(start);
  std::filesystem::remove(root / "logs" / "shell.log");
  return {paint, spawn};
}

// Each repetition starts the shell and the bare client once each, in turns
// (which goes first alternates), so both see the same load; the time is the
// shell's, the counters give the bare client's and the difference.
void BM_FirstPaint(benchmark::State& state) {
  vor::testing::XDisplay display({.window_manager = true});
  bool warm = state.range(0) == 1;
  std::filesystem::path ours = fresh_folder(), bare = fresh_folder();
  if (warm) {  // the profiles exist from here on
    shell_paint(ours, Clock::now());
    bare_client_paint(bare);
  }
  static int turn = 0;
  for (auto _ : state) {
    if (!warm) {
      std::filesystem::remove_all(ours / "webview");
      std::filesystem::remove_all(bare / "webview");
    }
    std::pair<double, double> shell;
    double reference = 0;
    for (int i = 0; i < 2; ++i) {
      auto start = Clock::now();
      if ((i + turn) % 2 == 0)
        shell = shell_paint(ours, start);
      else
        reference = bare_client_paint(bare) - epoch_ms(start);
    }
    ++turn;
    state.SetIterationTime(shell.first / 1000);
    state.counters["bare_client_ms"] = reference;
    state.counters["native_share_ms"] = shell.first - reference;
    state.counters["before_spawn_ms"] = shell.second;
  }
  std::filesystem::remove_all(ours);
  std::filesystem::remove_all(bare);
}
// Median of ten starts each.
BENCHMARK(BM_FirstPaint)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

double status_kib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  return 0;
}

void BM_RoundTrips(benchmark::State& state) {
  vor::testing::XDisplay display({.window_manager = true});
  std::filesystem::path root = fresh_folder();
  RunningShell running(root);
  running.paint();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  state.counters["native_VmRSS_MB"] = status_kib("/proc/self/status", "VmRSS:") / 1024;
  double pss = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmd(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    if (line.find(root.string()) != std::string::npos) pss += status_kib(entry.path() / "smaps_rollup", "Pss:");
  }
  state.counters["chromium_PSS_MB"] = pss / 1024;
  std::string body = state.range(0) == 0 ? "" : std::to_string(state.range(0) << 20);
  // The reference posts the same body to a path of the app origin that is
  // refused at once (405): the same trip through Chromium's interception
  // and the pipe, without the route's own work.
  const std::string path = state.range(1) == 1 ? "/.reference" : "/.vorlith/invoke/stage_clipboard";
  std::string script =
      body.empty()
          ? "new Promise((done) => { const id = 1e9 + Math.floor(Math.random() * 1e6); const r = window.vorlithReceive;"
            " const t = performance.now(); Object.defineProperty(window, 'vorlithReceive', {configurable: true, value:"
            " {reply(i, ok, v) { if (i !== id) return r.reply(i, ok, v); Object.defineProperty(window, 'vorlithReceive', {configurable: true, value: r});"
            " done(performance.now() - t); }, event() {}}});"
            " vorlithPost(JSON.stringify({id, cmd: 'app_info', args: null})); })"
          : "(async () => { const b = new Uint8Array(" + body +
                "); for (let i = 0; i < b.length; i += 65536) crypto.getRandomValues(b.subarray(i, i + 65536));"
                " const t = performance.now(); await fetch('" + path + "', {method: 'POST',"
                " headers: {'content-type': 'application/octet-stream'}, body: b}); return performance.now() - t; })()";
  for (auto _ : state) {
    auto ms = running.shell->evaluate("main", script);
    state.SetIterationTime(ms ? std::stod(*ms) / 1000 : 0);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RoundTrips)->Args({0, 0})->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Name("AppInfo");
BENCHMARK(BM_RoundTrips)->ArgsProduct({{1, 15}, {0}})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("ByteRoute");
BENCHMARK(BM_RoundTrips)->ArgsProduct({{1, 15}, {1}})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Name("ByteRouteReference");

}  // namespace
