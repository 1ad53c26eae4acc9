// The command handlers, one registration function per area. Each area's file
// declares its function here and gets one line in register_all_commands.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/app.h"

namespace vor::app {

class Dispatcher;

// Every area's handlers; start-up and the test driver call this once.
void register_all_commands(Dispatcher& dispatcher);

// app_info, opened_link, inspect_enrollment_link, update_status, history_status
void register_app_commands(Dispatcher& dispatcher);
// get_prefs, set_prefs (app/prefs.h)
void register_prefs_commands(Dispatcher& dispatcher);
// notify (app/event_pump.h)
void register_notify_commands(Dispatcher& dispatcher);

// What `inspect_enrollment_link` answers for a text at a time in Unix seconds.
LinkCheck inspect_enrollment_link(std::string_view text, std::int64_t now_seconds);

}  // namespace vor::app
