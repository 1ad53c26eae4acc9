/*
 * Decides what sync errors, session answers and window state mean for the app, and builds the
 * texts and URLs shown for messages and calls. The functions keep no state and depend only on
 * their arguments. The notification functions pick the table of the user's language, fill its
 * patterns through one small formatter and return finished records without showing them. The URL
 * functions pass each text through the same encoder before joining the fields.
 */
#include "app/pump_rules/pump_rules.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"
#include "platform/user_folders/user_folders.h"

namespace vor::app {
namespace {

constexpr std::size_t kPreviewLength = 140;

// The patterns are filled by position, so both languages need the same placeholders in the same
// order. The views own nothing and must point to text that lives as long as the program, as
// literals do.
struct Texts {
  std::string_view new_messages;  // "{} new messages"
  std::string_view new_message;
  std::string_view undecryptable;
  std::string_view incoming_call;
  std::string_view is_calling;       // "{} is calling you"
  std::string_view started_call_in;  // "{} started a call in #{}"
};

// The values follow the order of the fields in Texts. All have the same type, so the compiler
// wouldn't notice two that were swapped.
constexpr Texts kEnglish{"{} new messages", "New message", "Message that could not be decrypted", "Incoming call",
                         "{} is calling you", "{} started a call in #{}"};
constexpr Texts kFrench{"{} nouveaux messages", "Nouveau message", "Message impossible à déchiffrer",
                        "Appel entrant", "{} vous appelle", "{} a lancé un appel dans #{}"};

const Texts& texts(Language language) { return language == Language::French ? kFrench : kEnglish; }

// Fills the "{}" placeholders in order.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    // A placeholder without a value left stays as "{}". Inserted values aren't scanned again, so a
    // name containing "{}" comes out unchanged. "{} started a call in #{}" with "Ana" and "dev"
    // gives "Ana started a call in #dev".
    if (pattern.substr(at, 2) == "{}" && value != values.end()) {
      out += *value++;
      // Steps over the closing brace; the loop itself steps over the opening one.
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

std::string notice_title(const MessageNotice& notice) {
  // A channel "dev" with the sender "Ana" gives "#dev · Ana"; for other kinds the sender alone is
  // the title.
  if (notice.kind == "channel") return format("#{} · {}", {notice.name, notice.sender_name});
  return notice.sender_name;
}

std::string notice_body(const MessageNotice& notice, const Prefs& prefs, const Texts& text) {
  // Has to come first: with previews off, no body, file name or decryption state may reach the
  // screen.
  if (!prefs.notification_preview) return std::string(text.new_message);
  if (notice.message_kind == "file") {
    if (!notice.body.empty()) return notice.body;
    return "📎 " + notice.file_name.value_or("");
  }
  if (notice.message_kind == "undecryptable") return std::string(text.undecryptable);
  // 140 characters are shown as they are; 141 are cut to 140 plus the ellipsis.
  if (count_chars(notice.body) <= kPreviewLength) return notice.body;
  return std::string(first_chars(notice.body, kPreviewLength)) + "…";
}

}  // namespace


bool ends_session(std::string_view error_text) {
  static constexpr std::array<std::string_view, 4> kCodes{"session_expired", "unauthenticated", "user_disabled",
                                                          "device_not_active"};
  return std::ranges::find(kCodes, error_text) != kCodes.end();
}

bool ends_connection(std::string_view error_text) {
  // Both codes are also in the list of ends_session, so an error that ends the connection ends the
  // session too.
  return error_text == "user_disabled" || error_text == "device_not_active";
}

std::uint32_t retention_days(const json::Document& session) {
  // Each level is checked before the next is looked up, because the answer comes from outside and
  // may have another shape.
  if (!session.is_object()) return 0;
  const auto policies = session.find("policies");
  if (policies == session.end() || !policies->is_object()) return 0;
  const auto days = policies->find("message_retention_days");
  if (days == policies->end() || !days->is_number_unsigned()) return 0;
  // The limit is applied in 64 bits, before the narrowing. Otherwise 4,294,967,297 would wrap
  // round to 1 day instead of becoming 36500.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(days->get<std::uint64_t>(), kMaxRetentionDays));
}

bool should_notify_messages(const MainWindowQueries& window) {
  // Without a window the other three queries have nothing to ask, so they aren't made.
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
  // At worst each byte becomes three, so the string never has to grow in the loop.
  out.reserve(text.size() * 3);
  // The unsigned type matters: a negative char would give a negative index into kHex. "é" is the
  // bytes C3 A9 and becomes "%C3%A9".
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
  // A title such as "a&k=b" arrives as "a%26k%3Db" and so stays one field.
  return "index.html#incoming&c=" + percent_encode_step(call.conversation) + "&f=" + percent_encode_step(call.from) +
         "&k=" + percent_encode_step(call.kind) + "&t=" + percent_encode_step(call.title);
}

std::string call_window_url(std::string_view conversation, std::string_view title, std::string_view kind, bool video) {
  return "index.html#call&c=" + percent_encode_step(conversation) + "&t=" + percent_encode_step(title) +
         "&k=" + percent_encode_step(kind) + "&v=" + (video ? "1" : "0");
}

Language language_of(const Prefs& prefs) { return prefs.language == "fr" ? Language::French : Language::English; }

std::vector<notifications::Notification> message_notifications(const std::vector<MessageNotice>& notices,
                                                                const Prefs& prefs) {
  const Texts& text = texts(language_of(prefs));
  // Four notices give a single "4 new messages", whatever they contain.
  if (notices.size() >= 4)
    return {{std::string(platform::kAppName), format(text.new_messages, {std::to_string(notices.size())}), prefs.sounds}};
  std::vector<notifications::Notification> shown;
  // shown.empty() is read before the entry is added, so it is true for the first notice only, and
  // the sound plays once for the batch.
  for (const MessageNotice& notice : notices)
    shown.push_back({notice_title(notice), notice_body(notice, prefs, text), shown.empty() && prefs.sounds});
  return shown;
}

notifications::Notification incoming_call_notification(const CallEvent& call, Language language) {
  const Texts& text = texts(language);
  // A direct call names just the caller; each other kind also names the title of the conversation.
  // The preferences aren't asked for here, so the sound setting has no effect on this
  // notification.
  std::string body = call.kind == "direct" ? format(text.is_calling, {call.from})
                                           : format(text.started_call_in, {call.from, call.title});
  return {std::string(text.incoming_call), std::move(body), false};
}

std::string incoming_window_title(Language language) { return std::string(texts(language).incoming_call); }

}  // namespace vor::app
