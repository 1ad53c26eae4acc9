/*
 * Checks the size and order of the command tables, exact name lookup, and the grant decision over
 * a table of callers that differ from a granted one in label, frame, context or origin.
 */
#include "shell/grant.h"

#include <gtest/gtest.h>

namespace vor::shell {
namespace {

TEST(GrantTable, HoldsTheAppCommandsAndTheShellsCoreCommands) {
  EXPECT_EQ(app_commands().size(), 77u);
  EXPECT_EQ(core_commands().size(), 92u);
  // The lookups halve the table, so a new name in the wrong place could hide others; this catches
  // it.
  EXPECT_TRUE(std::is_sorted(app_commands().begin(), app_commands().end()));
  EXPECT_TRUE(std::is_sorted(core_commands().begin(), core_commands().end()));
  for (const char* name : {"app_info", "send_message", "set_avatar_image", "verify_account", "add_key_here"})
    EXPECT_TRUE(is_app_command(name)) << name;
  // Near misses: other separators, a capital, a trailing space, nothing at all, and a name that
  // belongs to the other table.
  for (const char* name : {"send-message", "allow-send-message", "App_info", "app_info ", "", "plugin:event|listen"})
    EXPECT_FALSE(is_app_command(name)) << name;
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                           "plugin:window|title", "plugin:resources|close", "plugin:tray|set_visible"})
    EXPECT_TRUE(is_core_command(name)) << name;
  for (const char* name : {"plugin:dialog|open", "plugin:notification|notify", "plugin:deep-link|get_current"})
    EXPECT_FALSE(is_core_command(name)) << name;
}

// The first three cases are the granted windows. The rest spoil the label, the frame, the context
// or the origin, and "Main" shows that labels are compared with their case.
TEST(GrantCheck, OnlyGrantedWindowsTopFrameDefaultContextOnTheAppOrigin) {
  const std::string_view app = "https://app.vorlith.invalid";
  struct Case {
    CallOrigin from;
    bool granted;
  };
  for (const Case& c : {
           Case{{"main", true, true, app}, true},
           Case{{"call", true, true, app}, true},
           Case{{"incoming", true, true, app}, true},
           Case{{"admin", true, true, "https://admin.vorlith.invalid"}, false},
           Case{{"admin", true, true, app}, false},
           Case{{"other", true, true, app}, false},
           Case{{"", true, true, app}, false},
           Case{{"main", false, true, app}, false},
           Case{{"main", true, false, app}, false},
           Case{{"main", true, true, "https://example.com"}, false},
           Case{{"main", true, true, ""}, false},
           Case{{"Main", true, true, app}, false},
       })
    EXPECT_EQ(call_granted(c.from), c.granted) << c.from.window_label << " " << c.from.origin;
}

}  // namespace
}  // namespace vor::shell
