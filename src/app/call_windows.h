// The incoming-call and call windows as the event pump and the call commands
// use them, and the process's ring.
//
// Windows are asked for through the shell by label; without a shell (tests
// that run without Chromium) every window operation fails and is logged like
// any other failure.
#pragma once

#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/pump_rules/pump_rules.h"
#include "app/ring/ring.h"
#include "records/interface.h"
#include "shell/shell.h"

namespace vor::app {

inline constexpr int kIncomingWidth = 380;
inline constexpr int kIncomingHeight = 150;
// The incoming window's distance from the work area's right and bottom edges.
inline constexpr int kIncomingRightMargin = 24;
inline constexpr int kIncomingBottomMargin = 72;

// The one ring of the process; its lines go to call.log.
Ring& process_ring();

// Stops the ring and destroys the "incoming" window when there is one.
void close_incoming_window(App& app);

// Replaces the "incoming" window with one for this call (URL, title in the
// language, 380 × 150 at the work area's bottom right, above the others, out
// of the taskbar, without a frame). A failure is logged to notify.log and
// call.log and goes no further.
void open_incoming_window(App& app, const CallEvent& call, Language language);

// Tells the call page to hang up and destroys the call window 4 s later;
// nothing without a call window.
void hang_up_call_window(App& app);

inline constexpr int kCallWidth = 1024;
inline constexpr int kCallHeight = 680;
inline constexpr int kCallMinimumWidth = 480;
inline constexpr int kCallMinimumHeight = 360;

// Stops the ring, then brings an open call window to the front (success
// for its own conversation, "call_busy" for another) or opens one;
// "call_window_failed" when it can't be opened.
Result<void> open_call_window(App& app, const std::string& conversation, const std::string& title,
                              const std::string& kind, bool video);

// Accepting a ringing call: an earlier call window of another conversation
// is hung up and waited for (5 s at most) before the new one opens. Blocks:
// call it off the main loop.
Result<void> accept_call(App& app, const std::string& conversation, const std::string& title,
                         const std::string& kind);

// The participant the call window joined as, until it leaves: a call window
// that goes away while it is held leaves the call on its behalf.
void hold_call_participant(const std::string& conversation, const std::string& participant);
void release_call_participant(const std::string& participant);

// The shell's window events: a destroyed call window empties the call
// window's slot, says "call-state" null, and leaves a call it still held.
void on_window_event(App& app, const shell::WindowEvent& event);

}  // namespace vor::app
