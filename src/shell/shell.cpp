// The shell behind shell.h: one Chromium, its pipe, and the windows on it.
//
// State that several threads touch (windows, contexts, listeners) lives
// under `mutex_`; protocol events run on the main loop in arrival order;
// nothing waits for Chromium while holding the mutex.
#include "shell/shell.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/log_file.h"
#include "base/random.h"
#include "platform/x11_window/x11_window.h"
#include "shell/answer_continuation.h"
#include "shell/binding.h"
#include "shell/chromium_process.h"
#include "shell/devtools_channel.h"
#include "shell/grant.h"
#include "shell/page_setup.h"
#include "shell/web_assets.h"

namespace vor::shell {

// The text must already be JSON, such as "null" or a number: it is passed on as it is and not
// quoted here. The kind keeps its default.
CommandReply CommandReply::value(std::string json_text) {
  CommandReply reply;
  reply.json = std::move(json_text);
  return reply;
}

// Only the byte route can deliver bytes; reply_binding() turns such a reply into the error
// "bad_request".
CommandReply CommandReply::data(Bytes bytes, std::string content_type) {
  CommandReply reply;
  reply.kind = Kind::Bytes;
  reply.bytes = std::move(bytes);
  reply.content_type = std::move(content_type);
  return reply;
}

CommandReply CommandReply::failure(std::string text) {
  CommandReply reply;
  reply.kind = Kind::Error;
  reply.error = std::move(text);
  return reply;
}

// Blocks the signals for the calling thread and for the threads it starts later, which inherit the
// mask. It belongs before other threads start: a signal sent to the process goes to a thread that
// does not block it and would end the program there, where the shell's signal thread is meant to
// take it.
void block_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A path set in VORLITH_CHROMIUM is the only one tried: if it can't be used the search fails and
// does not fall back to the usual places. An empty variable counts as unset.
Result<std::filesystem::path> find_chromium() {
  auto usable = [](const std::filesystem::path& path) {
    // Links are followed, so a link to an executable regular file will do; a relative path will
    // not.
    return path.is_absolute() && std::filesystem::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
  };
  if (const char* chosen = std::getenv("VORLITH_CHROMIUM"); chosen && *chosen) {
    if (usable(chosen)) return std::filesystem::path(chosen);
  } else {
    for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
      if (usable(path)) return std::filesystem::path(path);
  }
  return fail("Chromium not found: install the Debian package \"chromium\"");
}

namespace {

using json::Document;
using nlohmann::literals::operator""_json_pointer;

// How long a document request may wait for its window to attach before release_held() serves it
// anyway.
constexpr auto kDocumentHold = std::chrono::seconds(5);
// The time between asking Chromium to close and killing its process group.
constexpr auto kQuitGrace = std::chrono::seconds(2);
// A cold start on a slow or busy machine can take many seconds.
constexpr auto kStartWait = std::chrono::seconds(60);
// A new window is measured again this often, this many times, until it sits
// where it was placed.
constexpr auto kPlacementCheck = std::chrono::milliseconds(250);
// Twelve measurements with eleven pauses of 250 ms between them: about 2.75 seconds, plus the time
// the answers take.
constexpr int kPlacementAttempts = 12;

// A wait status as a shell shows it.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A browser killed by signal 9 reads as 128 + 9 = 137.
Error browser_exit(int status) { return Error("Chromium exited (status " + std::to_string(exit_code(status)) + ")"); }

// Empty when the key is missing, holds another type, or value is no object, so the event handlers
// can read fields without checking each one first.
std::string text_of(const Document& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing number reads as 0, which on_context_destroyed() takes to mean all contexts of the
// window.
std::int64_t int_of(const Document& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A posted body, which Chromium hands over in Base64 pieces.
enum class BodyFault { NotBase64, TooLarge };
// The pieces are decoded one after another and joined in order. A request without entries has an
// empty body, which is not a fault.
std::expected<Bytes, BodyFault> posted_body(const Document& request) {
  Bytes body;
  if (!request.contains("postDataEntries") || !request["postDataEntries"].is_array()) return body;
  for (const auto& entry : request["postDataEntries"]) {
    auto bytes = decode_base64(text_of(entry, "bytes"));
    if (!bytes) return std::unexpected(BodyFault::NotBase64);
    body.insert(body.end(), bytes->begin(), bytes->end());
    // Checked after each piece, so decoding stops with the piece that crosses the limit.
    if (body.size() > kMaxBodyBytes) return std::unexpected(BodyFault::TooLarge);
  }
  return body;
}

// The same "file_too_large" that on_oversized() sends, so the page sees one text whether the body
// was too big for the pipe or only for the limit here.
const char* body_fault_text(BodyFault fault) { return fault == BodyFault::TooLarge ? "file_too_large" : "bad_request"; }

std::string origin_text(WindowOrigin origin) {
  return std::string(origin == WindowOrigin::App ? kAppOrigin : kAdminOrigin);
}

// "https://host/path?query" → {origin, path?query}; empty origin when the
// address is not https.
std::pair<std::string, std::string> split_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return {};
  std::size_t slash = url.find('/', 8);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// Finds the nonce that window_url() put in. With the rest "/?w=abc#x", at is 1, the nonce starts
// at 4 and '#' is at 7, so 7 - 1 - 3 = 3 characters are taken: "abc". An address without one gives
// an empty string, which matches no waiting window.
std::string nonce_of(const std::string& url) {
  auto [origin, rest] = split_url(url);
  std::size_t at = rest.find("?w=");
  if (at == std::string::npos) return {};
  std::size_t end = rest.find_first_of("&#", at + 3);
  return rest.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

// HTTP header names are the same in any case, so "Origin" also finds "origin". The first match
// with a string value wins.
std::string header_value(const Document& headers, std::string_view name) {
  if (!headers.is_object()) return {};
  for (auto& [key, value] : headers.items()) {
    if (key.size() != name.size() || !value.is_string()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
    if (same) return value.get<std::string>();
  }
  return {};
}

// One JavaScript context of a window, stored under Chromium's number for it. on_binding() takes
// these three facts, as Chromium reported them, to judge a call, and not what the page says of
// itself.
struct Context {
  std::string frame_id;
  std::string origin;
  bool is_default = false;
};

// One event subscription. id is the number we gave the page to unsubscribe with; handler is the
// page's own number, handed back to it with each event.
struct Listener {
  std::uint64_t id = 0;
  int context = 0;
  std::string event;
  std::uint64_t handler = 0;
};

// A window from the moment it attaches until it detaches. target_id is also the id of its top
// frame, which is how requests and contexts are matched to it; session_id addresses commands to
// its page. Until ready is set, lookups by label do not find it.
struct Window {
  std::string target_id;
  std::string session_id;
  std::string label;
  WindowOrigin origin = WindowOrigin::App;
  std::string url;  // the address we opened it at
  WindowRequest request;
  bool ready = false;
  std::map<int, Context> contexts;
  std::vector<Listener> listeners;
};

// A document request whose window has not attached yet. It stays paused in Chromium until
// release_held() serves its path.
struct HeldRequest {
  std::string request_id;
  std::string frame_id;
  std::string path;
  std::chrono::steady_clock::time_point since;
};

// Runs one Chromium process and the windows on it. launch() starts the process and asks for the
// main window, run() then works through tasks until the pipe closes, and the destructor ends
// whatever is left. The channel's handlers only post to the loop, so the on_… methods run there
// one at a time. mutex_ guards the windows and loop_mutex_ the tasks and timers; methods that take
// mutex_ themselves must not be called with it held, as it is not recursive.
class ChromiumShell final : public Shell {
 public:
  // Only stores its arguments; launch() has to succeed before run() or quit() can be used.
  ChromiumShell(LaunchOptions options, ShellHooks hooks, std::filesystem::path binary)
      : options_(std::move(options)), hooks_(std::move(hooks)), binary_(std::move(binary)) {}
  ~ChromiumShell() override;

  Result<void> launch();

  Result<void> run() override;
  void quit() override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void emit(std::string_view event, std::string_view payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  Result<void> open_window(const WindowRequest& request) override;
  Result<void> close_window(std::string_view label) override;
  std::optional<std::string> window_target(std::string_view label) const override;
  Result<void> close_target(std::string_view target) override;
  Result<WindowBounds> window_bounds(std::string_view label) override;
  Result<void> set_window_bounds(std::string_view label, const WindowBounds& bounds) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> bring_to_front(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  Result<void> set_content_protection(std::string_view label, bool on) override;
  Result<std::string> evaluate(std::string_view label, std::string_view expression) override;

 private:
  void log(std::string_view text);
  Result<std::string> new_nonce(const WindowRequest& request);
  std::string window_url(WindowOrigin origin, const std::string& nonce, const std::string& route) const;

  // Main-loop handlers of protocol events.
  void on_event(Document& message);
  void on_attached(const Document& params);
  void on_detached(const std::string& session_id);
  void on_target_changed(const Document& info);
  void apply_window_hints(const WindowRequest& request);
  void on_dialog(const std::string& session, const Document& params);
  void on_context_created(const std::string& session, const Document& context);
  void on_context_destroyed(const std::string& session, int context);
  void on_binding(const std::string& session, Document& params);
  void on_request(const Document& params);
  void on_oversized(const std::string& head);

  void set_up_page(Window& window);
  void place_window(const std::string& target, const std::string& session, const WindowRequest& request,
                    int attempts = kPlacementAttempts);
  bool has_target(const std::string& target);
  void release_held(const std::string& frame_id, bool all_expired);
  void serve_asset_request(const std::string& request_id, const std::string& path);
  void launcher_ended(std::thread::id launcher, const std::string& nonce, const std::string& label, int status);
  void serve_byte_route(const Document& params, const std::string& command);
  void event_command(const std::string& session, int context, const BindingCall& call);
  void deliver(std::string_view event, std::string_view payload_json, const std::function<bool(const Window&)>& to);

  void reply_binding(const std::string& session, int context, std::uint64_t id, const CommandReply& reply);
  // Our own answers are never cached; the admin window's carry their own headers.
  void fulfil(const std::string& request_id, int status, std::vector<std::pair<std::string, std::string>> headers,
              ByteView body, bool no_store = true);
  // A JSON answer of the byte route, sent as the rest of the page's last one where it continues it (`known`).
  void fulfil_json(const std::string& request_id, std::string_view answer, std::string_view known);
  void serve_admin_request(const Document& params);
  void fail_request(const std::string& request_id);

  Window* window_by_session(const std::string& session);
  Window* window_by_label(std::string_view label);
  Window* window_by_target(const std::string& target);
  Result<int> window_id(std::string_view label);
  Result<std::string> session_of(std::string_view label);

  LaunchOptions options_;
  ShellHooks hooks_;
  std::filesystem::path binary_;
  // Empty until launch() has started Chromium, which tells the destructor whether there is
  // anything to end.
  std::optional<ChromiumProcess> process_;
  std::unique_ptr<DevtoolsChannel> channel_;
  std::thread signal_thread_;
  std::thread quit_thread_;
  std::vector<std::thread> hint_threads_;  // main loop only
  // Threads waiting for window launchers, each joined once its launcher has ended.
  std::mutex launchers_mutex_;
  std::vector<std::thread> launchers_;
  std::optional<Error> failure_;  // main loop only: why the shell gave up

  std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  std::deque<std::function<void()>> tasks_;
  // Several timers may share one moment, hence a multimap; its first entry is the next one due.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  // Set under loop_mutex_ by the reader thread. run(), the quit thread and the destructor wait for
  // it.
  bool channel_closed_ = false;
  // Makes quit() act once, and lets run() count the browser's end as wanted.
  std::atomic<bool> quitting_ = false;
  std::atomic<bool> stopping_ = false;  // the object is going away
  std::atomic<std::thread::id> loop_thread_{};

  mutable std::mutex mutex_;
  std::map<std::string, WindowRequest> pending_;  // nonce → window to be
  // Adding or removing a window moves the others, so a Window pointer holds only while mutex_ is
  // kept; code that goes on without it copies the ids first.
  std::vector<Window> windows_;
  std::vector<HeldRequest> held_;
  // Shared by all windows, so a listener id is not given out twice.
  std::uint64_t next_listener_ = 1;
  std::atomic<bool> protection_logged_ = false;
  std::atomic<bool> first_command_logged_ = false;
  // Guarded by mutex_, unlike the two atomic flags above.
  bool first_document_logged_ = false;
};

ChromiumShell::~ChromiumShell() {
  // Joined first: these threads use this object to log.
  for (auto& thread : hint_threads_) thread.join();
  if (process_ && !channel_closed_) {
    quit();
    std::unique_lock lock(loop_mutex_);
    // Three seconds in all: the quit thread kills the group after two, and the third leaves time
    // for the pipe to close.
    loop_wake_.wait_for(lock, kQuitGrace + std::chrono::seconds(1), [&] { return channel_closed_; });
  }
  // The channel's destructor joins its reader, which ends when Chromium's side of the pipe closes;
  // so the processes have to go before the channel does.
  if (process_) process_->kill_group();
  channel_.reset();
  if (process_) process_->wait();
  std::vector<std::thread> launchers;
  {
    std::lock_guard lock(launchers_mutex_);
    launchers.swap(launchers_);
  }
  for (auto& launcher : launchers) launcher.join();
  if (quit_thread_.joinable()) quit_thread_.join();
  if (signal_thread_.joinable()) {
    // Set before the signal is sent, so the thread that wakes from sigwait ends without calling
    // quit() on an object that is going away.
    stopping_ = true;
    ::pthread_kill(signal_thread_.native_handle(), SIGTERM);
    signal_thread_.join();
  }
}

// The file is rotated above 1 MiB. A line that can't be written is dropped, as logging must not
// stop the shell.
void ChromiumShell::log(std::string_view text) {
  (void)append_log(options_.log_dir / "shell.log", LogLimit::rotate_above(1u << 20), LogStamp::UnixMillis, text);
}

// Files the request under a fresh random name of 16 bytes. This has to happen before the launcher
// starts, because on_attached() closes a page whose nonce is not in pending_.
Result<std::string> ChromiumShell::new_nonce(const WindowRequest& request) {
  auto bytes = random_bytes(16);
  if (!bytes) return fail(bytes.error());
  std::string nonce = encode_base64url(*bytes);
  std::lock_guard lock(mutex_);
  pending_.emplace(nonce, request);
  return nonce;
}

// The route follows the nonce directly, so a route that is not empty has to begin with '&' or '#';
// otherwise nonce_of() would read it as part of the nonce and the window would be closed as
// unknown.
std::string ChromiumShell::window_url(WindowOrigin origin, const std::string& nonce, const std::string& route) const {
  return origin_text(origin) + "/?w=" + nonce + route;
}

// Starts Chromium without a page, sets the rules that hold for every later window, and asks for
// the main window. The folders come first since the log and the profile live in them. A setting
// that can't be written is logged and the start goes on; a folder, lock or process that fails ends
// it.
Result<void> ChromiumShell::launch() {
  if (auto made = create_private_folder(options_.webview_dir); !made) return fail(made.error());
  if (auto made = create_private_folder(options_.log_dir); !made) return fail(made.error());
  if (auto off = disable_password_manager(options_.webview_dir); !off)
    log("password manager setting not written: " + off.error().to_string());
  if (auto blocked = block_session_files(options_.webview_dir); !blocked)
    log("session files not blocked: " + blocked.error().to_string());
  // A lock in the profile may belong to a running Chromium; only the holder of the instance lock
  // may take it for a left-over.
  if (options_.holds_instance_lock) {
    if (auto cleared = clear_stale_profile_lock(options_.webview_dir); !cleared) return fail(cleared.error());
  }

  auto flags = chromium_flags(options_.webview_dir, "", true, ::geteuid() == 0, options_.extra_flags);
  int to_browser = -1, from_browser = -1;
  log("spawn");
  auto process = ChromiumProcess::start(binary_, flags, options_.log_dir / "chromium.log", to_browser, from_browser);
  if (!process) return fail(process.error());
  process_.emplace(std::move(*process));

  // These run on the reader thread, which also completes calls. They only hand the work to the
  // loop: one that waited here for an answer would wait for its own thread.
  ChannelHandlers handlers;
  handlers.on_event = [this](Document message) {
    // std::function needs something it can copy, so the message is shared; the loop works on this
    // one document and no copy of it is made.
    auto shared = std::make_shared<Document>(std::move(message));
    post([this, shared] { on_event(*shared); });
  };
  handlers.on_oversized = [this](std::string head) {
    post([this, head = std::move(head)] { on_oversized(head); });
  };
  handlers.on_closed = [this] {
    std::lock_guard lock(loop_mutex_);
    channel_closed_ = true;
    // All waiters are woken, since the loop, the quit thread and the destructor may be waiting for
    // this flag together.
    loop_wake_.notify_all();
  };
  channel_ = std::make_unique<DevtoolsChannel>(to_browser, from_browser, std::move(handlers));

  // Interception and auto-attach are in force before the first window
  // exists, so every window, the main one included, attaches paused and its
  // first request is ours. The calls are answered in order: waiting for the
  // last one waits for all.
  channel_->send("Fetch.enable", {{"patterns", Document::array({{{"urlPattern", "*"}}})}});
  channel_->send("Target.setDiscoverTargets", {{"discover", true}});
  channel_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  channel_->send("Browser.setDownloadBehavior", {{"behavior", "deny"}});
  // A denial is sent as well as a grant, so Chromium has a fixed answer for the listed names and
  // does not ask the user.
  for (const auto& grant : permission_grants())
    channel_->send("Browser.setPermission", {{"permission", {{"name", grant.name}}},
                                             {"setting", grant.granted ? "granted" : "denied"},
                                             {"origin", std::string(grant.app ? kAppOrigin : kAdminOrigin)}});
  if (auto ready = channel_->call("Browser.getVersion", Document::object(), {}, kStartWait); !ready) {
    // A browser that ended before answering says why by its status.
    if (channel_->closed()) return std::unexpected(browser_exit(process_->wait()));
    return fail(ready.error().context("starting Chromium"));
  }

  // The thread is created with the quit signals blocked, so sigwait takes
  // them (and the destructor's wake-up) whatever the caller's mask.
  sigset_t quit_signals, previous;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  // A new thread inherits the mask of its creator, so the signals are blocked just before it
  // starts and the caller's mask is put back right after.
  pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
  signal_thread_ = std::thread([this, quit_signals] {
    int signal = 0;
    // The thread ends after one signal, whether it came from outside or from the destructor.
    if (sigwait(&quit_signals, &signal) == 0 && !stopping_) quit();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // No position is set, so place_window() centres the main window on the screen.
  WindowRequest main;
  main.label = "main";
  main.title = options_.main_title;
  main.width = options_.main_width;
  main.height = options_.main_height;
  main.minimum_size = std::pair{options_.main_min_width, options_.main_min_height};
  // Succeeds once the launcher runs. The window itself comes later, through on_attached() on the
  // loop, so run() has to follow.
  return open_window(main);
}

// The main loop: one task per turn, in the order posted. It ends when the pipe has closed and no
// task is left, then waits for the process and turns its end into the result.
Result<void> ChromiumShell::run() {
  loop_thread_.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mutex_);
      // With no timer set it still wakes every 250 ms, so that held documents past their time are
      // noticed.
      auto wake = timers_.empty() ? std::chrono::steady_clock::now() + std::chrono::milliseconds(250)
                                  : timers_.begin()->first;
      loop_wake_.wait_until(lock, wake, [&] { return !tasks_.empty() || channel_closed_; });
      // Tasks posted before the close are still run, such as the reports of closed windows; timers
      // that are not yet due are dropped.
      if (tasks_.empty() && channel_closed_) break;
      // Timers that are due join the end of the queue, earliest first, behind tasks already
      // waiting.
      while (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
        tasks_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    // Run without loop_mutex_, because tasks post others.
    if (task) task();
    release_held("", true);
  }
  int status = process_->wait();
  // Looked at before quitting_: launcher_ended() sets the failure and then quits, which would
  // otherwise count as a normal end.
  if (failure_) return std::unexpected(*failure_);
  if (quitting_ || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return {};
  return std::unexpected(browser_exit(status));
}

// Can be called from the signal thread, the loop or the destructor. Only the first call gets past
// the exchange, which matters for quit_thread_ too: assigning over a running thread ends the
// program.
void ChromiumShell::quit() {
  if (quitting_.exchange(true)) return;
  log("quit");
  channel_->send("Browser.close", Document::object());
  // The grace period is waited out on a thread of its own, so the caller, often the loop itself,
  // can go on serving the closing pages.
  quit_thread_ = std::thread([this] {
    std::unique_lock lock(loop_mutex_);
    if (!loop_wake_.wait_for(lock, kQuitGrace, [&] { return channel_closed_; })) process_->kill_group();
  });
}

// Any thread may call it; the tasks run later on the thread inside run(), in the order they were
// posted.
void ChromiumShell::post(std::function<void()> task) {
  std::lock_guard lock(loop_mutex_);
  tasks_.push_back(std::move(task));
  loop_wake_.notify_one();
}

// For these three lookups the caller holds mutex_ and lets go of the pointer before releasing it.
Window* ChromiumShell::window_by_session(const std::string& session) {
  for (auto& w : windows_)
    if (w.session_id == session) return &w;
  return nullptr;
}

// Passes over windows that are not ready, so a label is found only once its window can be used.
Window* ChromiumShell::window_by_label(std::string_view label) {
  for (auto& w : windows_)
    if (w.label == label && w.ready) return &w;
  return nullptr;
}

// Finds windows that are not ready as well: set_up_page() marks them ready through it, and the
// first document request comes before that.
Window* ChromiumShell::window_by_target(const std::string& target) {
  for (auto& w : windows_)
    if (w.target_id == target) return &w;
  return nullptr;
}

// Passes a protocol event to its handler by name; events with other names are ignored. params
// points into message, so a handler copies whatever it keeps beyond the call.
void ChromiumShell::on_event(Document& message) {
  std::string method = text_of(message, "method");
  std::string session = text_of(message, "sessionId");
  // By reference: a copy would be one more of a call's secrets, or of a body.
  Document none = Document::object();
  const auto found = message.find("params");
  Document& params = found != message.end() ? *found : none;
  if (method == "Fetch.requestPaused") return on_request(params);
  if (method == "Runtime.bindingCalled") return on_binding(session, params);
  if (method == "Runtime.executionContextCreated" && params.contains("context"))
    return on_context_created(session, params["context"]);
  if (method == "Runtime.executionContextDestroyed")
    return on_context_destroyed(session, static_cast<int>(int_of(params, "executionContextId")));
  if (method == "Runtime.executionContextsCleared") return on_context_destroyed(session, 0);
  if (method == "Target.attachedToTarget") return on_attached(params);
  if (method == "Target.detachedFromTarget") return on_detached(text_of(params, "sessionId"));
  if (method == "Target.targetInfoChanged" && params.contains("targetInfo"))
    return on_target_changed(params["targetInfo"]);
  if (method == "Page.javascriptDialogOpening") return on_dialog(session, params);
}

// Decides what a new target is. Frames and workers are let run, a page with a waiting nonce
// becomes a window, and any other page is closed. The window is stored and its commands written
// before its held document is released, so the first script finds everything in place.
void ChromiumShell::on_attached(const Document& params) {
  std::string session = text_of(params, "sessionId");
  const Document& info = params.contains("targetInfo") ? params["targetInfo"] : Document::object();
  std::string type = text_of(info, "type");
  std::string target = text_of(info, "targetId");
  bool paused = params.value("waitingForDebugger", false);
  if (type != "page") {
    // Frames and workers get no binding; they only run on.
    if (paused) channel_->send("Runtime.runIfWaitingForDebugger", Document::object(), session);
    return;
  }
  std::string url = text_of(info, "url");
  std::optional<WindowRequest> request;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(nonce_of(url));
    // The nonce alone is not enough: the address must also be on the origin the window was asked
    // for. A nonce that has been used matches nothing, so a second page at the same address is
    // closed.
    if (it != pending_.end() && split_url(url).first == origin_text(it->second.origin)) {
      request = std::move(it->second);
      pending_.erase(it);  // a nonce opens one window only
    }
  }
  if (!request) {
    log("closing a page we did not open");
    // A popup shares its opener's renderer: held paused, it would freeze the
    // page that opened it.
    if (paused) channel_->send("Runtime.runIfWaitingForDebugger", Document::object(), session);
    channel_->send("Target.closeTarget", {{"targetId", target}});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Window window;
    window.target_id = target;
    window.session_id = session;
    window.label = request->label;
    window.origin = request->origin;
    window.url = url;
    window.request = *request;
    windows_.push_back(std::move(window));
    // Under the lock, since it works on a reference into windows_. It only sends and waits for no
    // answer.
    set_up_page(windows_.back());
  }
  // After the lock is released: release_held() takes mutex_ itself.
  release_held(target, false);
}

// Everything the page relies on exists before its first script runs: every
// window of ours attaches paused (auto-attach is in force before the first
// one opens), and its document is served only after these commands are on
// the pipe. Chromium hands a page's protocol state to its renderer ahead of
// the document it commits, so the document need not wait for their answers
// (which a renderer still starting gives only seconds later on a busy
// machine).
void ChromiumShell::set_up_page(Window& window) {
  const std::string& s = window.session_id;
  // Only app windows get the binding, so a page on the admin origin has no way to post a command.
  if (window.origin == WindowOrigin::App) {
    channel_->send("Runtime.enable", Document::object(), s);
    channel_->send("Runtime.addBinding", {{"name", "vorlithPost"}}, s);
  }
  channel_->send("Emulation.setDefaultBackgroundColorOverride",
                 {{"color", {{"r", 10}, {"g", 11}, {"b", 13}, {"a", 1}}}}, s);
  channel_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kPageStartScript)}}, s);
  // Dialogs reach us only with the Page domain on; other windows keep none.
  if (window.request.close_request) channel_->send("Page.enable", Document::object(), s);
  // Copies for the completion, which runs after this call, when the Window may have moved or gone.
  std::string label = window.label;
  std::string target = window.target_id;
  std::string session = window.session_id;
  WindowRequest request = window.request;
  // Called on the reader thread, so it posts to the loop, where the window is marked ready and its
  // opening reported. A window that closed in between is no longer found and is not reported at
  // all.
  auto ready = [this, label, target, session, request](Result<Document>) {
    post([this, label, target, session, request] {
      {
        std::lock_guard lock(mutex_);
        Window* w = window_by_target(target);
        if (!w) return;
        w->ready = true;
      }
      // After the lock, so the hook can call back into the shell, for instance to ask for the
      // window's bounds.
      if (hooks_.window_event) hooks_.window_event({WindowEvent::Kind::Opened, label, target});
      place_window(target, session, request);
    });
  };
  channel_->send("Runtime.runIfWaitingForDebugger", Document::object(), s, ready);
}

// Forgets the window together with its contexts and listeners. One that never became ready leaves
// label empty, so Closed is reported only where Opened was.
void ChromiumShell::on_detached(const std::string& session_id) {
  std::string label, target;
  {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->session_id != session_id) continue;
      label = it->ready ? it->label : "";
      target = it->target_id;
      windows_.erase(it);
      break;
    }
  }
  if (!label.empty() && hooks_.window_event) hooks_.window_event({WindowEvent::Kind::Closed, label, target});
}

// Chromium has no minimum or fixed size, "above", "no task bar" or "no
// frame" for the windows it opens as apps: the hints go on the X window
// itself (not under Wayland or without a window manager: logged there).
void ChromiumShell::apply_window_hints(const WindowRequest& request) {
  // The steps are chained: set the title, wait for the answer without blocking, return to the
  // loop, and apply the hints on a thread of their own.
  x11_window::Hints hints;
  hints.above = request.above;
  hints.skip_taskbar = request.skip_taskbar;
  hints.no_decorations = request.undecorated;
  if (request.fixed_size) hints.fixed_size = x11_window::Size{request.width, request.height};
  if (request.minimum_size) hints.minimum_size = x11_window::Size{request.minimum_size->first, request.minimum_size->second};
  // Nothing was asked for, so the title is left alone and no thread is started.
  if (!hints.above && !hints.skip_taskbar && !hints.no_decorations && !hints.fixed_size && !hints.minimum_size) return;
  auto session = session_of(request.label);
  if (!session) return;
  // The hints find the window by its title: the page is given it first.
  std::string expression = "document.title=" + Document(request.title).dump(-1, ' ', false,
                                                                              Document::error_handler_t::replace);
  channel_->send("Runtime.evaluate", {{"expression", std::move(expression)}}, *session, [this, request,
                                                                                         hints](Result<Document>) {
    // Back to the loop because hint_threads_ belongs to it; this completion runs on the reader
    // thread.
    post([this, request, hints] {
      hint_threads_.emplace_back([this, pid = process_->pid(), title = request.title, label = request.label, hints] {
        if (auto set = x11_window::apply_hints(pid, title, hints); !set)
          log("window hints of \"" + label + "\" not set: " + set.error().to_string());
      });
    });
  });
}

// A window that asks before it closes: its page's beforeunload prompt is
// answered "stay", and the program decides (a call hangs up first).
void ChromiumShell::on_dialog(const std::string& session, const Document& params) {
  // Answers each dialog of such a window with "no", an alert as well, because an open dialog holds
  // up its page. Only beforeunload is passed on, as the wish to close.
  std::string label, target;
  {
    std::lock_guard lock(mutex_);
    Window* w = window_by_session(session);
    if (!w || !w->request.close_request) return;
    label = w->label;
    target = w->target_id;
  }
  channel_->send("Page.handleJavaScriptDialog", {{"accept", false}}, session);
  if (text_of(params, "type") == "beforeunload" && hooks_.window_event)
    hooks_.window_event({WindowEvent::Kind::CloseRequested, label, target});
}

// A window that left its origin (a link, a script) is sent back to its page.
void ChromiumShell::on_target_changed(const Document& info) {
  std::string url = text_of(info, "url");
  std::string session, home;
  {
    std::lock_guard lock(mutex_);
    Window* w = window_by_target(text_of(info, "targetId"));
    // A window that is not ready is still loading its first page, so its address is not judged
    // yet.
    if (!w || !w->ready) return;
    if (url.empty() || url == "about:blank" || split_url(url).first == origin_text(w->origin)) return;
    session = w->session_id;
    // The address the window was opened at, route included, and not the last page it showed.
    home = w->url;
  }
  log("window left its origin; sent back");
  channel_->send("Page.navigate", {{"url", home}}, session);
}

// Remembers where a context runs. A context whose frame_id equals the window's target_id belongs
// to the top frame; on_binding() looks it up by its number for every call.
void ChromiumShell::on_context_created(const std::string& session, const Document& context) {
  std::lock_guard lock(mutex_);
  Window* w = window_by_session(session);
  if (!w) return;
  const Document& aux = context.contains("auxData") ? context["auxData"] : Document::object();
  Context c;
  c.frame_id = text_of(aux, "frameId");
  c.is_default = aux.value("isDefault", false);
  c.origin = text_of(context, "origin");
  w->contexts[static_cast<int>(int_of(context, "id"))] = std::move(c);
}

// Listeners end with their context; 0 means all of the window's contexts.
void ChromiumShell::on_context_destroyed(const std::string& session, int context) {
  std::lock_guard lock(mutex_);
  Window* w = window_by_session(session);
  if (!w) return;
  // The whole page is gone, so every listener goes with its contexts; the new page subscribes
  // again.
  if (context == 0) {
    w->contexts.clear();
    w->listeners.clear();
    return;
  }
  w->contexts.erase(context);
  std::erase_if(w->listeners, [&](const Listener& l) { return l.context == context; });
}

// Takes a command a page posted. The caller is judged by what Chromium reported of its window and
// context; the call is then read, and goes to event_command(), to the program's handler, or back
// as an error. Each outcome is answered by the call's id, except for a call so malformed that it
// has none.
void ChromiumShell::on_binding(const std::string& session, Document& params) {
  if (text_of(params, "name") != "vorlithPost") return;
  int context = static_cast<int>(int_of(params, "executionContextId"));
  std::string label, target;
  {
    std::lock_guard lock(mutex_);
    Window* w = window_by_session(session);
    // Stays at its defaults when the window or the context is unknown, and call_granted() refuses
    // those.
    CallOrigin from;
    if (w && w->ready) {
      if (auto c = w->contexts.find(context); c != w->contexts.end())
        from = {w->label, c->second.frame_id == w->target_id, c->second.is_default, c->second.origin};
    }
    if (call_granted(from)) label = w->label, target = w->target_id;
  }
  // Read even for a caller that will be refused, because the refusal needs the id.
  auto call = take_binding_call(params);
  if (!call) {
    if (call.error().id) reply_binding(session, context, *call.error().id, CommandReply::failure(call.error().error));
    return;
  }
  if (label.empty()) return reply_binding(session, context, call->id, CommandReply::failure(std::string(kNotAllowed)));
  if (!first_command_logged_.exchange(true)) log("first command");
  // Only the event commands of the core table are served. "plugin:window|title" is in that table
  // too but falls through to "command not found".
  if (call->cmd.rfind("plugin:event|", 0) == 0 && is_core_command(call->cmd))
    return event_command(session, context, *call);
  if (!is_app_command(call->cmd))
    return reply_binding(session, context, call->id, CommandReply::failure("command not found: " + call->cmd));
  std::uint64_t id = call->id;
  // false marks a call that did not come over the byte route; serve_byte_route() passes true here
  // and fills the body fields.
  CommandCall command{std::move(call->cmd), label, false, std::move(call->args_json), std::nullopt, std::nullopt, target};
  // Holds the ids and no Window, since the answer may come after the window has closed.
  hooks_.commands->handle(std::move(command), [this, session, context, id](CommandReply reply) {
    reply_binding(session, context, id, reply);
  });
}

void ChromiumShell::reply_binding(const std::string& session, int context, std::uint64_t id,
                                  const CommandReply& reply) {
  std::string params;
  switch (reply.kind) {
    case CommandReply::Kind::Json: params = reply_call(context, id, true, reply.json); break;
    // The binding carries JSON only, so a reply of bytes becomes an error.
    case CommandReply::Kind::Bytes: params = error_reply_call(context, id, "bad_request"); break;
    case CommandReply::Kind::Error: params = error_reply_call(context, id, reply.error); break;
  }
  channel_->send_written("Runtime.callFunctionOn", params, session);
}

// "plugin:event|listen", "…|unlisten" and "…|emit", answered by the shell.
void ChromiumShell::event_command(const std::string& session, int context, const BindingCall& call) {
  // Parsed without exceptions: bad text gives a discarded value, which is no object and is
  // refused.
  Document args = Document::parse(call.args_json, nullptr, false);
  auto refuse = [&](std::string text) { reply_binding(session, context, call.id, CommandReply::failure(text)); };
  if (!args.is_object()) return refuse("bad_request");
  std::string event = text_of(args, "event");
  if (event.empty()) return refuse("bad_request");
  if (call.cmd == "plugin:event|listen") {
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_unsigned()) return refuse("bad_request");
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      Window* w = window_by_session(session);
      if (!w) return;
      // Stored before the id is sent back, so an event can reach the handler even before the page
      // has learned its id.
      id = next_listener_++;
      w->listeners.push_back({id, context, event, handler->get<std::uint64_t>()});
    }
    return reply_binding(session, context, call.id, CommandReply::value(std::to_string(id)));
  }
  if (call.cmd == "plugin:event|unlisten") {
    auto event_id = args.find("eventId");
    if (event_id == args.end() || !event_id->is_number_unsigned()) return refuse("bad_request");
    {
      std::lock_guard lock(mutex_);
      if (Window* w = window_by_session(session))
        std::erase_if(w->listeners, [&](const Listener& l) {
          // The context must match too, so a frame can't remove the listener of another. An id
          // that is not found is answered in the same way.
          return l.id == event_id->get<std::uint64_t>() && l.context == context;
        });
    }
    return reply_binding(session, context, call.id, CommandReply::value("null"));
  }
  if (call.cmd == "plugin:event|emit") {
    // Pages tell each other only of call state; any other name could forge
    // what the program itself announces.
    if (event != "call-state") return refuse("event not allowed from a page: " + event);
    auto payload = args.find("payload");
    // Goes to every app window that listens, the sender included. mutex_ is not held here, as
    // deliver() takes it.
    emit(event, payload == args.end() ? "null" : payload->dump());
    return reply_binding(session, context, call.id, CommandReply::value("null"));
  }
  // "plugin:event|emit_to" ends here: it is in the table, but no branch handles it.
  refuse("command not found: " + call.cmd);
}

// Writes the messages as text under the lock and sends them after it, so a slow pipe does not hold
// up the window list.
void ChromiumShell::deliver(std::string_view event, std::string_view payload_json,
                            const std::function<bool(const Window&)>& to) {
  std::vector<std::pair<std::string, std::string>> sends;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      if (!w.ready || w.origin != WindowOrigin::App || !to(w)) continue;
      // One call per context carries all of its handlers: listeners 7 and 9 in context 3 and
      // listener 7 in context 5 make two calls, the first with [7, 9] and the second with [7].
      std::map<int, std::vector<std::uint64_t>> by_context;
      for (const auto& l : w.listeners)
        if (l.event == event) by_context[l.context].push_back(l.handler);
      for (const auto& [context, handlers] : by_context)
        sends.emplace_back(w.session_id, event_call(context, handlers, event, payload_json));
    }
  }
  for (const auto& [session, params] : sends) channel_->send_written("Runtime.callFunctionOn", params, session);
}

void ChromiumShell::emit(std::string_view event, std::string_view payload_json) {
  deliver(event, payload_json, [](const Window&) { return true; });
}

// An unknown label, or a window without a listener for the event, makes this do nothing; no error
// is reported.
void ChromiumShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  deliver(event, payload_json, [label](const Window& w) { return w.label == label; });
}

// Answers a paused request in full. The body travels as Base64, as the protocol wants it, and the
// request id is spent with this call.
void ChromiumShell::fulfil(const std::string& request_id, int status,
                           std::vector<std::pair<std::string, std::string>> headers, ByteView body, bool no_store) {
  Document list = Document::array();
  for (auto& [name, value] : headers) list.push_back({{"name", name}, {"value", value}});
  if (no_store) list.push_back({{"name", "Cache-Control"}, {"value", "no-store"}});
  channel_->send("Fetch.fulfillRequest", {{"requestId", request_id},
                                          {"responseCode", status},
                                          {"responseHeaders", std::move(list)},
                                          {"body", encode_base64(body)}});
}

void ChromiumShell::fail_request(const std::string& request_id) {
  channel_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}});
}

// Sorts paused requests by origin. Each needs exactly one answer, now or later, or the page waits
// for it without end: it is served, held until its window attaches, passed to a handler, or
// failed.
void ChromiumShell::on_request(const Document& params) {
  std::string request_id = text_of(params, "requestId");
  const Document& request = params.contains("request") ? params["request"] : Document::object();
  std::string url = text_of(request, "url");
  std::string method = text_of(request, "method");
  std::string frame_id = text_of(params, "frameId");
  auto [origin, target] = split_url(url);
  std::string path = target.substr(0, target.find_first_of("?#"));

  if (origin == kAppOrigin) {
    // Before the check for GET, because commands are posted. What follows the route's prefix is
    // the command name.
    if (path.rfind(kByteRoute, 0) == 0) return serve_byte_route(params, path.substr(kByteRoute.size()));
    if (method != "GET") return fulfil(request_id, 405, {{"Content-Type", "text/plain"}}, as_bytes("bad_request"));
    if (text_of(params, "resourceType") == "Document") {
      std::lock_guard lock(mutex_);
      // The lock ends with this block: serve_asset_request() below takes mutex_ itself.
      if (!window_by_target(frame_id)) {
        // Its window's binding is not asked for yet: the page waits for it.
        held_.push_back({request_id, frame_id, path, std::chrono::steady_clock::now()});
        return;
      }
    }
    return serve_asset_request(request_id, path);
  }
  if (origin == kAdminOrigin) return serve_admin_request(params);
  // Every other address ends here. One that is not https has an empty origin and so matches
  // neither of ours.
  fail_request(request_id);
}

// The admin origin belongs to the admin window's own page: any other
// window (or a frame inside one) asking for it gets 403.
void ChromiumShell::serve_admin_request(const Document& params) {
  std::string request_id = text_of(params, "requestId");
  // The key is there: on_request() read the admin address out of it before calling this.
  const Document& request = params["request"];
  bool from_admin = false;
  {
    std::lock_guard lock(mutex_);
    const Window* w = window_by_target(text_of(params, "frameId"));
    from_admin = w && w->origin == WindowOrigin::Admin && w->label == "admin";
  }
  // An empty answer; the last argument leaves out the no-store header.
  if (!from_admin) return fulfil(request_id, 403, {}, {}, false);
  if (!hooks_.admin_requests) return fulfil(request_id, 404, {{"Content-Type", "text/plain"}}, as_bytes("not found"));
  auto [origin, target] = split_url(text_of(request, "url"));
  // target is the path with its query, so the handler sees the request as a web server would.
  WebRequest web{text_of(request, "method"), target, {}, {}};
  if (request.contains("headers") && request["headers"].is_object())
    for (auto& [name, value] : request["headers"].items())
      if (value.is_string()) web.headers.emplace_back(name, value.get<std::string>());
  auto body = posted_body(request);
  if (!body)
    return fulfil(request_id, body.error() == BodyFault::TooLarge ? 413 : 400, {{"Content-Type", "text/plain"}},
                  as_bytes(body_fault_text(body.error())));
  web.body = std::move(*body);
  // The request stays paused until the handler responds; its headers are passed on with nothing
  // added.
  hooks_.admin_requests(std::move(web), [this, request_id](WebResponse response) {
    fulfil(request_id, response.status, std::move(response.headers), response.body, false);
  });
}

// A file with a content policy is counted as a document: the policy goes out as a header with it,
// and the first one is logged. Others get only their type.
void ChromiumShell::serve_asset_request(const std::string& request_id, const std::string& path) {
  auto served = serve_asset(embedded_assets(), path);
  if (!served) return fulfil(request_id, 404, {{"Content-Type", "text/plain"}}, as_bytes(served.error().to_string()));
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", std::string(served->content_type)}};
  if (served->policy) {
    headers.emplace_back("Content-Security-Policy", *served->policy);
    std::lock_guard lock(mutex_);
    if (!first_document_logged_) {
      first_document_logged_ = true;
      log("first document request");
    }
  }
  fulfil(request_id, 200, std::move(headers), served->body);
}

// Held documents go out once their window is set up, or after kDocumentHold
// (a page without its binding then shows that the program is broken).
void ChromiumShell::release_held(const std::string& frame_id, bool expired_only) {
  // Works in two ways: on_attached() names a frame to release, while the loop passes true and then
  // the frame does not count, only the age. Served after the lock, since serving takes mutex_
  // again.
  std::vector<HeldRequest> release;
  {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(held_, [&](HeldRequest& held) {
      bool go = expired_only ? now - held.since > kDocumentHold : held.frame_id == frame_id;
      // Moved out only when it is also erased, so no emptied entry stays behind.
      if (go) release.push_back(std::move(held));
      return go;
    });
  }
  for (const auto& held : release) serve_asset_request(held.request_id, held.path);
}

void ChromiumShell::serve_byte_route(const Document& params, const std::string& command) {
  // Commands as POST requests, for bodies that are bytes or long JSON. The method, the caller and
  // the command name are checked before the body is decoded, so a refused request costs little.
  std::string request_id = text_of(params, "requestId");
  const Document& request = params["request"];
  auto refuse = [&](std::string_view text) {
    fulfil(request_id, 400, {{"Content-Type", "text/plain; charset=utf-8"}}, as_bytes(text));
  };
  const Document& headers = request.contains("headers") ? request["headers"] : Document::object();
  std::string label, target;
  {
    std::lock_guard lock(mutex_);
    // Only a granted window's top frame: its frame id is its target id.
    Window* w = window_by_target(text_of(params, "frameId"));
    std::string origin = header_value(headers, "Origin");
    // The lookup by target id already proves the top frame, so true is passed for it; a request
    // names no context, so that is passed as true as well.
    if (w && w->ready && call_granted({w->label, true, true, origin})) label = w->label, target = w->target_id;
  }
  if (text_of(request, "method") != "POST") return refuse("bad_request");
  if (label.empty()) return refuse(kNotAllowed);
  if (!is_app_command(command)) return refuse("command not found: " + command);
  const std::string& name = command;

  auto posted = posted_body(request);
  if (!posted) return refuse(body_fault_text(posted.error()));
  Bytes body = std::move(*posted);
  std::string type = header_value(headers, "Content-Type");
  CommandCall call{name, label, true, "", std::nullopt, std::nullopt, target};
  // Only the start of the type is compared, so "application/json; charset=utf-8" is JSON too. Raw
  // bytes may bring a file name in x-name; JSON becomes the arguments.
  if (type.rfind("application/octet-stream", 0) == 0) {
    call.body = std::move(body);
    if (std::string x_name = header_value(headers, "x-name"); !x_name.empty()) call.name = x_name;
  } else if (type.rfind("application/json", 0) == 0) {
    call.args_json = to_text(body);
  } else {
    return refuse("bad_request");
  }
  if (!first_command_logged_.exchange(true)) log("first command");
  // The header is read now and kept, because request no longer exists when the reply comes.
  hooks_.commands->handle(std::move(call), [this, request_id, known = header_value(headers, "x-vorlith-known")](
                                               CommandReply reply) {
    switch (reply.kind) {
      case CommandReply::Kind::Json:
        // The handler's text is checked before it is sent as JSON; if it does not pass, the page
        // gets the error "internal".
        if (auto value = checked_json(reply.json)) return fulfil_json(request_id, *value, known);
        return fulfil(request_id, 400, {{"Content-Type", "text/plain; charset=utf-8"}}, as_bytes("internal"));
      case CommandReply::Kind::Bytes:
        return fulfil(request_id, 200, {{"Content-Type", reply.content_type}}, reply.bytes);
      case CommandReply::Kind::Error:
        return fulfil(request_id, 400, {{"Content-Type", "text/plain; charset=utf-8"}}, as_bytes(reply.error));
    }
  });
}

// A short answer goes out whole. A long one carries a digest, and where continue_answer() finds
// that the page already has its beginning, only the rest is sent: with from at 9000 in an answer
// of 10000 bytes, the body is the last 1000 and the header says 9000, so the page can join the
// two.
void ChromiumShell::fulfil_json(const std::string& request_id, std::string_view answer, std::string_view known) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  std::size_t from = 0;
  if (answer.size() >= kContinuableAnswer) {
    Continuation continuation = continue_answer(known, answer);
    headers.emplace_back("x-vorlith-digest", std::move(continuation.digest));
    if (continuation.from) {
      from = *continuation.from;
      headers.emplace_back("x-vorlith-continues", std::to_string(from));
    }
  }
  fulfil(request_id, 200, std::move(headers), as_bytes(answer.substr(from)));
}

// A body too large for the pipe: what it paused still gets an answer.
void ChromiumShell::on_oversized(const std::string& head) {
  static constexpr std::string_view kKey = "\"requestId\":\"";
  // The head is cut off in the middle, so no JSON reader takes it and it is searched as text. From
  // "requestId":"job-7" the id job-7 is taken; a head that ends before the closing quote gives no
  // id to answer.
  if (head.find("\"Fetch.requestPaused\"") == std::string::npos) return log("dropped an oversized message");
  std::size_t at = head.find(kKey);
  if (at == std::string::npos) return log("dropped an oversized message");
  std::size_t start = at + kKey.size();
  std::size_t end = head.find('"', start);
  if (end == std::string::npos) return log("dropped an oversized message");
  fulfil(head.substr(start, end - start), 413, {{"Content-Type", "text/plain; charset=utf-8"}},
         as_bytes("file_too_large"));
}

// Uses the steady clock, so a change of the system time moves no timer. The task runs on the loop,
// and not at all if the loop ends first.
void ChromiumShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(loop_mutex_);
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  loop_wake_.notify_one();
}

bool ChromiumShell::has_target(const std::string& target) {
  std::lock_guard lock(mutex_);
  return window_by_target(target) != nullptr;
}

Result<std::string> ChromiumShell::session_of(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* w = window_by_label(label);
  if (!w) return fail("no such window", std::string(label));
  return w->session_id;
}

// Only the lookup is done under mutex_; the call to Chromium may take up to ten seconds and comes
// after it. It must not run on the reader thread, which has to bring the answer.
Result<int> ChromiumShell::window_id(std::string_view label) {
  std::string target;
  {
    std::lock_guard lock(mutex_);
    Window* w = window_by_label(label);
    if (!w) return fail("no such window", std::string(label));
    target = w->target_id;
  }
  auto answer = channel_->call("Browser.getWindowForTarget", {{"targetId", target}});
  if (!answer) return fail(answer.error());
  return static_cast<int>(int_of(*answer, "windowId"));
}

// Sizes are inner sizes: the frame's share is measured in the page. Runs
// as a chain of completions, so the main loop never waits on the page. The
// window manager may frame or place a new window after our first request,
// so the window is measured again until it sits where it was asked to.
void ChromiumShell::place_window(const std::string& target, const std::string& session, const WindowRequest& request,
                                 int attempts) {
  // A request without a size is left where Chromium puts it and gets no hints either. Zero
  // attempts ends the chain.
  if (request.width <= 0 || request.height <= 0 || attempts <= 0) return;
  channel_->send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [this, target, session, request,
                                                                            attempts](Result<Document> window) {
    if (!window) return log("window not placed: " + window.error().to_string());
    int id = static_cast<int>(int_of(*window, "windowId"));
    // The order matters: at(0) to at(9) below read these ten values by their place.
    static constexpr std::string_view kMeasure =
        "[innerWidth,innerHeight,outerWidth,outerHeight,screen.availLeft,screen.availTop,screen.availWidth,"
        "screen.availHeight,screenX,screenY]";
    channel_->send(
        "Runtime.evaluate", {{"expression", kMeasure}, {"returnByValue", true}}, session,
        [this, id, target, session, request, attempts](Result<Document> measured) {
          if (!measured) return log("window not placed: " + measured.error().to_string());
          // Missing keys read as null here, so an answer without a value is no array and ends the
          // chain.
          const Document& v = (*measured)["result"]["value"];
          if (!v.is_array() || v.size() != 10) return;
          for (const auto& n : v)
            if (!n.is_number()) return;
          auto at = [&](std::size_t i) { return v[i].get<int>(); };
          // The frame's share is outer minus inner, and never less than 0: for a width of 400 with
          // 1000 measured inside and 1016 outside, 416 is asked for.
          int outer_width = request.width + std::max(0, at(2) - at(0));
          int outer_height = request.height + std::max(0, at(3) - at(1));
          // Centred in the usable area: with 1920 available from 0 and 416 wide, left is (1920 -
          // 416) / 2 = 752.
          int left = at(4) + (at(6) - outer_width) / 2;
          int top = at(5) + (at(7) - outer_height) / 2;
          if (request.position) {
            left = request.position->first;
            top = request.position->second;
          } else if (request.from_bottom_right) {
            // The offset is the gap to the corner: with 20 it is 1920 - 416 - 20 = 1484. A fixed
            // position takes precedence over it.
            left = at(4) + at(6) - outer_width - request.from_bottom_right->first;
            top = at(5) + at(7) - outer_height - request.from_bottom_right->second;
          }
          // The size must match exactly, while the place may be off by two pixels.
          bool placed = at(0) == request.width && at(1) == request.height && std::abs(at(8) - left) <= 2 &&
                        std::abs(at(9) - top) <= 2;
          // Chromium rewrites the size hints when it moves the window: the
          // hints go on once it is in place.
          if (placed || attempts == 1) {
            // Reached once for each window: in place the chain stops here, and on the last attempt
            // the next round ends at zero. The hints are thus set even if the window never
            // settles.
            post([this, request] { apply_window_hints(request); });
            if (placed) return;
          }
          channel_->send("Browser.setWindowBounds",
                         {{"windowId", id},
                          {"bounds", {{"left", left}, {"top", top}, {"width", outer_width}, {"height", outer_height}}}});
          post_after(kPlacementCheck, [this, target, session, request, attempts] {
            // A window closed during the pause ends its chain.
            if (has_target(target)) place_window(target, session, request, attempts - 1);
          });
        });
  });
}

// Returns once the launcher runs, before the window exists; it is found by its label only after it
// has attached and become ready. A label that is open or still waiting in pending_ can't be asked
// for again.
Result<void> ChromiumShell::open_window(const WindowRequest& request) {
  // Launched now, the window's Chromium would be a browser of its own that
  // never hands over and ends.
  if (!channel_ || channel_->closed()) return fail("Chromium closed the channel");
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
      if (w.label == request.label) return fail("window exists", request.label);
    for (const auto& [nonce, pending] : pending_)
      if (pending.label == request.label) return fail("window exists", request.label);
  }
  auto nonce = new_nonce(request);
  if (!nonce) return fail(nonce.error());
  auto extra = options_.extra_flags;
  if (request.width > 0 && request.height > 0)
    extra.push_back("--window-size=" + std::to_string(request.width) + "," + std::to_string(request.height));
  auto flags =
      chromium_flags(options_.webview_dir, window_url(request.origin, *nonce, request.route), false, ::geteuid() == 0, extra);
  // Not waited for here: until its launcher ends, the main loop would hold
  // up the very window it opened.
  std::lock_guard lock(launchers_mutex_);
  // launchers_mutex_ is held from before the start until the thread is stored, so a launcher that
  // ends at once is still found by launcher_ended(), which takes the same mutex.
  auto launched = ChromiumProcess::launch_window(
      binary_, flags, options_.log_dir / "chromium.log", process_->pid(),
      [this, nonce = *nonce, label = request.label](int status) {
        // The callback runs on the launcher's own thread, which can't join itself; it passes its
        // id to the loop, which joins it.
        post([this, launcher = std::this_thread::get_id(), nonce, label, status] {
          launcher_ended(launcher, nonce, label, status);
        });
      });
  if (!launched) {
    std::lock_guard pending_lock(mutex_);
    // Takes the request back, so the label can be used for another try.
    pending_.erase(*nonce);
    return fail(launched.error());
  }
  launchers_.push_back(std::move(*launched));
  return {};
}

// A launcher that failed leaves its window unopened: its label is free
// again, and without a main window the program has nothing to show.
void ChromiumShell::launcher_ended(std::thread::id launcher, const std::string& nonce, const std::string& label,
                                   int status) {
  std::thread ended;
  {
    std::lock_guard lock(launchers_mutex_);
    auto it = std::find_if(launchers_.begin(), launchers_.end(), [&](auto& t) { return t.get_id() == launcher; });
    if (it != launchers_.end()) {
      // Moved out under the lock and joined after it; the thread posted this task as it ended, so
      // the join is short.
      ended = std::move(*it);
      launchers_.erase(it);
    }
  }
  if (ended.joinable()) ended.join();
  // Status 0 means the launcher handed its address to the running browser; the window then comes
  // through on_attached().
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (pending_.erase(nonce) == 0) return;  // its window came all the same
  }
  const std::string why = "Chromium status " + std::to_string(exit_code(status));
  log("window \"" + label + "\" not opened: " + why);
  if (label != "main") return;
  // Set before quit(), so that run() returns this reason once the pipe has closed.
  failure_ = Error("opening the main window failed", why);
  quit();
}

Result<void> ChromiumShell::close_window(std::string_view label) {
  auto target = window_target(label);
  if (!target) return fail("no such window", std::string(label));
  return close_target(*target);
}

std::optional<std::string> ChromiumShell::window_target(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w.label == label && w.ready) return w.target_id;
  return std::nullopt;
}

Result<void> ChromiumShell::close_target(std::string_view target) {
  if (!has_target(std::string(target))) return fail("no such window", std::string(target));
  // On the loop itself, waiting could hold up what the closing page still
  // asks of it (its last requests): the window's "closed" report follows.
  if (std::this_thread::get_id() == loop_thread_.load()) {
    channel_->send("Target.closeTarget", {{"targetId", std::string(target)}});
    return {};
  }
  auto closed = channel_->call("Target.closeTarget", {{"targetId", std::string(target)}});
  if (!closed) return fail(closed.error());
  return {};
}

// Two calls to Chromium, so the caller may wait. Fields missing from the answer read as 0 or as
// empty text.
Result<WindowBounds> ChromiumShell::window_bounds(std::string_view label) {
  auto id = window_id(label);
  if (!id) return fail(id.error());
  auto answer = channel_->call("Browser.getWindowBounds", {{"windowId", *id}});
  if (!answer) return fail(answer.error());
  const Document& b = (*answer)["bounds"];
  return WindowBounds{static_cast<int>(int_of(b, "left")), static_cast<int>(int_of(b, "top")),
                      static_cast<int>(int_of(b, "width")), static_cast<int>(int_of(b, "height")),
                      text_of(b, "windowState")};
}

Result<void> ChromiumShell::set_window_bounds(std::string_view label, const WindowBounds& bounds) {
  auto id = window_id(label);
  if (!id) return fail(id.error());
  // Chromium takes a state other than "normal" only without a position.
  Document b = {{"windowState", bounds.state}};
  // A minimised or maximised window has to be restored before it takes a position, so "normal"
  // needs two calls: first the state, then the four numbers without it. Any other state is the
  // single call below, and its numbers are left out.
  if (bounds.state == "normal") {
    if (auto normal = channel_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", b}}); !normal)
      return fail(normal.error());
    b = {{"left", bounds.left}, {"top", bounds.top}, {"width", bounds.width}, {"height", bounds.height}};
  }
  auto set = channel_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", b}});
  if (!set) return fail(set.error());
  return {};
}

Result<void> ChromiumShell::set_window_title(std::string_view label, std::string_view title) {
  auto session = session_of(label);
  if (!session) return fail(session.error());
  // dump() makes a quoted JSON string, which is also a JavaScript string, so quotes or backslashes
  // in a title stay part of the title.
  std::string expression = "document.title=" + Document(std::string(title)).dump(-1, ' ', false,
                                                                                   Document::error_handler_t::replace);
  auto set = channel_->call("Runtime.evaluate", {{"expression", expression}}, *session);
  if (!set) return fail(set.error());
  return {};
}

// Restores the window first so that a minimised one shows. The result of that step is ignored,
// since the page can still be brought forward without it.
Result<void> ChromiumShell::bring_to_front(std::string_view label) {
  auto id = window_id(label);
  auto session = session_of(label);
  if (!id) return fail(id.error());
  if (!session) return fail(session.error());
  (void)channel_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}});
  auto front = channel_->call("Page.bringToFront", Document::object(), *session);
  if (!front) return fail(front.error());
  return {};
}

// False also for a window that is still opening, although open_window() already refuses its label.
bool ChromiumShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w.label == label && w.ready) return true;
  return false;
}

// Runs a script in the page, waits up to 60 seconds for it and for a promise it returns, and gives
// the value as JSON text: 1+1 gives "2". A script that throws is an error carrying the exception's
// details.
Result<std::string> ChromiumShell::evaluate(std::string_view label, std::string_view expression) {
  std::string session;
  {
    // The admin window too: it has no binding, but tests look into it.
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
      if (w.label == label && w.ready) session = w.session_id;
  }
  if (session.empty()) return fail("no such window", std::string(label));
  auto answer = channel_->call("Runtime.evaluate", {{"expression", std::string(expression)},
                                                    {"returnByValue", true},
                                                    {"awaitPromise", true},
                                                    {"userGesture", true}},
                               session, std::chrono::seconds(60));
  if (!answer) return fail(answer.error());
  if (answer->contains("exceptionDetails")) return fail("script failed", (*answer)["exceptionDetails"].dump());
  const Document& result = (*answer)["result"];
  // undefined comes back without a value and is given as "null".
  return result.contains("value") ? result["value"].dump() : std::string("null");
}

// Fails every time but is logged only once, however often it is asked for.
Result<void> ChromiumShell::set_content_protection(std::string_view, bool) {
  if (!protection_logged_.exchange(true)) log("content protection is not available on Linux");
  return fail("unsupported");
}

}  // namespace

Result<std::unique_ptr<Shell>> Shell::start(LaunchOptions options, ShellHooks hooks) {
  if (!hooks.commands) return fail("starting the web view", "no command handler");
  std::filesystem::path binary;
  // A path given in the options is used as it is; the checks of find_chromium() apply only to the
  // search.
  if (options.chromium) {
    binary = *options.chromium;
  } else {
    auto found = find_chromium();
    if (!found) return fail(found.error());
    binary = *found;
  }
  auto shell = std::make_unique<ChromiumShell>(std::move(options), std::move(hooks), std::move(binary));
  // If launch() fails, the shell is destroyed on return and its destructor ends whatever had
  // already been started.
  if (auto launched = shell->launch(); !launched) return fail(launched.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace vor::shell
