// The application's shared state: one Core and one KeyDialog for the life of
// the process, reached by every command and background thread.
//
// Each slot has a mutex of its own (or is an atomic); no lock covers two
// slots. A slot's mutex is held only to read, copy, take or replace what it
// holds: shared objects (Connection, Messenger) are copied out as shared_ptr
// and used after the lock is released, so a slow request never blocks
// another command, and emptying a slot never disturbs work already under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "app/profile_commands.h"
#include "identity/device_key/device_key.h"
#include "identity/first_setup/first_setup.h"
#include "identity/webauthn/key_prompt.h"
#include "platform/user_folders/user_folders.h"
#include "records/app.h"
#include "records/update.h"
#include "update/updater.h"

namespace vor::webauthn {
class SecurityKeyBackend;
}  // namespace vor::webauthn

namespace vor::core {
class Connection;
class Messenger;
}  // namespace vor::core

namespace vor::app {

// The running program's version; CMake's project version is its one source.
inline constexpr std::string_view kVersion = VOR_VERSION;
inline constexpr std::string_view kProductName = platform::kAppName;
inline constexpr std::string_view kPlatform = "linux";

// A value behind its own mutex.
template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The content, leaving the start value behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `f` on the content under the lock; `f` must not block.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The sign-in step the server asked for, with its tokens (never shown, never
// written to a file).
struct PendingSignIn {
  struct Key {
    std::string token;
    std::optional<std::string> setup_token;
    json::Document options;  // the assertion's request options
  };
  struct Totp {
    std::string token;
  };
  struct Setup {
    std::string setup_token;
    bool needs_password = false;
  };
  std::variant<Key, Totp, Setup> step;
};

// One staged file: its content in memory, or a file read only when sent.
struct StagedEntry {
  std::string name;
  std::uint64_t size = 0;
  std::variant<Bytes, std::filesystem::path> source;
};

// The staged files, and the ids whose send is under way: an id unstaged
// during its send leaves this set, so a failed send does not put it back.
struct StagedFiles {
  std::map<std::string, StagedEntry> entries;
  std::set<std::string> sending;
};

struct Core {
  // The program's own updater, or one made from a test's config.
  explicit Core(std::optional<update::UpdaterConfig> updater_config = update::supported_updater_config())
      : updater(std::make_shared<update::Updater>(std::move(updater_config))) {}

  Slot<std::optional<std::pair<identity::SetupCheck, std::string>>> checked_setup;
  Slot<std::optional<std::string>> deep_link;
  // The self-updater; unsupported unless this program may replace itself.
  // Shared with the scheduler's thread, which outlives Core.
  std::shared_ptr<update::Updater> updater;
  Slot<std::optional<std::string>> call_window_conversation;
  Slot<std::shared_ptr<core::Connection>> connection;
  Slot<std::optional<HistoryStatus>> history_status;
  Slot<std::shared_ptr<core::Messenger>> session;
  Slot<std::optional<PendingSignIn>> pending_sign_in;
  Slot<StagedFiles> staged_files;
  std::atomic<std::uint64_t> transfers_running{0};
  AvatarCache avatar_cache;
  Slot<std::optional<json::Document>> ringing_call;
  std::atomic<bool> do_not_disturb{false};
  std::atomic<bool> history_job_running{false};
  std::atomic<bool> event_pump_running{false};
  std::atomic<bool> update_scheduler_started{false};
  // Held around enrollment, a connection's open-and-store and forgetting the
  // device, so none of them sees the device files half changed by another.
  std::mutex device_files;
  // Where enrollment and the connection find the TPM and what protects the
  // secret files (the user's default store when none); set before the first
  // command (tests put a software TPM and a key file here).
  identity::DeviceKeyOptions device_keys;
  // Where ceremonies get their security-key backend, given the ceremony's
  // prompt; none: this machine's keys (tests put the software authenticator
  // or the CTAP2 client over a model key here).
  Slot<std::function<std::unique_ptr<webauthn::SecurityKeyBackend>(std::shared_ptr<webauthn::KeyPrompt>)>>
      security_key_source;

  // Held while an installation replaces the program: a transfer that starts
  // then is refused, and an installation waits for none to be running.
  std::mutex install_gate;
  bool installing = false;  // guarded by install_gate
};

// Connects a waiting security-key PIN request with `key_pin` and `key_cancel`.
struct KeyDialog {
  std::mutex mutex;
  // The PIN travels as SecretBytes: a moved-from string may keep its
  // characters in the shared state that the future frees.
  std::optional<std::promise<std::optional<SecretBytes>>> pending;  // guarded by mutex
  std::atomic<bool> cancelled{false};
  // Set while a ceremony runs: there is one PIN channel, so one at a time.
  std::atomic<bool> ceremony_running{false};
};

// One running file transfer, counted for as long as it lives. The count and
// the installer's check happen under one gate, so an installation can never
// start between a transfer's check and its count.
class TransferGuard {
 public:
  // "update_busy" while an installation is under way.
  static Result<TransferGuard> start(Core& core);
  TransferGuard(TransferGuard&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  ~TransferGuard();

 private:
  explicit TransferGuard(Core& core) : core_(&core) {}
  Core* core_;
};

// The installer's side of the gate: marks an installation as running when no
// transfer is ("update_busy" otherwise); end_install clears the mark.
Result<void> begin_install(Core& core);
void end_install(Core& core);

// The connection or "not_connected"; the messenger or "not_signed_in".
Result<std::shared_ptr<core::Connection>> core_connection(Core& core);
Result<std::shared_ptr<core::Messenger>> core_session(Core& core);

// What protects the device's secret files as `device_keys` chooses it, for
// the messenger to open its files with the same store (one set there
// outlives the Core).
std::shared_ptr<platform::MasterKeyStore> device_secret_store(const Core& core);

// data/com.vorlith.app/profile (not created), or the resolver's error text.
Result<std::filesystem::path> profile_dir();

// The status for `app_info`, `enroll` and `connect`; the first call in the
// process writes the update marker first (once, even when callers race).
AppStatus app_status(Core& core);

// This computer's host name, invalid UTF-8 replaced by U+FFFD.
std::string default_device_name();

// The first 8 bytes of an identifier for log lines, cut back to the start of
// a character that byte 8 falls into.
std::string log_prefix(std::string_view text);

}  // namespace vor::app
