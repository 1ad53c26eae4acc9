// The web-view shell: Debian Chromium driven over its DevTools pipe.
//
// The shell starts Chromium, serves the embedded page on the app origin,
// opens and tracks windows by label, and carries commands and events between
// the pages and the program:
//
//   calls   the page's `vorlithPost` binding, or a POST to the byte route
//           /.vorlith/invoke/<command>; each passes the grant check (a
//           labelled main, call or incoming window's top frame on the app
//           origin) before the CommandHandler sees it, and gets one reply.
//   events  emit() to every app window or emit_to() one labelled window; the
//           admin window never receives one.
//
// Threads: run() is the main loop and runs on the caller's thread; the
// CommandHandler, the window-event hook and the admin request handler are
// called on it. Replies, emit*() and the window operations may be used from
// any thread; the window operations wait for Chromium's answer (never on the
// pipe reader), so keep them off latency-critical paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::shell {

// The page's origin; `.invalid` never resolves, so a request that escapes
// our interception fails instead of reaching a local port.
inline constexpr std::string_view kAppOrigin = "https://app.vorlith.invalid";
// The administration window's own origin (its routes belong to the admin
// window's handler).
inline constexpr std::string_view kAdminOrigin = "https://admin.vorlith.invalid";
// The route on the app origin carrying raw bodies and byte answers.
inline constexpr std::string_view kByteRoute = "/.vorlith/invoke/";
// Largest request body on the byte route ("file_too_large" above it).
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

// Blocks SIGTERM and SIGINT in the calling thread; call it in main() before
// any thread starts, so that the shell's signal thread alone receives them
// and ends Chromium cleanly (Browser.close, then its process group after 2 s).
void block_quit_signals();

// The Chromium to run: $VORLITH_CHROMIUM (absolute, executable), else
// /usr/lib/chromium/chromium, else /usr/bin/chromium; none fails with
// "Chromium not found: install the Debian package \"chromium\"".
Result<std::filesystem::path> find_chromium();

struct LaunchOptions {
  // Explicit binary; none means find_chromium().
  std::optional<std::filesystem::path> chromium;
  // Chromium's --user-data-dir (the web-view profile, created 0700).
  std::filesystem::path webview_dir;
  // Folder of "chromium.log" (Chromium's stderr, size-capped).
  std::filesystem::path log_dir;
  // The caller holds the program's single-instance lock, so no other run of
  // ours uses the profile: a browser lock found in it is stale and cleared
  // before the start (see clear_stale_profile_lock).
  bool holds_instance_lock = false;
  // Appended to Chromium's command line (tests only).
  std::vector<std::string> extra_flags;
  // Inner size and title of the main window, opened at start.
  int main_width = 1200;
  int main_height = 800;
  int main_min_width = 380;
  int main_min_height = 600;
  std::string main_title = "Vorlith";
};

// One command call that passed the grant check.
struct CommandCall {
  std::string command;
  // The calling window's label: "main", "call" or "incoming".
  std::string window;
  // Came as a POST to the byte route rather than through the binding.
  bool byte_route = false;
  // The arguments as JSON text: the binding's `args` (may be "null"), or a
  // JSON body of the byte route. Empty when the body is raw.
  std::string args_json;
  // A raw application/octet-stream body of the byte route, with its "x-name".
  std::optional<Bytes> body;
  std::optional<std::string> name;
  // The calling window's own id: the label passes to a newer window once
  // this one is gone.
  std::string window_target;
};

// The one answer to a call.
struct CommandReply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string json = "null";  // Json: the value as JSON text
  Bytes bytes;                // Bytes: the answer body
  std::string content_type;   // Bytes: e.g. "image/png"
  std::string error;          // Error: the text the page sees

  static CommandReply value(std::string json_text);
  static CommandReply data(Bytes bytes, std::string content_type = "application/octet-stream");
  static CommandReply failure(std::string text);
};

// Call it exactly once, from any thread. A byte answer to a binding call is
// turned into "bad_request" by the shell.
using ReplyFn = std::function<void(CommandReply)>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void handle(CommandCall call, ReplyFn reply) = 0;
};

enum class WindowOrigin { App, Admin };

struct WindowRequest {
  std::string label{};  // "main", "call", "incoming", "admin"
  WindowOrigin origin = WindowOrigin::App;
  // Appended to the page address, e.g. "#/call/abc".
  std::string route{};
  std::string title{};
  int width = 0;  // inner size; 0 keeps Chromium's
  int height = 0;
  // Outer position on the screen; none centres on the work area.
  std::optional<std::pair<int, int>> position{};
  // Smallest inner size the user can resize it to (X11 only).
  std::optional<std::pair<int, int>> minimum_size{};
  // Instead of `position`: the outer window's right and bottom edges this
  // far inside the work area's (the screen less its panels).
  std::optional<std::pair<int, int>> from_bottom_right{};
  // Window-manager hints (X11 only; logged and left out elsewhere): kept
  // above the others, left out of the task bar, without a frame, and not
  // resizable.
  bool above = false;
  bool skip_taskbar = false;
  bool undecorated = false;
  bool fixed_size = false;
  // Closing the window asks the page first: a page that refuses to unload
  // (beforeunload) stays, and the shell reports a close request instead.
  bool close_request = false;
};

struct WindowBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  // "normal", "minimized", "maximized" or "fullscreen".
  std::string state = "normal";
};

struct WindowEvent {
  // CloseRequested: the user closed a `close_request` window whose page
  // refused to unload; it is still open.
  enum class Kind { Opened, Closed, CloseRequested };
  Kind kind;
  std::string label;
  // The window's own id: a label is reused by the next window of its kind.
  std::string target;
};

// A request to the admin origin, for the admin window's handler.
struct WebRequest {
  std::string method;
  std::string path;  // path and query, e.g. "/api/x?y=1"
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct WebResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

using WebRespondFn = std::function<void(WebResponse)>;
using WebRequestHandler = std::function<void(WebRequest, WebRespondFn)>;

struct ShellHooks {
  CommandHandler* commands = nullptr;                          // required
  std::function<void(const WindowEvent&)> window_event;        // optional
  WebRequestHandler admin_requests;                            // none: admin origin answers 404
};

class Shell {
 public:
  // Starts Chromium and opens the main window (label "main"). Fails with
  // "Chromium not found: …" or the cause of the failed start.
  static Result<std::unique_ptr<Shell>> start(LaunchOptions options, ShellHooks hooks);
  virtual ~Shell() = default;

  // The main loop: returns when Chromium has ended. A clean end (after
  // quit() or the last window closed) is success; a crash fails with
  // "Chromium exited (status N)", a main window that could not be opened
  // with "opening the main window failed: Chromium status N".
  virtual Result<void> run() = 0;
  // Asks Chromium to close (Browser.close), then ends its process group
  // after 2 s. Safe from any thread and from a signal-watching thread.
  virtual void quit() = 0;
  // Runs `task` on the main loop.
  virtual void post(std::function<void()> task) = 0;
  // The same once `delay` has passed; dropped if the loop ends first, so a
  // task may hold the shell itself.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Events; payload is JSON text.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;

  // Windows by label. open_window fails "window exists" for a label in use;
  // it does not wait for the window, and one whose launch fails later is
  // logged and leaves its label free.
  virtual Result<void> open_window(const WindowRequest& request) = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  // The id of the window now labelled so (none without one), and closing by
  // that id: a later close then never hits a newer window of the label.
  virtual std::optional<std::string> window_target(std::string_view label) const = 0;
  virtual Result<void> close_target(std::string_view target) = 0;
  virtual Result<WindowBounds> window_bounds(std::string_view label) = 0;
  virtual Result<void> set_window_bounds(std::string_view label, const WindowBounds& bounds) = 0;
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  // Restores a minimised window and raises it.
  virtual Result<void> bring_to_front(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Evaluates a script in a window's page and gives its value as JSON text
  // (tests and diagnostics; the page itself never reaches this).
  virtual Result<std::string> evaluate(std::string_view label, std::string_view expression) = 0;
  // Linux has no capture exclusion: always fails "unsupported" (logged once).
  virtual Result<void> set_content_protection(std::string_view label, bool on) = 0;
};

}  // namespace vor::shell
