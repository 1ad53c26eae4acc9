// What every window gets before its page runs: the start script and the
// permissions per origin.
#pragma once

#include <span>
#include <string_view>

namespace vor::shell {

// Keyboard zoom and the browser's own handling of dropped files are off:
// the page is a fixed-scale application, and a dropped file must not
// replace it (files reach the program through its own events).
inline constexpr std::string_view kPageStartScript = R"js((() => {
  const zoomKeys = new Set(['+', '=', '-', '_', '0']);
  addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && zoomKeys.has(e.key)) e.preventDefault();
  }, true);
  const hasFiles = (e) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  for (const type of ['dragover', 'drop']) {
    addEventListener(type, (e) => { if (hasFiles(e)) e.preventDefault(); }, true);
  }
})();)js";

struct PermissionGrant {
  std::string_view name;  // a Permissions API name
  bool app = true;        // the app origin, else the admin origin
  bool granted = false;
};

// Camera and microphone on the app origin; every other permission denied on
// both origins (the admin origin would otherwise ask). Display capture
// keeps Chromium's own picker.
std::span<const PermissionGrant> permission_grants();

}  // namespace vor::shell
