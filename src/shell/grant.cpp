/*
 * Decides whether a page may call commands at all and whether a command name is known.
 * call_granted() looks at the caller alone: window label, frame, context and origin.
 * is_app_command() and is_core_command() then search two fixed tables by halving, which works only
 * while the tables stay in byte order. The tables are compile-time constants, so nothing here
 * needs a lock or a start-up step.
 */
#include "shell/grant.h"

#include <algorithm>
#include <array>

#include "shell/shell.h"

namespace vor::shell {
namespace {

// Keep the names in byte order, where '_' comes before the lower-case letters: "call_ring_stop"
// stands before "call_ringing", and "set_presence" before "setup_check". The number is the exact
// count: one too large would leave empty names at the end, which sort before all others and break
// the search.
constexpr std::array<std::string_view, 77> kAppCommands = {
    "add_key_here", "add_security_key", "app_info", "auth_state", "avatar", "call_accept", "call_answer",
    "call_close", "call_decline", "call_fullscreen", "call_hangup", "call_ice", "call_join", "call_key",
    "call_leave", "call_log", "call_open", "call_ring_stop", "call_ringing", "call_show", "call_signal",
    "call_status", "change_password", "connect", "conversations", "create_conversation", "delete_message",
    "directory", "edit_message", "enroll", "file_policy", "file_preview", "first_setup", "forget_device",
    "get_prefs", "history_status", "inspect_enrollment_link", "key_cancel", "key_pin", "leave_conversation",
    "mark_read", "me", "messages", "my_keys", "notify", "open_admin", "opened_link", "org_policies",
    "pick_avatar", "pick_files", "presence", "profile", "react", "remove_avatar", "remove_security_key",
    "save_file", "search_messages", "send_file", "send_message", "set_avatar_image", "set_prefs",
    "set_presence", "setup_check", "setup_owner", "sign_in", "sign_in_quick", "sign_in_totp", "sign_out",
    "stage_clipboard", "totp_setup_begin", "totp_setup_finish", "unstage", "update_check", "update_install",
    "update_status", "use_security_key", "verify_account",
};

// The queries and harmless operations of a desktop shell's core services; the
// page uses only the event ones.
constexpr std::array<std::string_view, 92> kCoreCommands = {
    "plugin:app|app_version", "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
    "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new",
    "plugin:image|rgba", "plugin:image|size", "plugin:menu|append", "plugin:menu|create_default",
    "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled",
    "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text", "plugin:path|basename",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory", "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size", "plugin:window|activity_name", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|theme", "plugin:window|title",
};

// Not sorted, so call_granted() searches it from front to back and not through sorted_contains().
constexpr std::array<std::string_view, 3> kGrantedWindows = {"main", "call", "incoming"};

// Needs the names in ascending byte order; in an unordered list it could miss a name that is
// there. The match is exact, with upper and lower case told apart.
bool sorted_contains(std::span<const std::string_view> names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace

// A view of the constant table, valid for as long as the program runs.
std::span<const std::string_view> app_commands() { return kAppCommands; }
std::span<const std::string_view> core_commands() { return kCoreCommands; }

bool is_app_command(std::string_view name) { return sorted_contains(kAppCommands, name); }
// Being in this table does not mean a command does anything: the shell passes on only names that
// begin with "plugin:event|" and answers the others as not found.
bool is_core_command(std::string_view name) { return sorted_contains(kCoreCommands, name); }

bool call_granted(const CallOrigin& from) {
  bool granted_label = std::find(kGrantedWindows.begin(), kGrantedWindows.end(), from.window_label) !=
                       kGrantedWindows.end();
  // All four must hold. A default CallOrigin fails on its empty label and on top_frame, so a
  // caller whose window was not found is refused without a case of its own. The origin is compared
  // as a whole string, so "main" with an empty or foreign origin gets nothing.
  return granted_label && from.top_frame && from.default_context && from.origin == kAppOrigin;
}

}  // namespace vor::shell
