// The event pump: one background thread per signed-in session turning what
// the server brings into events for the app windows.
#pragma once

#include "app/dispatcher.h"
#include "base/json.h"

namespace vor::app {

// Starts the pump unless one is running; call it after putting a messenger
// into the session slot.
void start_event_pump(App& app);

// Protects window "main" from screen capture unless the session answer's
// policies.screen_capture_protection is the boolean false.
void apply_capture_protection(App& app, const json::Document& session);

}  // namespace vor::app
