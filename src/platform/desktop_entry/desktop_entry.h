// How the desktop knows the program: a desktop entry that opens vorlith://
// links with it (registered as the scheme's handler through xdg-mime), and
// the icon its notifications carry.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vor::platform {

// The entry is named by the application id: com.vorlith.app.desktop, which
// notifications name as their "desktop-entry".
inline constexpr std::string_view kUrlScheme = "vorlith";
inline constexpr std::chrono::seconds kXdgMimeTimeout{10};

// One argument of an Exec line, quoted by the Desktop Entry rules (and its
// string escapes), or an error for a text no Exec line can carry.
Result<std::string> quote_exec_argument(std::string_view argument);

// The entry's text for the program at `executable`.
Result<std::string> desktop_entry_text(const std::filesystem::path& executable);

// Writes data/applications/com.vorlith.app.desktop (only when its text
// changed) and makes it the handler of x-scheme-handler/vorlith with
// `xdg_mime` (a program name looked up on PATH, or a path), waiting at most
// 10 s; after a change, update-desktop-database runs where it exists.
Result<void> register_url_scheme(const std::filesystem::path& executable, std::string_view xdg_mime = "xdg-mime");

// The start_at_login preference: config/autostart/com.vorlith.app.desktop
// written (when its text changed) when on, removed when off.
Result<void> apply_start_at_login(bool on, const std::filesystem::path& executable);

// The notifications' 128 x 128 RGBA icon as a PNG file.
Bytes notification_icon_png();
// Writes it as data/com.vorlith.app/notification-icon.png (folder created)
// and gives its path.
Result<std::filesystem::path> write_notification_icon();

}  // namespace vor::platform
