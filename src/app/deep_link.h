// Enrollment links that reach the program from outside: the argument it was
// started with, a later start's arguments, or the desktop opening a link.
// The newest accepted link waits in Core for `opened_link` and is announced
// as "enroll-link"; the link itself is checked later by the page.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/dispatcher.h"

namespace vor::app {

inline constexpr std::string_view kEnrollLinkPrefix = "vorlith://enroll/";
// Links of this many bytes or more are refused.
inline constexpr std::size_t kEnrollLinkLimit = 4096;

// The deep link in a start's arguments (program path first): exactly one
// argument, beginning "vorlith:" in any letter case; its scheme lower-cased.
std::optional<std::string> deep_link_argument(std::span<const std::string> argv);

// The first text that begins "vorlith://enroll/" and is shorter than 4096 bytes.
std::optional<std::string> accepted_enrollment_link(std::span<const std::string> links);

// Keeps the accepted link (replacing an unread one), emits "enroll-link" and
// raises the main window; a list without one changes nothing.
void handle_enroll_link(App& app, std::span<const std::string> links);

}  // namespace vor::app
