// Desktop notifications through the freedesktop notification service
// (libnotify on the session bus).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace vor::notifications {

inline constexpr std::chrono::seconds kServiceTimeout{5};

struct Notification {
  std::string title;
  std::string body;
  // Asks for the instant-message sound; without it the sound is suppressed.
  bool sound = false;
};

// Shows one notification and returns once the service took it. The bus calls
// run on a thread of their own and are given up after 5 s, so a stuck
// service never holds the caller. No bus, no service or a refusal give
// "notification service" with the service's own error.
Result<void> show(const Notification& notification);

// The body as the service shows it: markup characters escaped when the
// service reads the body as markup.
std::string body_for_service(std::string_view body, bool service_reads_markup);

}  // namespace vor::notifications
