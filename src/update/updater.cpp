/*
 * Checks for a new release, installs it and decides when each of the two happens. A check verifies
 * the server's description, plans against the saved state and leaves the offered package in the
 * shared state, where an installation picks it up. An installation downloads, verifies, stages and
 * swaps the files, then starts the previous program as a guard and asks the application to exit.
 * The scheduler drives both from its passes. The mutex covers only the shared state and its
 * events, so network and file work run without it.
 */
#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/debug_text.h"
#include "base/log_file.h"
#include "base/text.h"
#include "core/session/account.h"
#include "net/http_client.h"
#include "platform/process/process.h"
#include "update/archive.h"
#include "update/install.h"
#include "update/signature.h"
#include "update/state.h"
#include "update/update_log.h"
#include "update/watchdog.h"

namespace vor::update {
namespace {

constexpr const char* kUnitSeparator = "\x1F";

// Builds the line for one of three outcomes: failed, nothing offered, or an offer. The caller logs
// it as already escaped, so the policy and a failed check's error are escaped here.
std::string check_log_line(const UpdateStatus& status, const std::optional<std::int64_t>& due) {
  if (status.status == "failed" && status.error) return "check failed: " + escape_log_text(*status.error);
  if (!status.available) return "check: up to date, policy " + escape_log_text(status.policy);
  const UpdateOffer& offer = *status.available;
  const std::string installs_at = due ? "Some(" + std::to_string(*due) + ")" : "None";
  // The failure is quoted with its escapes already; the log must not escape them again.
  return "check: " + offer.version + " offered (" + offer.severity + "), policy " + escape_log_text(status.policy) +
         ", installs at " + installs_at + ", last failure " + escape_log_text(debug_optional(status.error));
}

// Empty for a session that is no object, has no such member or holds something other than a string
// there; the check then reads it as "user".
std::string policy_of(const json::Document& session) {
  if (!session.is_object()) return {};
  const auto member = session.find("client_updates");
  return member != session.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

bool is_per_user_install(const std::filesystem::path& folder, const PackageLayout& layout) {
  const std::string text = folder.string();
  // The slash keeps a folder such as "/usrdata" from matching.
  if (text == "/usr" || text.starts_with("/usr/")) return false;
  if (::access(folder.c_str(), W_OK) != 0) return false;
  struct stat info;
  const auto program = folder / layout.main_executable;
  // lstat does not follow links, so a program that is a link is refused even when its target
  // belongs to this user.
  return ::lstat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

std::optional<UpdaterConfig> supported_updater_config() {
  // The first call decides and later calls copy that answer, so a change of the folder's rights
  // counts only after a restart.
  static const std::optional<UpdaterConfig> decided = [] () -> std::optional<UpdaterConfig> {
    auto config = program_updater_config();
    if (!config) return std::nullopt;
    auto folder = update::app_folder();
    if (!folder || !is_per_user_install(*folder, config->layout)) return std::nullopt;
    return config;
  }();
  return decided;
}

UpdateStatus Updater::status() const {
  std::lock_guard lock(mutex_);
  UpdateStatus status = state_.current;
  // The stored status may not carry these two yet, for instance before the first check, so the
  // copy is completed here.
  status.supported = supported();
  if (config_) status.installed = config_->version;
  return status;
}

UpdaterState Updater::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Updater::emit_progress(UpdaterHost& host, std::string status, std::optional<std::string> error) {
  // Held over both the change and the event, so events are queued in the order of the changes. The
  // mutex is not recursive: callers must have let go of it.
  std::lock_guard lock(mutex_);
  state_.current.status = std::move(status);
  state_.current.error = std::move(error);
  host.send_update_event(state_.current);
}

Result<UpdateStatus> Updater::check(UpdaterHost& host) {
  if (!config_) return fail("update_unsupported");
  const UpdaterConfig& config = *config_;
  auto link = host.connection();
  // These early returns come before any change of status and before any log line, so a check that
  // can't start leaves no trace in the slot.
  if (!link) return std::unexpected(link.error());
  auto profile = host.profile_folder();
  if (!profile) return std::unexpected(profile.error());
  auto state_path = update_state_path(*profile);
  if (!state_path) return std::unexpected(state_path.error());

  {
    std::lock_guard lock(mutex_);
    // An installation under way keeps its status; the check still runs.
    if (!state_.installing) state_.current.status = "checking";
    // Sent even when an installation kept its own status.
    host.send_update_event(state_.current);
  }

  // A session that can't be fetched keeps the last policy the server gave.
  auto session = session::fetch_session(**link);
  std::string policy;
  {
    std::lock_guard lock(mutex_);
    // A fetched session without a usable policy resets it to "user", while a failed fetch leaves
    // the last one alone. With no earlier policy the next line gives "user" too.
    if (session) last_policy_ = policy_of(*session).empty() ? "user" : policy_of(*session);
    policy = last_policy_.value_or("user");
  }

  UpdateStatus status;
  status.supported = true;
  status.installed = config.version;
  status.policy = policy;
  // Stands when the server has no update and when the decision makes no offer.
  status.status = "up_to_date";
  status.last_check = unix_millis_now();
  std::optional<ClientPackage> offered;
  std::optional<std::int64_t> due;

  SavedUpdateState saved = load_update_state(*state_path);
  // A failed check is still a finished one: the function goes on to log, save and publish it, and
  // returns a status and not an error.
  const auto failed = [&](std::string text) {
    status.status = "failed";
    status.error = std::move(text);
  };
  auto info = session::fetch_update_info(**link, config.layout.platform);
  if (!info) {
    failed(info.error().to_string());
  } else if (*info) {
    auto key = parse_release_key_pem(config.release_key_pem);
    // Key, signature and decision form a chain in which the first error is carried through to the
    // decision, so one test below covers all three. Nothing of the description is planned with
    // before its signature has been verified.
    auto release = key ? verify_release_description(*key, (*info)->release, (*info)->signature)
                       : UpdateResult<ReleaseDescription>(std::unexpected(key.error()));
    // The program's own version must parse, because the result is used without a test.
    auto decision = release ? plan_update(saved, *release, config.layout.description_prefix,
                                          *parse_release_version(config.version), policy, unix_millis_now())
                            : UpdateResult<UpdateDecision>(std::unexpected(release.error()));
    if (!decision) {
      failed(decision.error().display());
    } else if (decision->offer) {
      status.status = "idle";
      status.available = UpdateOffer{decision->offer->version, decision->offer->severity, decision->offer->notes};
      status.auto_at = decision->due;
      // The status stays "idle" here: this error is the last installation's failure, shown along
      // with the new offer.
      status.error = decision->last_failure;
      offered = decision->offer->package;
      due = decision->due;
    }
  }
  // Logged before the status is merged with a running installation, so the log tells the check's
  // own result.
  rotate_update_log(*state_path, config.version, check_log_line(status, due), LogText::AlreadyEscaped);
  // Saved whatever the outcome. The result is kept because the scheduler won't install an offer
  // whose state could not be written.
  const bool saved_ok = save_update_state(saved, *state_path).has_value();

  std::lock_guard lock(mutex_);
  // An installation may have begun while the server was being asked, and its status must not be
  // overwritten. The one under way works on its own copy of the package, so replacing the offer
  // below does not touch it.
  if (state_.installing) status.status = state_.current.status;
  state_.current = status;
  state_.offered = offered;
  state_.offer_saved = saved_ok;
  host.send_update_event(state_.current);
  return status;
}

Result<void> Updater::install(UpdaterHost& host) {
  if (!config_) return fail("update_unsupported");
  const UpdaterConfig& config = *config_;
  // One installation at a time, and none while a file is being sent or saved.
  if (auto gate = host.begin_install(); !gate) return std::unexpected(gate.error());
  // From here on every early exit must open the gate again, or later installations and transfers
  // would stay locked out.
  const auto refuse = [&](Error error) {
    host.end_install();
    return std::unexpected(std::move(error));
  };
  auto link = host.connection();
  if (!link) return refuse(link.error());
  auto profile = host.profile_folder();
  if (!profile) return refuse(profile.error());
  auto state_path = update_state_path(*profile);
  if (!state_path) return refuse(state_path.error());
  std::optional<ClientPackage> package;
  {
    std::lock_guard lock(mutex_);
    package = state_.offered;
    // Set under the same lock that reads the offer, so a check can't replace the status between
    // the two. Without an offer it stays false and the refusal has nothing to undo.
    state_.installing = package.has_value();
  }
  if (!package) return refuse(Error("update_none"));
  const std::string version = package->version.to_string();
  emit_progress(host, "installing", std::nullopt);
  rotate_update_log(*state_path, config.version, "install: " + version + " started");

  // All steps that can fail are gathered in one function, so that each may simply return its error
  // and the failure is logged and recorded in one place below.
  const auto installed = [&]() -> Result<void> {
    // The announced size is also the download's limit, cut to what size_t can hold where that is
    // narrower than 64 bits.
    auto body = session::download_update_file(**link, package->file, config.layout.platform,
                                              static_cast<std::size_t>(std::min<std::uint64_t>(package->size, SIZE_MAX)));
    // More bytes than announced is reported as a wrong size and not as a failed download.
    if (!body && body.error().code() == net::kAnswerTooLarge)
      return fail(UpdateError{UpdateError::Kind::SizeMismatch, {}}.to_error());
    if (!body) return fail(std::move(body.error()).context("downloading the update"));
    // The bytes are verified before the archive is parsed, and the names before anything is
    // written to disk.
    if (auto verified = verify_package_bytes(*package, *body); !verified) return fail(verified.error().to_error());
    auto entries = read_package_archive(*body);
    if (!entries) return std::unexpected(entries.error());
    if (auto names = check_package_names(config.layout, *entries); !names) return names;
    // Kept apart from the entries, which are emptied before the names are last needed.
    std::vector<std::string> names;
    for (const PackageEntry& entry : *entries) {
      names.push_back(entry.name);
      if (entry.name == config.layout.main_executable && config.layout.signature_kind == SignatureKind::Elf)
        if (auto processor = check_same_processor(entry.content); !processor) return processor;
    }
    auto folder = host.app_folder();
    if (!folder) return std::unexpected(folder.error());
    auto staging = stage_package(*folder, version, *entries, config.layout);
    if (!staging) return std::unexpected(staging.error());
    // Once staged, the contents need not stay in memory during the signature checks, which read
    // the files from disk.
    entries->clear();
    for (const std::string& name : names) {
      const auto signer = config.layout.expected_signer(config.layout, name, config.publisher_name);
      // The layout expects no signature for this file.
      if (!signer) continue;
      if (auto checked = check_signature(config.layout, *staging / name, *signer, config.code_signing_roots_pem); !checked)
        return checked;
    }
    // Only reached when every expected signature has passed. Up to here the installed files are
    // untouched, and a failure leaves at most a staging folder.
    if (auto swapped = swap_into_place(*folder, *staging, names, config.layout); !swapped) return swapped;
    ::unlink((*folder / kMarkerName).c_str());
    // The guard runs from the previous program's kept file, so it does not depend on the new
    // version working. The three values after the flag are the ones update_watchdog reads, in this
    // order. A session of its own separates it from the program that is about to end.
    auto guard = platform::ChildProcess::start(
        *folder / (config.layout.main_executable + ".old"),
        {"--update-guard", std::to_string(host.own_pid()), version, state_path->string()},
        {platform::SpawnOptions::Group::NewSession, {}, {}});
    if (!guard) {
      // Without a guard nobody would notice a new version that doesn't start, so the swap is
      // undone at once.
      const auto not_put_back = restore_previous_version(config.layout, *folder);
      std::string text = "starting the update guard: " + guard.error().to_string();
      if (!not_put_back.empty()) text += "; not put back: " + joined(not_put_back, ", ");
      return fail(text);
    }
    return {};
  }();

  if (installed) {
    rotate_update_log(*state_path, config.version, "install: " + version + " in place, guard started, exiting");
    host.request_exit();
    return {};  // the gate stays closed: the program is ending
  }
  const std::string text = installed.error().to_string();
  rotate_update_log(*state_path, config.version, "install: " + version + " failed: " + text);
  // Read afresh, so that only the failure is replaced and the rest of the saved state is kept.
  SavedUpdateState saved = load_update_state(*state_path);
  saved.failed = UpdateFailure{version, unix_millis_now(), text};
  (void)save_update_state(saved, *state_path);
  {
    std::lock_guard lock(mutex_);
    // Cleared before the gate opens. The other way round, the next installation could set the flag
    // and have it cleared by this one.
    state_.installing = false;
  }
  emit_progress(host, "failed", text);
  host.end_install();
  // The separator lets the receiver split the fixed code from the readable text.
  return fail(std::string("update_failed") + kUnitSeparator + text);
}

void UpdateScheduler::pass() {
  const auto now = clock_.monotonic();
  // Measured on the monotonic clock, so setting the system time neither hurries nor delays a
  // check.
  if (!last_completed_ || now - *last_completed_ >= kCheckInterval) {
    // A check that ended as "failed" still counts and the next one waits 6 hours; one that could
    // not start is tried again on the next pass.
    if (updater_.check(host_)) last_completed_ = clock_.monotonic();
  }
  // A copy, so the tests below see one moment even if a check from elsewhere changes the slot.
  // After a failed installation the status is "failed", which stops the automatic one until a
  // check offers the version again.
  const UpdaterState state = updater_.state();
  // Only an offer whose check could save the state: otherwise a failure
  // could not be recorded either, and the same version would install again
  // after every rollback.
  if (!state.offered || !state.offer_saved || state.current.status != "idle" || !state.current.auto_at) return;
  // The due time is wall time, as it has to mean the same after a restart.
  if (clock_.wall_millis() < *state.current.auto_at) return;
  // The gate in install would refuse as well; asking first leaves a line in the log. The offer
  // stays, so the next pass tries again.
  if (host_.transfers_running() > 0) {
    auto profile = host_.profile_folder();
    auto path = profile ? update_state_path(*profile) : Result<std::filesystem::path>(std::unexpected(profile.error()));
    if (path && updater_.config())
      rotate_update_log(*path, updater_.config()->version, "install postponed: a file is being sent or saved");
    return;
  }
  (void)updater_.install(host_);
}

void UpdateScheduler::run(const std::function<bool()>& running) {
  // Asked once a pass, so a stop takes effect only after the current pass and its sleep.
  while (running()) {
    pass();
    clock_.sleep(kSchedulerTick);
  }
}

}  // namespace vor::update
