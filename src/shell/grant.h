// Which page may call which command. Every app command and the shell's own
// event commands are open to the top frame of a labelled "main", "call" or
// "incoming" window on the app origin, in its default context; nothing else
// (the admin window, another label, a frame, a foreign page) may call any.
#pragma once

#include <span>
#include <string_view>

namespace vor::shell {

inline constexpr std::string_view kNotAllowed = "command not allowed from this window";

// The 77 application commands, in byte order.
std::span<const std::string_view> app_commands();
// The shell's own core commands ("plugin:<service>|<command>"), 92 of them;
// only the three "plugin:event|" ones exist in this shell.
std::span<const std::string_view> core_commands();

bool is_app_command(std::string_view name);
bool is_core_command(std::string_view name);

struct CallOrigin {
  std::string_view window_label;  // empty: not a window of ours
  bool top_frame = false;
  bool default_context = true;  // the byte route has no context
  std::string_view origin;      // "https://app.vorlith.invalid"
};

// The grant check, before the name is looked at.
bool call_granted(const CallOrigin& from);

}  // namespace vor::shell
