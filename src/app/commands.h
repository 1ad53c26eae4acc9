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
// call_* (app/call_windows.h)
void register_call_commands(Dispatcher& dispatcher);
// key_pin, key_cancel (app/key_prompt.h)
void register_key_commands(Dispatcher& dispatcher);
// open_admin (app/admin_window.h)
void register_admin_commands(Dispatcher& dispatcher);

// setup_check, setup_owner, enroll, connect, org_policies, forget_device
void register_device_commands(Dispatcher& dispatcher);
// sign-in steps and their continuations, sign_out, the account's keys and password
void register_account_commands(Dispatcher& dispatcher);
// profile, avatar, pick_avatar, set_avatar_image, remove_avatar
void register_profile_commands(Dispatcher& dispatcher);
// the messages, conversations, presence and directory
void register_messaging_commands(Dispatcher& dispatcher);
// staging, sending, previewing and saving files, file_policy
void register_files_commands(Dispatcher& dispatcher);
// update_check, update_install
void register_update_commands(Dispatcher& dispatcher);

struct App;
// The update scheduler's thread, once per process (from the first connect)
// and only where the program may update itself.
void start_update_scheduler(App& app);

// What `inspect_enrollment_link` answers for a text at a time in Unix seconds.
LinkCheck inspect_enrollment_link(std::string_view text, std::int64_t now_seconds);

}  // namespace vor::app
