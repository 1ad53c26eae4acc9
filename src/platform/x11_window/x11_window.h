// Window-manager hints for the browser's windows on X11: the browser can't
// ask for "always on top", "not in the taskbar", "no frame" or a fixed or
// minimum size for a window it opens as an app, so the program sets them on
// the X window itself, found by the browser's pid and the window's title.
//
// Under Wayland, without an X display, or without a window manager that
// reads the hints, every call fails and the caller carries on without them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace vor::x11_window {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Hints {
  bool above = false;           // _NET_WM_STATE_ABOVE
  bool skip_taskbar = false;    // _NET_WM_STATE_SKIP_TASKBAR
  bool no_decorations = false;  // _MOTIF_WM_HINTS decorations 0
  std::optional<Size> fixed_size;    // min = max in WM_NORMAL_HINTS
  std::optional<Size> minimum_size;  // min in WM_NORMAL_HINTS
};

// Waits up to `wait` for a top-level window of process `pid` titled exactly
// `title`, then sets the hints on it. Fails with "no X display" (also under
// Wayland), "no window manager", or "window not found".
Result<void> apply_hints(pid_t pid, const std::string& title, const Hints& hints,
                         std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace vor::x11_window
