#include "app/pump_rules/pump_rules.h"

#include <algorithm>
#include <array>

namespace vor::app {

bool ends_session(std::string_view error_text) {
  static constexpr std::array<std::string_view, 4> kCodes{"session_expired", "unauthenticated", "user_disabled",
                                                          "device_not_active"};
  return std::ranges::find(kCodes, error_text) != kCodes.end();
}

bool ends_connection(std::string_view error_text) {
  return error_text == "user_disabled" || error_text == "device_not_active";
}

std::uint32_t retention_days(const json::Document& session) {
  if (!session.is_object()) return 0;
  const auto policies = session.find("policies");
  if (policies == session.end() || !policies->is_object()) return 0;
  const auto days = policies->find("message_retention_days");
  if (days == policies->end() || !days->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(days->get<std::uint64_t>(), kMaxRetentionDays));
}

bool should_notify_messages(const MainWindowQueries& window) {
  if (!window.exists()) return true;
  const auto focused = window.focused();
  if (!focused || !*focused) return true;
  const auto minimized = window.minimized();
  if (minimized && *minimized) return true;
  const auto visible = window.visible();
  return visible && !*visible;
}

std::string percent_encode_step(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string incoming_window_url(const CallEvent& call) {
  return "index.html#incoming&c=" + percent_encode_step(call.conversation) + "&f=" + percent_encode_step(call.from) +
         "&k=" + percent_encode_step(call.kind) + "&t=" + percent_encode_step(call.title);
}

std::string call_window_url(std::string_view conversation, std::string_view title, std::string_view kind, bool video) {
  return "index.html#call&c=" + percent_encode_step(conversation) + "&t=" + percent_encode_step(title) +
         "&k=" + percent_encode_step(kind) + "&v=" + (video ? "1" : "0");
}

}  // namespace vor::app
