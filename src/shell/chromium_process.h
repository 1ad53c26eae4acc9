// Finding and running Debian's Chromium for the shell.
//
// The browser gets the debugging pipe on fds 3 (its input) and 4 (its
// output) and nothing else of ours beyond fds 0-2: every other descriptor is
// closed before exec, so no socket, lock or key file leaks into it. Its
// stderr goes to a size-capped "chromium.log". It runs in a process group of
// its own so that a stuck browser can be ended whole.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace vor::shell {

// chromium.log becomes chromium.log.1 above this size.
inline constexpr std::uint64_t kChromiumLogBytes = 4u << 20;

// The command line (without the program) for the first launch or a later
// window: the same profile, the app window address, and the switches that
// keep the browser off the network and out of the user's way. The first
// launch (with the pipe) opens no window: every window, the main one
// included, comes from a later launch once interception is in place.
std::vector<std::string> chromium_flags(const std::filesystem::path& webview_dir, const std::string& app_url,
                                        bool with_pipe, bool as_root, const std::vector<std::string>& extra);

// The password manager and autocomplete off in the web-view profile (its
// "Preferences" file), so nothing typed into a page (an organisation
// password, a user name) is kept there.
Result<void> disable_password_manager(const std::filesystem::path& webview_dir);

// Session restore would keep the text of every form field (a draft being
// written) in the profile's "Default/Sessions" and "Sessions_Encrypted" (the
// latter under the "basic" store's fixed key, so no better). The shell opens
// its windows itself and restores none, so both names are taken by empty
// files the browser can make no folder of; what an older run left goes.
Result<void> block_session_files(const std::filesystem::path& webview_dir);

// Chromium keeps a single-instance lock of its own in the profile:
// "SingletonLock" (a link to "HOST-PID"), "SingletonSocket" and
// "SingletonCookie". A browser killed outright leaves them behind, and its
// number may by then belong to another process (a new PID namespace reuses
// numbers) or name another host (a container's): the next browser then
// takes the profile for one in use and ends or waits on a dialog. Only a
// caller holding the program's own single-instance lock may call this, so
// no program of ours is using the profile: a browser the lock still names
// that runs on this profile is one whose program was killed, and is ended;
// then the three links go, and with them the dead socket's own folder in
// the temporary folder when the lock names this host.
Result<void> clear_stale_profile_lock(const std::filesystem::path& webview_dir);

class ChromiumProcess {
 public:
  // Starts the browser with the pipe; `to_browser` and `from_browser` are
  // our ends, owned by the caller.
  static Result<ChromiumProcess> start(const std::filesystem::path& binary, const std::vector<std::string>& flags,
                                       const std::filesystem::path& log_path, int& to_browser, int& from_browser);
  // A further --app launch: it hands its window to the running browser and
  // exits; it gets no pipe. Returns as soon as it runs: the launcher can take
  // seconds to end on a busy machine, long after its window is there. It
  // joins the browser's process group, so that ending the group ends a
  // launcher still running too. The returned thread (the caller joins it)
  // waits for it and gives `ended` its wait status.
  static Result<std::thread> launch_window(const std::filesystem::path& binary, const std::vector<std::string>& flags,
                                           const std::filesystem::path& log_path, pid_t browser,
                                           std::function<void(int)> ended);

  ChromiumProcess(ChromiumProcess&&) noexcept;
  ChromiumProcess& operator=(ChromiumProcess&&) = delete;
  ~ChromiumProcess();

  pid_t pid() const { return pid_; }
  // Waits for the browser and gives its wait status (the same again on
  // every later call).
  int wait();
  // SIGKILL to the whole process group.
  void kill_group();

 private:
  ChromiumProcess(pid_t pid, std::thread log_thread) : pid_(pid), log_thread_(std::move(log_thread)) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread log_thread_;
};

}  // namespace vor::shell
