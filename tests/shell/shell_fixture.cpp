/*
 * Runs a real shell on a private X display for each test and gives tests a way to drive its pages
 * from C++. SetUp starts the shell, moves its loop to a second thread and waits for the main page;
 * window events come back through a hook into a list guarded by a mutex. Scripts evaluated in a
 * page return JSON text, and a small layer injected into that page turns its commands into
 * promises. Teardown must quit and join the loop before the shell and then the display go.
 */
#include "shell_fixture.h"

#include <unistd.h>

namespace vor::testing {

void EchoHandler::handle(shell::CommandCall call, shell::ReplyFn reply) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply, so a test that has its answer also finds the call in calls().
    calls_.push_back(call);
  }
  if (call.command == "avatar" || call.command == "file_preview")
    return reply(shell::CommandReply::data(to_bytes(call.args_json), "image/png"));
  if (call.body) {
    json::Document answer = {{"size", call.body->size()}, {"name", call.name.value_or("")}};
    return reply(shell::CommandReply::value(answer.dump()));
  }
  json::Document args = json::Document::parse(call.args_json.empty() ? "null" : call.args_json, nullptr, false);
  // A count of 2 answers ["entry 0","entry 1"]; zero or less gives an empty list.
  if (call.command == "messages" && args.is_object() && args.contains("count")) {
    json::Document list = json::Document::array();
    for (int i = 0; i < args["count"].get<int>(); ++i) list.push_back("entry " + std::to_string(i));
    return reply(shell::CommandReply::value(list.dump()));
  }
  json::Document answer = {{"cmd", call.command}, {"window", call.window}, {"args", args}};
  reply(shell::CommandReply::value(answer.dump()));
}

std::vector<shell::CommandCall> EchoHandler::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int EchoHandler::count(std::string_view command) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& c : calls_) n += c.command == command;
  return n;
}

void ShellFixture::SetUp() {
  char pattern[] = "/tmp/vor-shell-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  root_ = pattern;
  display_ = std::make_unique<XDisplay>(XDisplay::Options{.window_manager = true});
  shell::LaunchOptions options;
  options.webview_dir = root_ / "webview";
  options.log_dir = root_ / "logs";
  shell::ShellHooks hooks;
  // Taken once here, so a derived fixture chooses its handler before calling this SetUp.
  hooks.commands = &command_handler();
  hooks.window_event = [this](const shell::WindowEvent& e) {
    {
      using Kind = shell::WindowEvent::Kind;
      std::lock_guard lock(events_mutex_);
      window_events_.push_back((e.kind == Kind::Opened ? "opened " : e.kind == Kind::Closed ? "closed " : "close-requested ") +
                               e.label);
      events_changed_.notify_all();
    }
    // Called after the lock is released, so the callback may itself read events_seen() without
    // deadlock.
    if (also_on_window_event_) also_on_window_event_(e);
  };
  hooks.admin_requests = [this](shell::WebRequest request, shell::WebRespondFn respond) {
    if (admin_requests_) return admin_requests_(std::move(request), std::move(respond));
    respond({404, {{"Content-Type", "text/plain"}}, to_bytes("not found")});
  };
  auto started = shell::Shell::start(options, std::move(hooks));
  ASSERT_TRUE(started) << started.error().to_string();
  shell_ = std::move(*started);
  loop_ = std::thread([this] { run_result_ = shell_->run(); });
  wait_for_page("main");
}

void ShellFixture::quit_and_wait() {
  shell_->quit();
  loop_.join();
  // run_result_ is written by the loop's thread; only the join makes it sound to read.
  EXPECT_TRUE(run_result_) << run_result_.error().to_string();
  shell_.reset();
}

void ShellFixture::TearDown() {
  // A test may already have quit and reset the shell itself.
  if (shell_) quit_and_wait();
  display_.reset();
  std::error_code ec;
  // A failed test keeps its folder, with the logs in it.
  if (!HasFailure()) std::filesystem::remove_all(root_, ec);
}

void ShellFixture::wait_for_page(const std::string& label) {
  {
    std::unique_lock lock(events_mutex_);
    ASSERT_TRUE(events_changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      // The entry stays in the list, so a later window with the same label passes at once and the
      // polling below does the waiting.
      return std::find(window_events_.begin(), window_events_.end(), "opened " + label) != window_events_.end();
    })) << "window " << label << " did not open";
  }
  for (int i = 0; i < 200; ++i) {
    // An evaluation error counts as not ready yet. After 200 tries, at least 10 s, the code goes
    // on without failing here.
    auto state = shell_->evaluate(label, "document.readyState === 'complete' && location.protocol === 'https:' &&"
                                  "(location.origin !== 'https://app.vorlith.invalid' || !!window.vorlithReceive)");
    if (state && *state != "false") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (label == "admin") return;
  // Wraps the page's receiver once per document. Test ids start at 1000001, so replies to other
  // ids go on to the page's own receiver. A call unanswered for 3 s resolves to the plain string
  // 'no answer' instead of an object with ok and v.
  eval(label,
       "(() => { if (window.__call) return true; const waits = new Map(); let n = 0;"
       "const original = () => Object.getOwnPropertyDescriptor(window, 'vorlithReceive')?.value;"
       "const page = original();"
       "window.__events = [];"
       "Object.defineProperty(window, 'vorlithReceive', { configurable: true, value: {"
       "  reply(id, ok, v) { const w = waits.get(id); if (w) { waits.delete(id); w({ ok, v }); }"
       "                     else page?.reply(id, ok, v); },"
       "  event(h, m) { window.__events.push([h, m]); page?.event(h, m); } } });"
       "window.__post = (text, id) => new Promise((r) => { waits.set(id, r); vorlithPost(text);"
       "  setTimeout(() => { if (waits.delete(id)) r('no answer'); }, 3000); });"
       "window.__call = (cmd, args) => { const id = 1000000 + ++n;"
       "  return window.__post(JSON.stringify({ id, cmd, args }), id); };"
       "return true; })()");
}

json::Document ShellFixture::eval(const std::string& label, const std::string& expression) {
  auto value = shell_->evaluate(label, expression);
  EXPECT_TRUE(value) << value.error().to_string() << " in " << expression;
  if (!value) return nullptr;
  return json::Document::parse(*value);
}

json::Document ShellFixture::call(const std::string& label, const std::string& cmd, const std::string& args_json) {
  // The arguments are pasted in as a script expression, so {on: true} works without quoted keys.
  return eval(label, "__call(" + json::Document(cmd).dump() + ", " + args_json + ")");
}

void ShellFixture::open(const shell::WindowRequest& request) {
  auto opened = shell_->open_window(request);
  ASSERT_TRUE(opened) << opened.error().to_string();
  wait_for_page(request.label);
}

std::vector<std::string> ShellFixture::events_seen() const {
  std::lock_guard lock(events_mutex_);
  return window_events_;
}

}  // namespace vor::testing
