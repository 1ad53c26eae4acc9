// Setting up a server, enrolling this device, connecting and forgetting it.
// Enrollment, the connection's open-and-store and forgetting hold one lock
// for the device files, so two connects can't open two tunnels with one
// WireGuard key, and a forget racing them can't leave a connection or a
// recreated device.json behind.
#include <memory>
#include <string>
#include <thread>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/event_pump.h"
#include "app/shared_commands.h"
#include "base/text.h"
#include "core/connection/connection.h"
#include "profile/profile.h"
#include "core/messenger/messenger.h"
#include "core/session/session.h"
#include "identity/enrollment/enrollment.h"
#include "identity/first_setup/first_setup.h"

namespace vor::app {
namespace {

// A copy of the setup code that is wiped when it goes.
struct SecretText {
  std::string text;
  explicit SecretText(std::string value) : text(std::move(value)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { secure_wipe(text); }
};

Result<BlockingWork> setup_check(CommandContext& c) {
  auto code = std::make_shared<SecretText>(c.args.text("code"));
  return [&core = c.app.core, address = c.args.text("address"), code]() -> Result<Answer> {
    auto check = identity::check_setup_code(address, code->text);
    if (!check) return fail(std::move(check.error()));
    core.checked_setup.with([&](auto& slot) {
      if (slot) secure_wipe(slot->second);
      slot.emplace(*check, code->text);
    });
    return Answer::of(ServerInfo{check->server_name, check->rp_id, check->version, check->resuming, check->password_min});
  };
}

Result<BlockingWork> setup_owner(CommandContext& c) {
  // A copy: the slot keeps the check for a retry after a failure.
  auto checked = c.app.core.checked_setup.get();
  if (!checked) return fail("setup_not_checked");
  auto code = std::make_shared<SecretText>(std::move(checked->second));
  return [check = std::move(checked->first), code, owner = c.args.owner("owner")]() -> Result<Answer> {
    auto link = identity::create_owner(check, code->text, owner);
    if (!link) return fail(std::move(link.error()));
    return Answer::of(*link);
  };
}

Result<BlockingWork> enroll(CommandContext& c) {
  auto profile = profile_dir();
  if (!profile) return fail(std::move(profile.error()));
  auto given = c.args.optional_text("deviceName");
  std::string name = given && !trim_unicode_white_space(*given).empty() ? *given : default_device_name();
  return [&app = c.app, profile = *profile, link = c.args.text("link"), name]() -> Result<Answer> {
    identity::EnrollOptions options;
    options.link = link;
    options.profile = profile;
    options.device_name = name;
    options.key_choice = identity::KeyStorageChoice::Default;
    options.key_options = app.core.device_keys;
    options.progress = [&app](std::string_view step) { emit_value(app.events, Event::enroll_progress, std::string(step)); };
    std::lock_guard files(app.core.device_files);
    auto enrolled = identity::enroll_device(options);
    if (!enrolled) return fail(std::move(enrolled.error()));
    return Answer::of(app_status(app.core));
  };
}

// A device the administrator has not accepted yet completes its handshake
// all the same; only the server's session description tells whether it may
// work: refused, or described with another status. Until it may, nothing is
// stored or rewritten.
Result<void> confirm_active(const std::shared_ptr<core::Connection>& connection, const std::filesystem::path& profile) {
  if (connection->device().status == profile::kActiveStatus) return {};
  auto described = session::fetch_session(*connection);
  if (!described) return fail(std::move(described.error()));
  if (text_member(*described, "device", "status").value_or(std::string(profile::kActiveStatus)) != profile::kActiveStatus)
    return fail("device_not_active");
  DeviceState state = connection->device();
  // A failure to rewrite is not the connection's: it works regardless.
  (void)profile::mark_device_active(state, profile);
  return {};
}

// One policy refresh: the window protection as the organisation wants it.
// Best effort: without a sign-in the request fails and nothing changes. The
// thread gets its own copy of the handle, of which it uses only the windows,
// and only while the program has not left.
void start_policy_refresh(App app, std::shared_ptr<core::Connection> connection) {
  std::thread([app, connection = std::move(connection)]() mutable {
    auto session = session::fetch_session(*connection);
    if (!session) return;
    if (auto pass = app.exit_gate->enter()) apply_capture_protection(app, *session);
  }).detach();
}

Result<BlockingWork> connect(CommandContext& c) {
  auto profile = profile_dir();
  if (!profile) return fail(std::move(profile.error()));
  return [&app = c.app, profile = *profile]() -> Result<Answer> {
    Core& core = app.core;
    {
      std::lock_guard files(core.device_files);
      // Looked at again under the lock: another connect may have stored one.
      if (!core.connection.get()) {
        auto opened = core::open_connection(profile, core.device_keys);
        if (!opened) return fail(std::move(opened.error()));
        if (auto active = confirm_active(*opened, profile); !active) return fail(std::move(active.error()));
        core.connection.set(std::move(*opened));
      }
    }
    if (auto connection = core.connection.get()) start_policy_refresh(app, std::move(connection));
    start_update_scheduler(app);
    return Answer::of(app_status(core));
  };
}

Result<BlockingWork> org_policies(CommandContext& c) {
  auto connection = core_connection(c.app.core);
  if (!connection) return fail(std::move(connection.error()));
  return [&app = c.app, connection = *connection]() -> Result<Answer> {
    auto document = session::fetch_session(*connection);
    if (!document) return fail(std::move(document.error()));
    const json::Document& d = *document;
    apply_capture_protection(app, d);
    OrgPolicies policies;
    policies.screen_capture_protection = boolean_member_or(d, "policies", "screen_capture_protection", true);
    // From "sessions", and from "policies" when "sessions" has none, so a
    // server that puts it there does not turn the idle lock off.
    policies.idle_lock_minutes =
        unsigned_member_or(d, "sessions", "idle_lock_minutes", unsigned_member_or(d, "policies", "idle_lock_minutes", 0));
    policies.message_retention_days = unsigned_member_or(d, "policies", "message_retention_days", 0);
    policies.allow_ephemeral = boolean_member_or(d, "policies", "allow_ephemeral", false);
    policies.watermark = boolean_member_or(d, "policies", "watermark", false);
    policies.allow_external_clipboard = boolean_member_or(d, "policies", "allow_external_clipboard", true);
    return Answer::of(policies);
  };
}

Result<BlockingWork> forget_device(CommandContext& c) {
  Core& core = c.app.core;
  close_session_windows(c.app);
  auto messenger = core.session.take();
  core.connection.take();
  auto profile = profile_dir();
  if (!profile) return fail(std::move(profile.error()));
  return [&core, messenger, profile = *profile]() -> Result<Answer> {
    if (messenger) messenger->close();
    std::lock_guard files(core.device_files);
    // A connect that was opening meanwhile has stored its connection by now.
    core.connection.take();
    // Another organisation's device may follow: its users' pictures are not ours.
    core.avatar_cache.clear();
    if (auto forgotten = identity::forget_device_files(profile); !forgotten) return fail(std::move(forgotten.error()));
    return Answer::null();
  };
}

}  // namespace

void register_device_commands(Dispatcher& d) {
  d.handle_async("setup_check", setup_check);
  d.handle_async("setup_owner", setup_owner);
  d.handle_async("enroll", enroll);
  d.handle_async("connect", connect);
  d.handle_async("org_policies", org_policies);
  d.handle_async("forget_device", forget_device);
}

}  // namespace vor::app
