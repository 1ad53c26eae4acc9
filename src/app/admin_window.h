// The administration window: the server's own administration pages in a
// window of their own origin, which the program serves. A few local routes
// under "/__vor/" it answers itself (close, activity, the WebAuthn bridge);
// every other request goes through the signed-in connection to the server's
// "/admin" area. The window calls no command: it has no binding, and the
// shell answers its origin only for the admin window's own frame (403 for
// every other window).
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "app/dispatcher.h"
#include "app/thread_pool.h"
#include "shell/shell.h"

namespace vor::app {

inline constexpr std::string_view kAdminTitle = "Vorlith — Administration";
inline constexpr int kAdminWidth = 1280;
inline constexpr int kAdminHeight = 860;
inline constexpr int kAdminMinimumWidth = 900;
inline constexpr int kAdminMinimumHeight = 600;

// Requests running at once, and waiting behind them; the rest get 503.
inline constexpr std::size_t kAdminRequestsRunning = 8;
inline constexpr std::size_t kAdminRequestsWaiting = 64;
// A larger answer is refused (502): its Base64 on the pipe stays under the
// shell's message cap.
inline constexpr std::size_t kMaxAdminAnswerBytes = 32u << 20;

// Brings an open admin window to the front, else opens it ("no window
// system" without a shell, or the shell's failure).
Result<void> open_admin_window(App& app);
// Closes the admin window when there is one (sign-out, forgetting the
// device, a session that ended, or the page's "/__vor/close").
void close_admin_window(App& app);

// One request of the admin window's page, answered on the calling thread.
shell::WebResponse answer_admin_request(App& app, const shell::WebRequest& request);

// The shell's handler of the admin origin: requests run on a bounded pool,
// never on the shell's loop. Destroy it before the shell: it waits for the
// requests under way.
class AdminRequests {
 public:
  explicit AdminRequests(App& app) : app_(app) {}
  void handle(shell::WebRequest request, shell::WebRespondFn respond);

 private:
  App& app_;
  std::atomic<std::size_t> admitted_{0};
  ThreadPool pool_{kAdminRequestsRunning};
};

// open_admin
void register_admin_commands(Dispatcher& dispatcher);

}  // namespace vor::app
