#include "shell/chromium_process.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/json.h"
#include "platform/single_instance/local_socket.h"

extern char** environ;

namespace vor::shell {
namespace {

Error os_error(std::string what) { return Error(std::move(what), std::string(std::strerror(errno))); }

// Copies the browser's stderr into the log, moving a full log aside.
void copy_log(int from, std::filesystem::path path) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > kChromiumLogBytes && !ec) {
      std::filesystem::path old = path;
      old += ".1";
      std::filesystem::rename(path, old, ec);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    ::close(fd);
  }
  ::close(from);
}

struct ChildSetup {
  int to_browser = -1;    // the browser's fd 3 (it reads commands), or -1
  int from_browser = -1;  // the browser's fd 4 (it writes answers), or -1
  int log = -1;           // its stdout and stderr
  pid_t group = 0;        // the process group to join; 0: one of its own
};

// fork + exec; in the child only async-signal-safe calls run.
// The process number in a profile lock's "HOST-PID" when HOST is this one.
std::optional<pid_t> lock_pid_on_this_host(std::string_view target) {
  const auto dash = target.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || target.substr(0, dash) != host) return std::nullopt;
  const std::string_view digits = target.substr(dash + 1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Whether `pid` is a running browser (not one of its helpers) on this
// profile. A process that has ended, a zombie included, has no command line.
bool is_browser_on(pid_t pid, const std::filesystem::path& webview_dir) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  bool on_profile = false;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    const std::string_view argument(cmdline.data() + at, end - at);
    if (argument.starts_with("--type=")) return false;
    on_profile = on_profile || argument == "--user-data-dir=" + webview_dir.string();
    at = end + 1;
  }
  return on_profile;
}

bool ends_within(pid_t pid, const std::filesystem::path& webview_dir, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (!is_browser_on(pid, webview_dir)) return true;
    ::usleep(50'000);
  }
  return !is_browser_on(pid, webview_dir);
}

Result<pid_t> spawn(const std::filesystem::path& binary, const std::vector<std::string>& flags, ChildSetup child) {
  std::vector<std::string> args;
  args.push_back(binary.string());
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error("starting Chromium"));
  if (pid == 0) {
    // A group that has gone (its browser ended) gives the child one of its own.
    if (child.group == 0 || ::setpgid(0, child.group) != 0) ::setpgid(0, 0);
    // Lift every fd we pass above 10 first, so the dup2 below never
    // overwrites one still needed.
    int log = ::fcntl(child.log, F_DUPFD, 10);
    int in = child.to_browser >= 0 ? ::fcntl(child.to_browser, F_DUPFD, 10) : -1;
    int out = child.from_browser >= 0 ? ::fcntl(child.from_browser, F_DUPFD, 10) : -1;
    int null = ::open("/dev/null", O_RDONLY);
    if (log < 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (in >= 0 && out >= 0) {
      ::dup2(in, 3);
      ::dup2(out, 4);
      ::close_range(5, ~0U, 0);
    } else {
      ::close_range(3, ~0U, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

Result<std::pair<std::thread, int>> start_log_copy(const std::filesystem::path& log_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("creating Chromium's log pipe"));
  std::thread copier(copy_log, fds[0], log_path);
  return std::pair{std::move(copier), fds[1]};
}

}  // namespace

std::vector<std::string> chromium_flags(const std::filesystem::path& webview_dir, const std::string& app_url,
                                        bool with_pipe, bool as_root, const std::vector<std::string>& extra) {
  std::vector<std::string> flags = {
      "--user-data-dir=" + webview_dir.string(),
      "--class=Vorlith",
      "--password-store=basic",
      // Calls keep running in windows that are hidden or in the background;
      // Chromium has these only for the whole process.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      // The audio and network services run in the browser's own process:
      // on Linux each is an unsandboxed process of its own, so no sandbox is
      // lost, and idle they cost 27-35 MB PSS each as processes against
      // about 1 MB in the browser. An audio service process, once the first
      // ping started it, stays until the browser ends.
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
      "AudioServiceOutOfProcess",
      "--enable-features=NetworkServiceInProcess2",
      // Every page request is ours (served through interception); no host
      // name is ever looked up, so the browser reaches no server of its own.
      "--host-resolver-rules=MAP * ~NOTFOUND",
  };
  if (with_pipe) flags.push_back("--remote-debugging-pipe");
  if (as_root) {
    flags.push_back("--no-sandbox");
    flags.push_back("--test-type");
  }
  flags.insert(flags.end(), extra.begin(), extra.end());
  flags.push_back(app_url.empty() ? "--no-startup-window" : "--app=" + app_url);
  return flags;
}

Result<void> disable_password_manager(const std::filesystem::path& webview_dir) {
  std::filesystem::path path = webview_dir / "Default" / "Preferences";
  if (auto made = create_private_folder(path.parent_path()); !made) return made;
  auto existing = read_file(path);
  if (!existing) return fail(existing.error());
  json::Document prefs = json::Document::object();
  if (*existing) {
    prefs = json::Document::parse(as_text(**existing), nullptr, false);
    if (!prefs.is_object()) prefs = json::Document::object();  // Chromium rewrites a broken file anyway
  }
  prefs["credentials_enable_service"] = false;
  prefs["credentials_enable_autosignin"] = false;
  if (!prefs["profile"].is_object()) prefs["profile"] = json::Document::object();
  prefs["profile"]["password_manager_enabled"] = false;
  // Autocomplete would keep what was typed into text fields (a user name,
  // an organisation) in the profile's "Web Data".
  if (!prefs["autofill"].is_object()) prefs["autofill"] = json::Document::object();
  prefs["autofill"]["profile_enabled"] = false;
  prefs["autofill"]["credit_card_enabled"] = false;
  return write_file(path, prefs.dump(-1, ' ', false, json::Document::error_handler_t::replace));
}

Result<void> block_session_files(const std::filesystem::path& webview_dir) {
  if (auto made = create_private_folder(webview_dir / "Default"); !made) return made;
  for (const char* name : {"Sessions", "Sessions_Encrypted"}) {
    const std::filesystem::path path = webview_dir / "Default" / name;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::regular && std::filesystem::file_size(path, ec) == 0 && !ec)
      continue;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail("removing the browser's session files", ec.message());
    if (auto written = write_file(path, std::string_view()); !written) return written;
  }
  return {};
}

namespace {

// The folder of its own that a browser's socket lives in, left behind by a
// killed browser: removed only when it is ours, holds nothing but that
// socket, and nobody answers on it.
void remove_dead_socket_folder(const std::filesystem::path& socket_link) {
  std::error_code ec;
  const std::filesystem::path socket_path = std::filesystem::read_symlink(socket_link, ec);
  if (ec || !socket_path.is_absolute() || socket_path.filename() != "SingletonSocket") return;
  const std::filesystem::path folder = socket_path.parent_path();
  if (!folder.filename().string().starts_with("org.chromium.Chromium.")) return;
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  if (::lstat(socket_path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename() != "SingletonSocket") return;
  if (ec) return;
  const auto address = platform::socket_address(socket_path);
  if (!address) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  if (refused && ::unlink(socket_path.c_str()) == 0) ::rmdir(folder.c_str());
}

}  // namespace

Result<void> clear_stale_profile_lock(const std::filesystem::path& webview_dir) {
  const std::filesystem::path lock = webview_dir / "SingletonLock";
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(lock, ec);
  if (ec) return {};  // none (or no link): nothing of Chromium's to clear
  const auto pid = lock_pid_on_this_host(target.string());
  if (pid && is_browser_on(*pid, webview_dir)) {
    // Its group is its own (we started it so); asked first, so it can
    // write its profile down.
    ::kill(*pid, SIGTERM);
    if (!ends_within(*pid, webview_dir, std::chrono::seconds(2))) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
    }
    if (!ends_within(*pid, webview_dir, std::chrono::seconds(2)))
      return fail("ending the browser a killed run left", "process " + std::to_string(*pid) + " is still running");
  }
  // Another host's browser keeps its socket in that host's temporary folder.
  if (pid) remove_dead_socket_folder(webview_dir / "SingletonSocket");
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    const std::filesystem::path path = webview_dir / name;
    std::error_code absent;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, absent))) continue;
    if (std::filesystem::remove(path, ec); ec) return fail("removing the browser's stale profile lock", ec.message());
  }
  return {};
}

Result<ChromiumProcess> ChromiumProcess::start(const std::filesystem::path& binary,
                                               const std::vector<std::string>& flags,
                                               const std::filesystem::path& log_path, int& to_browser,
                                               int& from_browser) {
  int commands[2];  // we write [1], the browser reads [0] as fd 3
  int answers[2];   // the browser writes [1] as fd 4, we read [0]
  if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected(os_error("creating the debugging pipe"));
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return std::unexpected(os_error("creating the debugging pipe"));
  }
  auto log = start_log_copy(log_path);
  if (!log) {
    for (int fd : {commands[0], commands[1], answers[0], answers[1]}) ::close(fd);
    return fail(log.error());
  }
  auto& [copier, log_fd] = *log;
  auto pid = spawn(binary, flags, {commands[0], answers[1], log_fd});
  ::close(commands[0]);
  ::close(answers[1]);
  ::close(log_fd);
  if (!pid) {
    ::close(commands[1]);
    ::close(answers[0]);
    copier.join();
    return fail(pid.error());
  }
  to_browser = commands[1];
  from_browser = answers[0];
  return ChromiumProcess(*pid, std::move(copier));
}

Result<std::thread> ChromiumProcess::launch_window(const std::filesystem::path& binary,
                                                   const std::vector<std::string>& flags,
                                                   const std::filesystem::path& log_path, pid_t browser,
                                                   std::function<void(int)> ended) {
  auto log = start_log_copy(log_path);
  if (!log) return fail(log.error());
  auto& [copier, log_fd] = *log;
  auto pid = spawn(binary, flags, {-1, -1, log_fd, browser});
  ::close(log_fd);
  if (!pid) {
    copier.join();
    return fail(pid.error());
  }
  return std::thread([pid = *pid, copier = std::move(copier), ended = std::move(ended)]() mutable {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    copier.join();
    ended(status);
  });
}

ChromiumProcess::ChromiumProcess(ChromiumProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      log_thread_(std::move(other.log_thread_)) {}

ChromiumProcess::~ChromiumProcess() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    wait();
  }
  if (log_thread_.joinable()) log_thread_.join();
}

int ChromiumProcess::wait() {
  if (reaped_) return status_;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status_;
}

void ChromiumProcess::kill_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

}  // namespace vor::shell
