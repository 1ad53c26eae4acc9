// Until the pump's loop exists: the flag only, and no window to protect.
#include "app/event_pump.h"

namespace vor::app {

void start_event_pump(App& app) { app.core.event_pump_running.store(true); }

void apply_capture_protection(App&, const json::Document&) {}

}  // namespace vor::app
