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

}  // namespace vor::app
