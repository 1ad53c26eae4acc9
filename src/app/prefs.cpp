/*
 * Reads, clamps and stores the preferences record and answers the two commands for it. get_prefs
 * finds the path, loads the file and clamps what it read. set_prefs clamps and writes the record,
 * announces the stored version, and then applies the start-at-login setting. A loaded record is
 * clamped by the command and not by load_prefs, so other callers of load_prefs have to do it
 * themselves.
 */
#include "app/prefs.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/dispatcher.h"
#include "base/file_io.h"
#include "platform/desktop_entry/desktop_entry.h"
#include "platform/user_folders/user_folders.h"

namespace vor::app {
namespace {

constexpr std::size_t kDeviceIdLimit = 200;

// The comparison is exact, upper and lower case included, and the empty string passes only where
// the list names it.
bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// Empty, or at most 200 bytes of printable ASCII without the space.
bool is_device_id(const std::string& value) {
  // Bytes of non-ASCII text fail whether char is signed or not: they are either negative or above
  // 0x7E.
  return value.size() <= kDeviceIdLimit &&
         std::ranges::all_of(value, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

void keep_or(std::string& value, bool allowed, std::string_view otherwise) {
  if (!allowed) value = std::string(otherwise);
}

}  // namespace

Prefs default_prefs() { return Prefs{}; }

Prefs sanitize_prefs(Prefs prefs) {
  keep_or(prefs.theme, one_of(prefs.theme, {"", "light", "pearl", "midnight", "blackdark"}), "");
  keep_or(prefs.language, one_of(prefs.language, {"", "en", "fr"}), "");
  // Each id is judged alone, so one bad id is emptied without touching the other two.
  for (std::string* id : {&prefs.audio_input, &prefs.audio_output, &prefs.video_input}) {
    keep_or(*id, is_device_id(*id), "");
  }
  // The value is compared as an unsigned byte, so only the upper end needs a limit: 130 becomes
  // 100.
  prefs.output_volume = std::min<std::uint8_t>(prefs.output_volume, 100);
  keep_or(prefs.video_quality, one_of(prefs.video_quality, {"hd", "sd"}), "hd");
  keep_or(prefs.screen_content, one_of(prefs.screen_content, {"detail", "motion"}), "detail");
  return prefs;
}

Result<std::filesystem::path> prefs_path() {
  auto folder = platform::app_config_dir();
  if (!folder) return fail(folder.error().to_string());
  if (auto made = create_private_folder(*folder); !made) return fail(made.error().to_string());
  return *folder / "prefs.json";
}

Prefs load_prefs(const std::filesystem::path& path) {
  auto content = read_file(path);
  // Two things are told apart here, a read that failed and a read that found no content; both lead
  // to the defaults.
  if (!content || !*content) return default_prefs();
  auto prefs = json::from_bytes<Prefs>(**content);
  return prefs ? *prefs : default_prefs();
}

Result<Prefs> store_prefs(const std::filesystem::path& path, const Prefs& prefs) {
  Prefs stored = sanitize_prefs(prefs);
  std::filesystem::path temporary = path;
  // Appends to the file name, giving prefs.json.tmp in the same folder; the operator / would name
  // a child of prefs.json.
  temporary += ".tmp";
  auto written = write_file_through(temporary, path, as_bytes(json::to_indented_text(stored)), FileAccess::Private);
  if (!written) return fail(written.error());
  return stored;
}

void register_prefs_commands(Dispatcher& dispatcher) {
  dispatcher.handle("get_prefs", [](CommandContext&) -> Result<Answer> {
    auto path = prefs_path();
    if (!path) return fail(path.error());
    return Answer::of(sanitize_prefs(load_prefs(*path)));
  });
  dispatcher.handle("set_prefs", [](CommandContext& call) -> Result<Answer> {
    auto path = prefs_path();
    if (!path) return fail(path.error());
    auto stored = store_prefs(*path, call.args.prefs("prefs"));
    if (!stored) return fail(stored.error());
    // Sends the clamped record, not the one received, and does so before the login step, so
    // listeners match the file even if that step fails.
    emit_value(call.app.events, Event::prefs_changed, *stored);
    // The switch does what it says; prefs.json stays written when it fails.
    std::error_code ignored;
    // With an error code the call doesn't throw; if the link can't be read, the path is empty.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (auto applied = platform::apply_start_at_login(stored->start_at_login, executable); !applied) {
      return fail(applied.error());
    }
    return Answer::null();
  });
}

}  // namespace vor::app
