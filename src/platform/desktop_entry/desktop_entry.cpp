/*
 * Writes the desktop entry, the autostart entry and the icons into the user's folders, and runs
 * the desktop's own tools to make the program a link handler. Files go through one helper that
 * compares before writing and reports whether it wrote, which decides if the icon theme is touched
 * and the handler cache rebuilt. Both entries share one text, whose program path is quoted for the
 * Exec line. Helper programs run without a shell and under a time limit.
 */
#include "platform/desktop_entry/desktop_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "platform/user_folders/user_folders.h"

extern char** environ;

namespace vor::platform {
namespace {

namespace fs = std::filesystem;

// Runs a program with no input and no output, for at most `timeout`.
Result<void> run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> args;
  // The array only borrows the strings, so `argv` must stay unchanged until the spawn. The cast is
  // needed because posix_spawnp takes pointers to non-const char.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly, so errno isn't used here.
  if (spawned != 0) return fail("cannot run " + argv[0], std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // With WNOHANG a result of 0 means the child still runs; the loop then checks the deadline and
    // sleeps 20 ms. At the deadline the child is killed and waited for, so no zombie stays behind.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail("waiting for " + argv[0], std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail(argv[0] + " did not finish in " + std::to_string(timeout.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exit status 0 alone counts as success; another status and death by a signal get messages of
  // their own.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return fail(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

// The result passes two readers: the entry's string escapes are undone first, then the Exec
// quoting. For a$b the file holds two backslashes before the dollar sign, the first reader leaves
// one, and the second yields the plain a$b.
Result<std::string> quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '\n' || c == '\r' || c == '\0') return fail("an Exec line cannot carry a line break or NUL");
    // Inside quotes these four need a backslash; then the value's own string
    // escapes double every backslash. A per cent sign is a field code unless doubled.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // One backslash becomes four: quoting doubles it, and the string escapes double both again.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The %u is added after the quoting and outside the quotes, so it stays a field code for the
// opened link, while a per cent sign in the path is doubled.
Result<std::string> desktop_entry_text(const fs::path& executable) {
  auto exec = quote_exec_argument(executable.string());
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorlith\n"
         "GenericName=Team Messenger\n"
         "Comment=End-to-end encrypted messages and calls with your organisation\n"
         "Icon=" + std::string(kAppId) + "\n"
         "Exec=" + *exec + " %u\n"
         "MimeType=x-scheme-handler/vorlith;\n"
         "Categories=Network;InstantMessaging;\n"
         "StartupNotify=true\n"
         "StartupWMClass=Vorlith\n"
         "Terminal=false\n";
}

namespace {

// Writes `content` at `path` unless it is there already; true when it was
// written.
Result<bool> write_if_changed(const fs::path& path, ByteView content) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail("cannot create " + path.parent_path().string(), error.message());
  // A file that is missing or can't be read counts as changed, so the write is tried and its error
  // is the one reported.
  if (auto current = read_file(path); current && *current && std::ranges::equal(**current, content)) return false;
  if (auto written = write_file(path, content, FileAccess::Public); !written) return fail(written.error());
  return true;
}

Result<bool> write_entry(const fs::path& path, const fs::path& executable) {
  auto text = desktop_entry_text(executable);
  if (!text) return fail(text.error());
  return write_if_changed(path, as_bytes(*text));
}

}  // namespace

Result<void> install_icons() {
  auto data = data_home();
  if (!data) return fail(data.error());
  const fs::path theme = *data / "icons" / "hicolor";
  bool changed = false;
  for (const auto& icon : icon_files()) {
    auto written = write_if_changed(theme / icon.name, icon.bytes);
    if (!written) return fail("installing the icon", written.error().to_string());
    changed = changed || *written;
  }
  // Icon caches notice a change by the theme folder's time.
  std::error_code ignored;
  // Writing an icon changes the time of the folder that directly holds it at most, not of the
  // theme folder above, so that one is set by hand. A failure is ignored because the icons are
  // already in place.
  if (changed) fs::last_write_time(theme, fs::file_time_type::clock::now(), ignored);
  return {};
}

Result<void> register_url_scheme(const fs::path& executable, std::string_view xdg_mime) {
  auto data = data_home();
  if (!data) return fail(data.error());
  // Icons and entry are written before xdg-mime runs, since it is given only the entry's file name
  // and the entry names the icon.
  if (auto icons = install_icons(); !icons) return icons;
  const fs::path folder = *data / "applications";
  const std::string file_name = std::string(kAppId) + ".desktop";
  auto written = write_entry(folder / file_name, executable);
  if (!written) return fail(written.error());
  if (auto made = run_quietly({std::string(xdg_mime), "default", file_name, "x-scheme-handler/" + std::string(kUrlScheme)},
                              kXdgMimeTimeout);
      !made) {
    return made;
  }
  // The menus' cache of scheme handlers; a desktop without the tool has none.
  if (*written) (void)run_quietly({"update-desktop-database", folder.string()}, kXdgMimeTimeout);
  return {};
}

Result<void> apply_start_at_login(bool on, const fs::path& executable) {
  auto config = config_home();
  if (!config) return fail(config.error());
  // The same file name as the menu entry, but under the configuration folder, so switching
  // autostart off leaves the link handler in place.
  const fs::path entry = *config / "autostart" / (std::string(kAppId) + ".desktop");
  if (on) {
    auto written = write_entry(entry, executable);
    if (!written) return fail("writing the autostart entry", written.error().to_string());
    return {};
  }
  std::error_code error;
  // Removing a file that doesn't exist sets no error, so switching off twice succeeds.
  fs::remove(entry, error);
  if (error) return fail("removing the autostart entry " + entry.string(), error.message());
  return {};
}

}  // namespace vor::platform
