// The application's updater: its status slot, the update check, the
// installation and the scheduler. The application gives what it owns (the
// connection, the profile folder, the event channel, the gate shared with
// file transfers, the exit) through UpdaterHost.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/session/session_link.h"
#include "records/update.h"
#include "update/config.h"
#include "update/release.h"

namespace vor::update {

class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  // The server link of the connection, or "not_connected".
  virtual Result<std::shared_ptr<session::SessionLink>> connection() = 0;
  virtual Result<std::filesystem::path> profile_folder() = 0;
  // Queues the event "update"; called under the slot's lock, so it only queues.
  virtual void send_update_event(const UpdateStatus& status) = 0;
  // The gate shared with file transfers: "update_busy" while one runs or
  // another installation holds it.
  virtual Result<void> begin_install() = 0;
  virtual void end_install() = 0;
  virtual std::uint64_t transfers_running() = 0;
  // Asks the application to end with exit code 0.
  virtual void request_exit() = 0;
  virtual pid_t own_pid() = 0;
  virtual Result<std::filesystem::path> app_folder() = 0;
};

// What the updater keeps between a check and an installation.
struct UpdaterState {
  UpdateStatus current;
  std::optional<ClientPackage> offered;
  bool offer_saved = false;  // the check that offered it could save the state file
  bool installing = false;
};

// Whether this program may replace itself: release settings built in, and
// its folder a per-user install (not under /usr, writable, the program a
// regular file of this user).
bool is_per_user_install(const std::filesystem::path& folder, const PackageLayout& layout);
// The program's config when it may update itself, decided once.
std::optional<UpdaterConfig> supported_updater_config();

class Updater {
 public:
  // Without a config the updater is unsupported: every action answers
  // "update_unsupported".
  explicit Updater(std::optional<UpdaterConfig> config) : config_(std::move(config)) {}

  bool supported() const { return config_.has_value(); }
  const std::optional<UpdaterConfig>& config() const { return config_; }
  // The current status with `supported` and `installed` filled in.
  UpdateStatus status() const;
  UpdaterState state() const;

  // The update check: the final status, or an error when it could not start.
  Result<UpdateStatus> check(UpdaterHost& host);
  // The installation: on success the application has been asked to exit.
  Result<void> install(UpdaterHost& host);
  // Sets status and error, keeping the rest, and sends "update".
  void emit_progress(UpdaterHost& host, std::string status, std::optional<std::string> error);

 private:
  std::optional<UpdaterConfig> config_;
  mutable std::mutex mutex_;
  UpdaterState state_;  // guarded by mutex_
  std::optional<std::string> last_policy_;  // guarded by mutex_
};

struct SchedulerClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> wall_millis;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::chrono::seconds kSchedulerTick{60};

// Checks every 6 hours (from the last check that returned a status) and
// installs an offer that came due, unless files are being sent or saved.
class UpdateScheduler {
 public:
  UpdateScheduler(Updater& updater, UpdaterHost& host, SchedulerClock clock)
      : updater_(updater), host_(host), clock_(std::move(clock)) {}
  // One pass without the sleep.
  void pass();
  // Passes a tick apart for as long as `running` answers true.
  void run(const std::function<bool()>& running);

 private:
  Updater& updater_;
  UpdaterHost& host_;
  SchedulerClock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_completed_;
};

}  // namespace vor::update
