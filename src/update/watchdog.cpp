/*
 * Guards an installation from the outside and, in the new version, gives the sign of life the
 * guard waits for. The guard waits for the old process to end, starts the new program with the
 * marker's path in its environment and watches for that file. If the file appears the guard is
 * done; otherwise it stops the program, puts the previous files back, records the failure and
 * starts the previous version. The new version must claim the variable and write the marker within
 * the allowed time.
 */
#include "update/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "update/state.h"
#include "update/update_log.h"

namespace vor::update {
namespace {

// Unsigned 32-bit decimal, one optional "+".
std::optional<std::uint64_t> parse_process_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and can't overflow 64 bits; the range itself is tested
  // after the loop.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return value;
}

bool exists_here(const std::filesystem::path& path) {
  struct stat info;
  // A link counts as present even when its target is gone.
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string>& marker_request() {
  static std::optional<std::string> request;
  return request;
}

}  // namespace

std::vector<std::string> restore_previous_version(const PackageLayout& layout, const std::filesystem::path& folder) {
  std::vector<std::string> not_put_back;
  for (const std::string& name : layout.names) {
    const auto kept = folder / (name + ".old");
    // Files without a kept copy are left as they are, so a second call after a full restore does
    // nothing.
    if (!exists_here(kept)) continue;
    const auto target = folder / name;
    // rename replaces the new file in one step. A failure is noted and the other files are still
    // tried.
    if (::rename(kept.c_str(), target.c_str()) != 0) not_put_back.push_back(name);
  }
  return not_put_back;
}

int update_watchdog(const std::vector<std::string>& arguments, const UpdaterConfig& config) {
  if (arguments.empty()) return 2;
  const auto old_process = parse_process_id(arguments[0]);
  if (!old_process || arguments.size() < 3) return 2;
  const std::string& version = arguments[1];
  const std::filesystem::path state_path = arguments[2];

  // The new program must not start beside the old one, which is still shutting down when the guard
  // begins.
  platform::wait_for_process_end(*old_process, config.watchdog.old_process_wait);
  auto folder = app_folder();
  if (!folder) return 1;
  const auto marker = *folder / kMarkerName;
  const auto program = *folder / config.layout.main_executable;
  ::unlink(marker.c_str());

  std::string message;
  // The marker was removed just before, so one that appears now can only come from after this
  // point.
  platform::SpawnOptions watched{platform::SpawnOptions::Group::NewGroup, {{kMarkerVariable, marker.string()}}, {}};
  auto started = platform::ChildProcess::start(program, {}, watched);
  if (!started) {
    message = "the new version could not start: " + started.error().to_string();
  } else {
    const auto deadline = std::chrono::steady_clock::now() + config.watchdog.confirm_within;
    while (message.empty() && std::chrono::steady_clock::now() < deadline) {
      // Looked for before the exit test, so a program that wrote the marker and ended soon after
      // still counts as started.
      if (exists_here(marker)) {
        ::unlink(marker.c_str());
        rotate_update_log(state_path, config.version, "guard: " + version + " started");
        return 0;
      }
      if (auto ended = started->try_wait()) {
        message = "the new version stopped at start (" + ended->describe() + ")";
        break;
      }
      std::this_thread::sleep_for(config.watchdog.look_every);
    }
    if (message.empty()) message = "the new version did not answer within 2 minutes";
    // Stopped before the files are put back, so the failed version is not left running beside the
    // restored one.
    started->stop();
  }

  const auto not_put_back = restore_previous_version(config.layout, *folder);
  const std::string outcome =
      not_put_back.empty() ? "previous version put back" : "not put back: " + joined(not_put_back, ", ");
  rotate_update_log(state_path, config.version, "guard: " + version + " did not start (" + message + "); " + outcome);
  SavedUpdateState state = load_update_state(state_path);
  // The check reads this failure back from the state file as the version's last one.
  state.failed = UpdateFailure{version, unix_millis_now(), message};
  (void)save_update_state(state, state_path);
  // The same path now leads to whatever the restore left there. The variable is taken out because
  // no guard is waiting for this start.
  platform::SpawnOptions let_go{platform::SpawnOptions::Group::NewSession, {}, {kMarkerVariable}};
  (void)platform::ChildProcess::start(program, {}, let_go);
  return 1;
}

void claim_update_marker_request() {
  // Read once and removed from the environment, so processes the application starts later don't
  // inherit the request.
  static std::once_flag claimed;
  std::call_once(claimed, [] {
    if (const char* value = std::getenv(kMarkerVariable)) marker_request() = value;
    ::unsetenv(kMarkerVariable);
  });
}

void write_update_marker_for(const std::string& version) {
  claim_update_marker_request();
  const auto& request = marker_request();
  // A normal start has no request and writes nothing.
  if (!request) return;
  auto folder = app_folder();
  // Only our own marker: the variable can't point the write at another file.
  if (!folder || std::filesystem::path(*request) != *folder / kMarkerName) return;
  // O_NOFOLLOW makes the open fail if a link sits at the marker's place. The guard looks only at
  // whether the file exists, not at the version in it.
  const int fd = ::open(request->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, version.data(), version.size());
  ::close(fd);
}

}  // namespace vor::update
