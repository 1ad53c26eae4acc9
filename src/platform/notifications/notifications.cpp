/*
 * Sends a desktop notification through libnotify without letting a stuck service hold the caller.
 * show hands a copy to a detached thread and waits a limited time for its answer; show_now does
 * the bus calls there under a process-wide lock. A call that hangs keeps that lock, so later
 * notifications run into their own time-outs until it returns.
 */
#include "platform/notifications/notifications.h"

#include <libnotify/notify.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/user_folders/user_folders.h"

namespace vor::notifications {
namespace {

constexpr const char* kInstantMessageSound = "message-new-instant";

// libnotify keeps process-wide state: one notification at a time.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Called with the library lock held. When the capabilities can't be read the list is null, the
// loop does not run and the body goes out unescaped.
bool service_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap; cap = cap->next)
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

Result<void> show_now(const Notification& notification) {
  std::lock_guard lock(library_mutex());
  // Only the first notification initialises the library; it stays initialised for the later ones.
  if (!notify_is_initted() && !notify_init(std::string(platform::kAppName).c_str()))
    return fail("notification service", "could not start libnotify");
  const std::string body = body_for_service(notification.body, service_reads_markup());
  const std::string icon(platform::kAppId);
  std::unique_ptr<NotifyNotification, decltype(&g_object_unref)> shown(
      notify_notification_new(notification.title.c_str(), body.c_str(), icon.c_str()), g_object_unref);
  notify_notification_set_app_name(shown.get(), std::string(platform::kAppName).c_str());
  notify_notification_set_hint_string(shown.get(), "desktop-entry", icon.c_str());
  if (notification.sound)
    notify_notification_set_hint_string(shown.get(), "sound-name", kInstantMessageSound);
  else
    notify_notification_set_hint(shown.get(), "suppress-sound", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  if (!notify_notification_show(shown.get(), &error)) {
    // The text is copied before the error that owns it is freed.
    std::string message = error ? error->message : "not shown";
    if (error) g_error_free(error);
    return fail("notification service", std::move(message));
  }
  return {};
}

}  // namespace

// Each input character is looked at once, so the ampersand of an added "&lt;" is not escaped
// again. Other bytes, UTF-8 sequences among them, pass unchanged.
std::string body_for_service(std::string_view body, bool service_reads_markup) {
  if (!service_reads_markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> show(const Notification& notification) {
  // Owned by both sides: after a time-out the caller is gone, yet the thread still has a promise
  // to fill. The notification can therefore still appear after a failure was returned. A future
  // from std::async would wait in its destructor and undo the time-out.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto answer = done->get_future();
  std::thread([done, notification] { done->set_value(show_now(notification)); }).detach();
  if (answer.wait_for(kServiceTimeout) != std::future_status::ready)
    return fail("notification service", "no answer within 5 s");
  return answer.get();
}

}  // namespace vor::notifications
