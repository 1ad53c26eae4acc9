// How the desktop knows the program: a desktop entry that opens vorlith://
// links with it (registered as the scheme's handler through xdg-mime), and
// its icon in the user's hicolor theme, which the launcher and the
// notifications name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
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

// Writes data/applications/com.vorlith.app.desktop and the icons (each only
// when its content changed) and makes the entry the handler of
// x-scheme-handler/vorlith with `xdg_mime` (a program name looked up on PATH,
// or a path), waiting at most 10 s; after a change of the entry,
// update-desktop-database runs where it exists.
Result<void> register_url_scheme(const std::filesystem::path& executable, std::string_view xdg_mime = "xdg-mime");

// The start_at_login preference: config/autostart/com.vorlith.app.desktop
// written (when its text changed) when on, removed when off.
Result<void> apply_start_at_login(bool on, const std::filesystem::path& executable);

// A file the program carries, by its path inside the icon theme.
struct EmbeddedFile {
  std::string_view name;
  ByteView bytes;
};
// The icon as PNGs of 16 to 512 px ("128x128/apps/com.vorlith.app.png") and
// the scalable SVG ("scalable/apps/com.vorlith.app.svg"), all drawn at build
// time from one SVG.
std::span<const EmbeddedFile> icon_files();

// Writes them under data/icons/hicolor, each only when its bytes changed.
Result<void> install_icons();

}  // namespace vor::platform
