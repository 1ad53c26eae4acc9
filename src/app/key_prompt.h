// The security-key prompt: how a ceremony on a worker thread reaches the
// user. Statuses become "key-status", a PIN request becomes "key-pin" and
// waits (300 s at most) for `key_pin` or `key_cancel` through the process's
// KeyDialog.
//
// There is one PIN channel, so ceremonies run one at a time: a second one
// while a first runs fails with KeyError "key_busy" before it touches a key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "identity/webauthn/key_prompt.h"
#include "identity/webauthn/webauthn.h"

namespace vor::app {

inline constexpr std::chrono::seconds kPinWait{300};

// Whose ceremony: the administration window's key prompts appear in the
// main window, which is brought to the front for a PIN or a touch.
enum class CeremonyWindow { App, Admin };

class AppKeyPrompt : public webauthn::KeyPrompt {
 public:
  AppKeyPrompt(App& app, CeremonyWindow window, std::chrono::milliseconds pin_wait = kPinWait);
  void report_key_status(webauthn::KeyStatus status) override;
  std::optional<std::string> request_key_pin(const webauthn::PinPrompt& prompt) override;
  bool key_prompt_cancelled() override;
  void log_security_key_line(std::string_view text) override;

 private:
  void raise_main_for_admin();

  App& app_;
  const CeremonyWindow window_;
  const std::chrono::milliseconds pin_wait_;
};

// The backend for one ceremony: the CTAP2 client over this machine's keys
// with the application's prompt (or the backend a test put in Core), one
// ceremony at a time.
std::unique_ptr<webauthn::SecurityKeyBackend> app_security_key_backend(App& app,
                                                                       CeremonyWindow window = CeremonyWindow::App);

// Ends the ceremony under way as `key_cancel` does: its PIN request, if one
// waits, is answered without a PIN.
void cancel_key_ceremony(KeyDialog& dialog);

// Wraps a backend so that its ceremonies hold the KeyDialog's running flag
// ("key_busy" when another holds it) and start with `cancelled` cleared.
std::unique_ptr<webauthn::SecurityKeyBackend> one_ceremony_at_a_time(KeyDialog& dialog,
                                                                     std::unique_ptr<webauthn::SecurityKeyBackend> inner);

}  // namespace vor::app
