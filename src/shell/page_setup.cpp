/*
 * Builds at compile time the list of permission settings that the shell sends to Chromium, for the
 * app origin and the admin origin.
 */
#include "shell/page_setup.h"

#include <array>

namespace vor::shell {
namespace {

constexpr std::array<std::string_view, 17> kDenied = {
    "geolocation", "notifications", "midi", "clipboard-read", "clipboard-write", "background-sync",
    "persistent-storage", "screen-wake-lock", "idle-detection", "local-fonts", "window-management",
    "storage-access", "payment-handler", "keyboard-lock", "pointer-lock", "speaker-selection", "nfc"};

constexpr auto kGrants = [] {
  // Room for 2 + 2 + 2 * 17 = 38 entries, each {name, app origin?, granted?}. A name added to
  // kDenied gets its two entries by itself; writing past the end would not compile.
  std::array<PermissionGrant, 2 + 2 + 2 * kDenied.size()> grants{};
  std::size_t n = 0;
  grants[n++] = {"camera", true, true};
  grants[n++] = {"microphone", true, true};
  grants[n++] = {"camera", false, false};
  grants[n++] = {"microphone", false, false};
  for (auto name : kDenied) {
    grants[n++] = {name, true, false};
    grants[n++] = {name, false, false};
  }
  return grants;
}();

}  // namespace

std::span<const PermissionGrant> permission_grants() { return kGrants; }

}  // namespace vor::shell
