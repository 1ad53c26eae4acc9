/*
 * Connects a security-key ceremony, which blocks its worker thread, with the windows that talk to
 * the user. Statuses and PIN requests go out as events; the commands key_pin and key_cancel come
 * back through the shared KeyDialog, whose promise wakes the waiting thread. The dialog's mutex
 * guards that promise, while its two atomic flags mark a running ceremony and a cancelled one. A
 * wrapper around the real backend claims the running flag first, so the single PIN channel serves
 * one ceremony.
 */
#include "app/key_prompt.h"

#include <future>

#include "app/commands.h"
#include "base/bytes.h"
#include "app/logs/logs.h"
#include "identity/ctap2/host_backend.h"
#include "shell/shell.h"

namespace vor::app {
namespace {

// Answers the waiting PIN request, if any. The answer is given under the
// lock, so a request that ends by its time-out can tell, under the same lock,
// whether the request waiting is still its own.
void answer_pin_request(KeyDialog& dialog, std::optional<std::string> pin) {
  // The PIN moves into SecretBytes and its plain text is wiped before the lock is taken, so this
  // also happens when no request is waiting.
  std::optional<SecretBytes> secret;
  if (pin) {
    secret.emplace(to_bytes(*pin));
    secure_wipe(*pin);
  }
  std::lock_guard lock(dialog.mutex);
  // With no request waiting, the answer is dropped; it is not kept for a later one.
  if (dialog.pending) {
    dialog.pending->set_value(std::move(secret));
    dialog.pending.reset();
  }
}

class SingleCeremonyBackend final : public webauthn::SecurityKeyBackend {
 public:
  SingleCeremonyBackend(KeyDialog& dialog, std::unique_ptr<webauthn::SecurityKeyBackend> inner)
      : dialog_(dialog), inner_(std::move(inner)) {}

  Result<webauthn::Json> make_credential(const webauthn::Json& options) override {
    return run([&] { return inner_->make_credential(options); });
  }
  Result<webauthn::Json> get_assertion(const webauthn::Json& options) override {
    return run([&] { return inner_->get_assertion(options); });
  }

 private:
  template <class Ceremony>
  Result<webauthn::Json> run(Ceremony ceremony) {
    // The exchange tests and claims the flag in one step, so of two threads starting together just
    // one gets false. The refused one leaves the flag alone, as it belongs to the other.
    if (dialog_.ceremony_running.exchange(true))
      return fail(Error(KeyError{"key_busy", "another security-key ceremony is under way"}));
    // Cleared only after the claim: an old cancel can't end this ceremony, and a refused ceremony
    // can't wipe out a cancel meant for the running one.
    dialog_.cancelled.store(false);
    auto result = ceremony();
    dialog_.ceremony_running.store(false);
    return result;
  }

  KeyDialog& dialog_;
  std::unique_ptr<webauthn::SecurityKeyBackend> inner_;
};

}  // namespace

AppKeyPrompt::AppKeyPrompt(App& app, CeremonyWindow window, std::chrono::milliseconds pin_wait)
    : app_(app), window_(window), pin_wait_(pin_wait) {}

void AppKeyPrompt::raise_main_for_admin() {
  if (window_ == CeremonyWindow::Admin && app_.shell && app_.shell->has_window("main"))
    (void)app_.shell->bring_to_front("main");
}

void AppKeyPrompt::report_key_status(webauthn::KeyStatus status) {
  if (status == webauthn::KeyStatus::touch) raise_main_for_admin();
  emit_value(app_.events, Event::key_status, std::string(webauthn::key_status_text(status)));
}

std::optional<std::string> AppKeyPrompt::request_key_pin(const webauthn::PinPrompt& prompt) {
  std::future<std::optional<SecretBytes>> answer;
  {
    // A request still waiting is ended without a PIN: one answer channel.
    std::lock_guard lock(app_.key_dialog.mutex);
    // Replacing the promise destroys the old one, which wakes its waiter with a future_error. The
    // new future is taken before the event goes out, so even an immediate answer finds it.
    app_.key_dialog.pending.emplace();
    answer = app_.key_dialog.pending->get_future();
  }
  raise_main_for_admin();
  emit(app_.events, Event::key_pin, webauthn::pin_prompt_json(prompt));
  if (answer.wait_for(pin_wait_) != std::future_status::ready) {
    // An answer may arrive between the time-out and this lock, so the future is asked once more;
    // if it is ready by then, the late PIN is still used.
    std::lock_guard lock(app_.key_dialog.mutex);
    // Not answered and not replaced: the waiting request is this one.
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      app_.key_dialog.pending.reset();
      return std::nullopt;
    }
  }
  try {
    const std::optional<SecretBytes> pin = answer.get();
    if (!pin) return std::nullopt;
    return to_text(pin->view());
  } catch (const std::future_error&) {
    return std::nullopt;  // replaced by a newer request
  }
}

bool AppKeyPrompt::key_prompt_cancelled() { return app_.key_dialog.cancelled.load(); }

void AppKeyPrompt::log_security_key_line(std::string_view text) {
  // Without a profile directory the line is dropped.
  if (auto profile = profile_dir()) append_security_key_log(*profile, text);
}

void cancel_key_ceremony(KeyDialog& dialog) {
  // Set before the PIN request is answered, so the ceremony thread already sees the cancel when it
  // wakes.
  dialog.cancelled.store(true);
  answer_pin_request(dialog, std::nullopt);
}

std::unique_ptr<webauthn::SecurityKeyBackend> one_ceremony_at_a_time(KeyDialog& dialog,
                                                                     std::unique_ptr<webauthn::SecurityKeyBackend> inner) {
  return std::make_unique<SingleCeremonyBackend>(dialog, std::move(inner));
}

std::unique_ptr<webauthn::SecurityKeyBackend> app_security_key_backend(App& app, CeremonyWindow window) {
  auto prompt = std::make_shared<AppKeyPrompt>(app, window);
  auto source = app.core.security_key_source.get();
  auto inner = source ? source(prompt) : ctap2::security_key_backend(prompt);
  return one_ceremony_at_a_time(app.key_dialog, std::move(inner));
}

void register_key_commands(Dispatcher& d) {
  d.handle("key_pin", [](CommandContext& c) -> Result<Answer> {
    // Without a "pin" argument the request ends with no PIN, but unlike key_cancel this does not
    // set the cancelled flag.
    answer_pin_request(c.app.key_dialog, c.args.optional_text("pin"));
    return Answer::null();
  });
  d.handle("key_cancel", [](CommandContext& c) -> Result<Answer> {
    cancel_key_ceremony(c.app.key_dialog);
    return Answer::null();
  });
}

}  // namespace vor::app
