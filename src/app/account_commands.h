// Sign-in and the account: what the continuations share, and the security
// key backend of one ceremony.
#pragma once

#include <functional>
#include <memory>

#include "app/dispatcher.h"
#include "core/session/session.h"
#include "identity/webauthn/webauthn.h"

namespace vor::app {

// Builds the SignInStep the page sees and keeps the step with its tokens in
// the pending slot (whatever it held is dropped).
SignInStep record_sign_in_step(Core& core, const session::LoginStep& step);

// Opens the signed-in messenger into the session slot and starts the event
// pump (app/event_pump.h); an error text when any step fails, with Core unchanged.
Result<void> start_messenger(App& app);

// A new backend for one ceremony: the CTAP2 client over this machine's keys
// with the application's key prompt, or the one the test put in Core.
std::unique_ptr<webauthn::SecurityKeyBackend> app_security_key_backend(App& app);

}  // namespace vor::app
