// The event pump: one background thread per signed-in session running
// synchronisation rounds back to back, turning what each brings into events
// for the app windows ("messenger-changed", "incoming", "call-event",
// "connection", "signed-out", "history-status"), desktop notifications, the
// ring and the incoming-call window, the organisation's retention and
// capture policies, and the history backup.
//
// The pump-running flag is set and cleared only under the session slot's
// lock, so a session put into the slot either is found by the running pump's
// next round or starts a new pump; it is never left without one.
#pragma once

#include <string_view>

#include "app/dispatcher.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/notifications/notifications.h"

namespace vor::app {

inline constexpr auto kPolicyRefreshInterval = std::chrono::seconds(3600);
inline constexpr auto kSyncRetryPause = std::chrono::seconds(3);

// Starts the pump unless one is running; call it after putting a messenger
// into the session slot. The thread is detached and reaches the App only
// through its exit gate: leaving the program never waits for its long poll.
void start_event_pump(App& app);

// Shows one notification and writes "shown" or "not shown: {error}" to
// notify.log.
Result<void> notify_and_log(const notifications::Notification& notification);

// Protects window "main" from screen capture unless the session answer's
// policies.screen_capture_protection is the boolean false. Linux has no such
// protection: the shell says so once in its log, and the failure is ignored.
void apply_capture_protection(App& app, const json::Document& session);

}  // namespace vor::app
