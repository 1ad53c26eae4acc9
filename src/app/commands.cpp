/*
 * Fills a dispatcher with the command handlers by passing it to twelve registration functions in
 * turn, one per area. A handler whose area is not called here is not registered by this function.
 */
#include "app/commands.h"

namespace vor::app {

void register_all_commands(Dispatcher& dispatcher) {
  register_app_commands(dispatcher);
  register_prefs_commands(dispatcher);
  register_device_commands(dispatcher);
  register_account_commands(dispatcher);
  register_profile_commands(dispatcher);
  register_messaging_commands(dispatcher);
  register_files_commands(dispatcher);
  register_notify_commands(dispatcher);
  register_call_commands(dispatcher);
  register_key_commands(dispatcher);
  register_admin_commands(dispatcher);
  register_update_commands(dispatcher);
}

}  // namespace vor::app
