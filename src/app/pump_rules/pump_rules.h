// The event pump's decisions that depend on nothing but their inputs: which
// sync errors end the session, the retention policy's days, whether new
// messages are notified given what the main window answers, and the URLs of
// the incoming-call and call windows, the notifications' texts (relative to the app's own web content;
// every value is percent-encoded so a peer's text can't add fields).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/notifications/notifications.h"
#include "records/app.h"
#include "records/interface.h"

namespace vor::app {

// "session_expired", "unauthenticated", "user_disabled", "device_not_active":
// the whole text; a code followed by a reason is an ordinary error.
bool ends_session(std::string_view error_text);
// "user_disabled" and "device_not_active" end the connection as well.
bool ends_connection(std::string_view error_text);

inline constexpr std::uint32_t kMaxRetentionDays = 36500;
// policies.message_retention_days of a session answer: an unsigned integer,
// at most 36500; anything else (missing, negative, fractional, a text) is 0,
// no retention.
std::uint32_t retention_days(const json::Document& session);

// What the main window tells about itself; each query may fail.
struct MainWindowQueries {
  std::function<bool()> exists;
  std::function<Result<bool>()> focused;    // document.hasFocus()
  std::function<Result<bool>()> minimized;  // the window state
  std::function<Result<bool>()> visible;    // document.visibilityState
};

// False only when the main window is focused, not minimized and visible. A
// failed focus query shows them, a failed minimized query counts as not
// minimized, a failed visibility query hides them. Queries stop as soon as
// the answer is known.
bool should_notify_messages(const MainWindowQueries& window);

// ASCII letters and digits stay; every other byte becomes "%XX" (upper-case
// hexadecimal), '-', '.', '_', '~' and blanks included.
std::string percent_encode_step(std::string_view text);

// "index.html#incoming&c={}&f={}&k={}&t={}"
std::string incoming_window_url(const CallEvent& call);
// "index.html#call&c={}&t={}&k={}&v={0|1}"
std::string call_window_url(std::string_view conversation, std::string_view title, std::string_view kind, bool video);

// What the pump shows as desktop notifications, in English or French.
enum class Language { English, French };

// French for exactly "fr", English otherwise ("" included).
Language language_of(const Prefs& prefs);

// Up to three notices one notification each (sound on the first only);
// four or more one summary titled "Vorlith".
std::vector<notifications::Notification> message_notifications(const std::vector<MessageNotice>& notices,
                                                                const Prefs& prefs);

// "Incoming call" with who calls (and where, for a group call); silent.
notifications::Notification incoming_call_notification(const CallEvent& call, Language language);

// The incoming-call window's title.
std::string incoming_window_title(Language language);

}  // namespace vor::app
