// Where the program keeps its files, by the XDG base directory rules: one
// resolver for every module.
//
//   data     $XDG_DATA_HOME, else ~/.local/share      .../com.vorlith.app/{profile,webview}
//   config   $XDG_CONFIG_HOME, else ~/.config         .../com.vorlith.app/prefs.json
//   runtime  $XDG_RUNTIME_DIR, else /tmp/com.vorlith.app-<uid>
//                                                     .../com.vorlith.app/instance.sock
//
// A variable that is empty or not an absolute path is ignored, as the rules
// say. The runtime folder holds the single-instance socket, so it must be
// this user's own: a folder (not a link) owned by the user with mode 0700;
// anything else is refused rather than used.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vor::platform {

// The application id: folders, the desktop entry and its icon are named by it.
inline constexpr std::string_view kAppId = "com.vorlith.app";
// The name users see: window titles, notifications, the sound stream.
inline constexpr std::string_view kAppName = "Vorlith";

// The base folders (not created here).
Result<std::filesystem::path> data_home();
Result<std::filesystem::path> config_home();
// The runtime base folder, checked; the /tmp fallback is created 0700.
Result<std::filesystem::path> runtime_home();

// The application's folders below them (not created here).
Result<std::filesystem::path> app_data_dir();    // data/com.vorlith.app
Result<std::filesystem::path> profile_dir();     // data/com.vorlith.app/profile
Result<std::filesystem::path> webview_dir();     // data/com.vorlith.app/webview
Result<std::filesystem::path> app_config_dir();  // config/com.vorlith.app
// runtime/com.vorlith.app, created 0700 and checked like the runtime folder.
Result<std::filesystem::path> app_runtime_dir();

// The checks of the runtime folder: a folder, not a link, owned by this user,
// no access for group or others.
Result<void> check_private_folder(const std::filesystem::path& path);

}  // namespace vor::platform
