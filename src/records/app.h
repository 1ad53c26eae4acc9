// The records the application exchanges with the web view: command answers,
// event payloads, the `prefs` and `owner` arguments and `prefs.json`. Each is
// declared once below; json::to_text writes it compact with its keys in the
// declared order, json::to_indented_text gives the layout of `prefs.json`, and
// json::from_text / json::from_document read the two argument records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace vor {

// An empty optional is written as null, and equality tells it apart from one holding an empty
// string. A default AppStatus therefore has seven members as null and its three flags as false.
struct AppStatus {
  std::string version;
  std::string platform;
  bool enrolled = false;
  std::optional<std::string> status;
  std::optional<std::string> server_name;
  std::optional<std::string> server_host;
  std::optional<std::string> user;
  std::optional<std::string> device_name;
  std::optional<std::string> verification_code;
  std::optional<std::string> key_protection;
  bool connected = false;
  bool signed_in = false;
  bool operator==(const AppStatus&) const = default;
};

// Left as built, this counts as not valid:
// `{"valid":false,"server_name":null,"user":null,"expired":false}`. Nothing here ties `valid` and
// `expired` together, so whoever fills the record sets both.
struct LinkCheck {
  bool valid = false;
  std::optional<std::string> server_name;
  std::optional<std::string> user;
  bool expired = false;
  bool operator==(const LinkCheck&) const = default;
};

struct ServerInfo {
  std::string server_name;
  std::string rp_id;
  std::string version;
  bool resuming = false;
  std::uint32_t password_min = 0;
};

// The owner account of a new installation as the user typed it; read only.
struct Owner {
  // The tests fill an Owner by position with six strings, so exchanging two members would still
  // compile and silently mix up their values.
  std::string display_name;
  std::string username;
  std::string email;
  std::string password;
  std::string language;
  std::string auth_level;  // empty: none chosen
  bool operator==(const Owner&) const = default;
};

// The defaults differ: screen capture protection is on and the external clipboard allowed, while
// the other two flags are off. They apply to a value built in code; none of the keys is marked
// `defaulted` for reading.
struct OrgPolicies {
  bool screen_capture_protection = true;
  std::uint64_t idle_lock_minutes = 0;
  std::uint64_t message_retention_days = 0;
  bool allow_ephemeral = false;
  bool watermark = false;
  bool allow_external_clipboard = true;
  bool operator==(const OrgPolicies&) const = default;
};

struct FilePolicy {
  std::uint64_t max_upload_mb = 512;
  bool allow_downloads = false;
};

// `step` is a plain string, so the compiler does not hold it to the three values named beside it;
// the code that fills it has to.
struct SignInStep {
  std::string step;  // "key", "totp" or "setup"
  bool needs_password = false;
  bool can_add_key = false;
  std::string method;
  bool operator==(const SignInStep&) const = default;
};

struct ProfileInfo {
  std::string user_id;
  std::string display_name;
  // Written as null when empty, so the key is present in the JSON either way.
  std::optional<std::string> avatar_at;
  bool can_admin = false;
};

struct MeInfo {
  std::string user_id;
};

struct StagedFile {
  std::string id;
  std::string name;
  // 64 bits wide, so sizes past 4294967295 fit. JavaScript numbers hold integers exactly only up
  // to 9007199254740991.
  std::uint64_t size = 0;
  std::string mime;
  bool operator==(const StagedFile&) const = default;
};

struct TransferProgress {
  std::string id;
  // Both counts need 64 bits for a transfer such as 5000000000 of 6000000000. `total` starts at 0,
  // so a share computed as done / total has to handle that case first.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The key travels as text because JSON has no type for raw bytes.
struct CallKey {
  std::uint64_t epoch = 0;
  std::string key;  // standard Base64 with padding
};

struct CallOffer {
  std::string participant;  // this device's id in the call
  std::string sdp;          // the server's answer to our offer
  bool operator==(const CallOffer&) const = default;
};

// The three keys are those of the RTCIceServer dictionary in WebRTC. One username and credential
// stand for the whole `urls` list, so servers with different credentials need separate records.
struct IceServer {
  std::vector<std::string> urls;  // "turn:{address:port}?transport=udp", one per forward
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// The payload of "key-status": a bare string.
enum class KeyStatus { insert, working, touch, fingerprint, fingerprint_retry, done };

struct PinPrompt {
  bool is_new = false;  // "new"
  // Null and 0 are different answers: null gives no count, while 0 is a count.
  std::optional<std::uint32_t> retries;
  bool wrong = false;
  std::uint64_t min_length = 0;
  bool fingerprint_blocked = false;
};

struct HistoryStatus {
  std::string state;  // "ok", "no_key" or "locked"
  std::uint64_t restored = 0;
  bool key_protects = false;
  bool operator==(const HistoryStatus&) const = default;
};

// The preferences; the initializers are the defaults.
struct Prefs {
  // The empty string is the default for the theme, the language and the three device members; it
  // is written as `""`, not left out.
  std::string theme;
  std::string language;
  bool notifications = true;
  bool notification_preview = false;
  bool sounds = true;
  bool start_at_login = false;
  bool minimize_to_tray = true;
  bool compact_mode = false;
  std::string audio_input;
  std::string audio_output;
  std::string video_input;
  bool echo_cancellation = true;
  bool noise_suppression = true;
  bool auto_gain = true;
  // The type sets the only limit: 0 to 255 are read, 256 and -1 are refused. 100 is the default
  // and not a ceiling, so code that uses the volume has to expect values such as 255.
  std::uint8_t output_volume = 100;
  // As with `screen_content`, the reader checks only that this is a string; an unknown word is not
  // refused here.
  std::string video_quality = "hd";
  bool mirror_self = true;
  std::string screen_content = "detail";
  bool operator==(const Prefs&) const = default;
};

// ---- JSON forms ----

constexpr auto json_record(const AppStatus*) {
  using json::field;
  using S = AppStatus;
  // The parameter has no name and is never read; its type alone picks the overload. The order of
  // the `field` calls is the key order in the JSON. Several members share a type, so a swapped
  // member pointer would still compile and put, say, the host under `server_name`.
  return json::record<S>("struct AppStatus", field("version", &S::version), field("platform", &S::platform),
                         field("enrolled", &S::enrolled), field("status", &S::status),
                         field("server_name", &S::server_name), field("server_host", &S::server_host),
                         field("user", &S::user), field("device_name", &S::device_name),
                         field("verification_code", &S::verification_code),
                         field("key_protection", &S::key_protection), field("connected", &S::connected),
                         field("signed_in", &S::signed_in));
}

constexpr auto json_record(const LinkCheck*) {
  using json::field;
  using L = LinkCheck;
  // The name in the first argument turns up in read errors, as "expected struct Prefs" does for
  // Prefs; it is not written to the JSON.
  return json::record<L>("struct LinkCheck", field("valid", &L::valid), field("server_name", &L::server_name),
                         field("user", &L::user), field("expired", &L::expired));
}

constexpr auto json_record(const ServerInfo*) {
  using json::field;
  using S = ServerInfo;
  return json::record<S>("struct ServerInfo", field("server_name", &S::server_name), field("rp_id", &S::rp_id),
                         field("version", &S::version), field("resuming", &S::resuming),
                         field("password_min", &S::password_min));
}

constexpr auto json_record(const Owner*) {
  using json::field;
  using O = Owner;
  // Only `auth_level` may be missing, and it then stays empty. It is last, so the array form may
  // stop before it: `["D","u","e","p","en"]` is read, while four elements fail with "invalid
  // length 4". Moving it forward would change what each later position means.
  return json::record<O>("struct Owner", field("display_name", &O::display_name), field("username", &O::username),
                         field("email", &O::email), field("password", &O::password),
                         field("language", &O::language), field("auth_level", &O::auth_level, json::defaulted));
}

constexpr auto json_record(const OrgPolicies*) {
  using json::field;
  using P = OrgPolicies;
  return json::record<P>("struct OrgPolicies", field("screen_capture_protection", &P::screen_capture_protection),
                         field("idle_lock_minutes", &P::idle_lock_minutes),
                         field("message_retention_days", &P::message_retention_days),
                         field("allow_ephemeral", &P::allow_ephemeral), field("watermark", &P::watermark),
                         field("allow_external_clipboard", &P::allow_external_clipboard));
}

constexpr auto json_record(const FilePolicy*) {
  using json::field;
  using P = FilePolicy;
  return json::record<P>("struct FilePolicy", field("max_upload_mb", &P::max_upload_mb),
                         field("allow_downloads", &P::allow_downloads));
}

constexpr auto json_record(const SignInStep*) {
  using json::field;
  using S = SignInStep;
  return json::record<S>("struct SignInStep", field("step", &S::step), field("needs_password", &S::needs_password),
                         field("can_add_key", &S::can_add_key), field("method", &S::method));
}

constexpr auto json_record(const ProfileInfo*) {
  using json::field;
  using P = ProfileInfo;
  return json::record<P>("struct ProfileInfo", field("user_id", &P::user_id),
                         field("display_name", &P::display_name), field("avatar_at", &P::avatar_at),
                         field("can_admin", &P::can_admin));
}

constexpr auto json_record(const MeInfo*) {
  // Even a single member gives an object, `{"user_id":"u"}`, and not a bare string as KeyStatus
  // does.
  return json::record<MeInfo>("struct MeInfo", json::field("user_id", &MeInfo::user_id));
}

constexpr auto json_record(const StagedFile*) {
  using json::field;
  using F = StagedFile;
  return json::record<F>("struct StagedFile", field("id", &F::id), field("name", &F::name), field("size", &F::size),
                         field("mime", &F::mime));
}

constexpr auto json_record(const TransferProgress*) {
  using json::field;
  using T = TransferProgress;
  return json::record<T>("struct TransferProgress", field("id", &T::id), field("done", &T::done),
                         field("total", &T::total));
}

constexpr auto json_record(const CallKey*) {
  using json::field;
  return json::record<CallKey>("struct CallKey", field("epoch", &CallKey::epoch), field("key", &CallKey::key));
}

constexpr auto json_record(const CallOffer*) {
  using json::field;
  return json::record<CallOffer>("struct CallOffer", field("participant", &CallOffer::participant),
                                 field("sdp", &CallOffer::sdp));
}

constexpr auto json_record(const IceServer*) {
  using json::field;
  using I = IceServer;
  return json::record<I>("struct IceServer", field("urls", &I::urls), field("username", &I::username),
                         field("credential", &I::credential));
}

constexpr auto json_enum(const KeyStatus*) {
  using K = KeyStatus;
  // This table ties each enumerator to its text, so renaming one in C++ leaves the text the web
  // view gets unchanged. A new enumerator needs its own row.
  return json::enumeration<K>("enum KeyStatus", {{K::insert, "insert"},
                                                 {K::working, "working"},
                                                 {K::touch, "touch"},
                                                 {K::fingerprint, "fingerprint"},
                                                 {K::fingerprint_retry, "fingerprint_retry"},
                                                 {K::done, "done"}});
}

constexpr auto json_record(const PinPrompt*) {
  using json::field;
  using P = PinPrompt;
  // `new` is a C++ keyword and cannot name a member, so the key and the member differ here.
  return json::record<P>("struct PinPrompt", field("new", &P::is_new), field("retries", &P::retries),
                         field("wrong", &P::wrong), field("min_length", &P::min_length),
                         field("fingerprint_blocked", &P::fingerprint_blocked));
}

constexpr auto json_record(const HistoryStatus*) {
  using json::field;
  using H = HistoryStatus;
  return json::record<H>("struct HistoryStatus", field("state", &H::state), field("restored", &H::restored),
                         field("key_protects", &H::key_protects));
}

// Every key may be missing (it keeps its default); nothing is clamped here.
constexpr auto json_record(const Prefs*) {
  using json::defaulted;
  using json::field;
  using P = Prefs;
  // With `defaulted` on each key, `{}` and `[]` both give plain defaults. The array form fills by
  // position, so `["light"]` sets the theme and leaves the other 17; a field inserted in the
  // middle would shift the later ones. A key not listed here is skipped on reading and so is lost
  // when the preferences are written back.
  return json::record<P>(
      "struct Prefs", field("theme", &P::theme, defaulted), field("language", &P::language, defaulted),
      field("notifications", &P::notifications, defaulted),
      field("notification_preview", &P::notification_preview, defaulted), field("sounds", &P::sounds, defaulted),
      field("start_at_login", &P::start_at_login, defaulted),
      field("minimize_to_tray", &P::minimize_to_tray, defaulted), field("compact_mode", &P::compact_mode, defaulted),
      field("audio_input", &P::audio_input, defaulted), field("audio_output", &P::audio_output, defaulted),
      field("video_input", &P::video_input, defaulted),
      field("echo_cancellation", &P::echo_cancellation, defaulted),
      field("noise_suppression", &P::noise_suppression, defaulted), field("auto_gain", &P::auto_gain, defaulted),
      field("output_volume", &P::output_volume, defaulted), field("video_quality", &P::video_quality, defaulted),
      field("mirror_self", &P::mirror_self, defaulted), field("screen_content", &P::screen_content, defaulted));
}

}  // namespace vor
