// The commands the dispatcher answers from its own state: the application's
// status, the deep link kept for the page, link inspection and the updater's
// and history's status.
#include "app/commands.h"

#include "app/dispatcher.h"
#include "base/clock.h"
#include "tunnel/enrollment_link.h"

namespace vor::app {

LinkCheck inspect_enrollment_link(std::string_view text, std::int64_t now_seconds) {
  auto link = tunnel::parse_enrollment_link(text);
  if (!link) return LinkCheck{};
  return LinkCheck{true, link->n, link->u, link->expired_at(now_seconds)};
}

void register_app_commands(Dispatcher& dispatcher) {
  dispatcher.handle("app_info", [](CommandContext& call) -> Result<Answer> {
    return Answer::of(app_status(call.app.core));
  });
  dispatcher.handle("opened_link", [](CommandContext& call) -> Result<Answer> {
    return Answer::of(call.app.core.deep_link.take());
  });
  dispatcher.handle("inspect_enrollment_link", [](CommandContext& call) -> Result<Answer> {
    return Answer::of(inspect_enrollment_link(call.args.text("link"), unix_seconds_now()));
  });
  dispatcher.handle("update_status", [](CommandContext& call) -> Result<Answer> {
    UpdateStatus status = call.app.core.updater->status();
    status.supported = call.app.core.updater->supported();
    status.installed = std::string(kVersion);
    return Answer::of(status);
  });
  dispatcher.handle("history_status", [](CommandContext& call) -> Result<Answer> {
    return Answer::of(call.app.core.history_status.get());
  });
}

}  // namespace vor::app
