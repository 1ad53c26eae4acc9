#include "shell/chromium_process.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/json.h"
#include "platform/single_instance/local_socket.h"
#include "shell/shell.h"

namespace vor::shell {
namespace {

// Compares whole arguments, so a joined list such as "--disable-features=A,B" matches only with
// the same names in the same order.
bool has(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

TEST(ChromiumFlags, KeepTheBrowserOffTheNetworkAndTheSandboxOnForUsers) {
  auto flags = chromium_flags("/p/webview", "", true, false, {"--x"});
  for (const char* flag : {"--user-data-dir=/p/webview", "--class=Vorlith", "--password-store=basic",
                           "--remote-debugging-pipe", "--no-first-run", "--disable-extensions", "--disable-sync",
                           "--disable-background-networking", "--disable-component-update",
                           "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                           "--disable-backgrounding-occluded-windows",
                           "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
                           "AudioServiceOutOfProcess",
                           "--enable-features=NetworkServiceInProcess2", "--x"})
    EXPECT_TRUE(has(flags, flag)) << flag;
  EXPECT_FALSE(has(flags, "--no-sandbox"));
  // The window switch is pushed after the extra flags, so it is last even though "--x" was passed.
  EXPECT_EQ(flags.back(), "--no-startup-window");
  auto later = chromium_flags("/p/webview", "https://app.vorlith.invalid/?w=m", false, true, {});
  EXPECT_EQ(later.back(), "--app=https://app.vorlith.invalid/?w=m");
  EXPECT_FALSE(has(later, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(later, "--no-sandbox"));
  EXPECT_TRUE(has(later, "--test-type"));
}

TEST(FindChromium, TakesOnlyAnAbsoluteExecutableFromTheVariable) {
  const char* saved = std::getenv("VORLITH_CHROMIUM");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* value;
    bool found;
  };
  char pattern[] = "/tmp/vor-plain-XXXXXX";
  int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);  // mode 0600: not executable
  // "sh" fails for being relative, and the temporary file for having no execute bit. "/tmp" is
  // absolute and has execute bits, but is a directory.
  for (const Case& c : {Case{"/bin/sh", true}, Case{"sh", false}, Case{"/nonexistent/chromium", false},
                        Case{pattern, false}, Case{"/tmp", false}}) {
    ::setenv("VORLITH_CHROMIUM", c.value, 1);
    auto found = find_chromium();
    EXPECT_EQ(found.has_value(), c.found) << c.value;
    if (!found) {
      EXPECT_EQ(found.error().to_string(), "Chromium not found: install the Debian package \"chromium\"");
    }
  }
  ::unlink(pattern);
  // A variable that was unset is unset again rather than left as an empty string.
  if (saved)
    ::setenv("VORLITH_CHROMIUM", keep.c_str(), 1);
  else
    ::unsetenv("VORLITH_CHROMIUM");
}

TEST(PasswordManager, IsOffInTheProfileKeepingOtherSettings) {
  char pattern[] = "/tmp/vor-prefs-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path root = pattern;
  ASSERT_TRUE(create_private_folder(root / "Default"));
  // One key outside "profile" and one inside it, to show that the existing objects are edited in
  // place and not replaced.
  ASSERT_TRUE(write_file(root / "Default" / "Preferences", R"({"kept":1,"profile":{"name":"x"}})"));
  ASSERT_TRUE(disable_password_manager(root));
  auto bytes = read_file(root / "Default" / "Preferences");
  ASSERT_TRUE(bytes && *bytes);
  auto prefs = json::Document::parse(to_text(**bytes));
  EXPECT_EQ(prefs["kept"], 1);
  EXPECT_EQ(prefs["profile"]["name"], "x");
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(prefs["credentials_enable_service"], false);
  std::filesystem::remove_all(root);
}

TEST(SessionFiles, AnOldSessionsFolderGivesWayToAnEmptyFile) {
  char pattern[] = "/tmp/vor-sessions-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "Default" / "Sessions");
  ASSERT_TRUE(write_file(root / "Default" / "Sessions" / "Session_1", "draft"));
  // A link to a folder that must survive: remove_all takes away the link itself and does not
  // follow it into /tmp.
  std::filesystem::create_symlink("/tmp", root / "Default" / "Sessions_Encrypted");
  // The first run replaces the folder and the link; the second finds empty regular files and takes
  // the early continue, so repeating the call is harmless to them.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(block_session_files(root));
    for (const char* name : {"Sessions", "Sessions_Encrypted"}) {
      const auto path = root / "Default" / name;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << name;
      EXPECT_EQ(std::filesystem::file_size(path), 0u) << name;
    }
  }
  std::filesystem::remove_all(root);
}

// A stand-in for a process the lock may name: a shell loop in a group of
// its own, with `arguments` on its command line as a browser has them.
pid_t stand_in(bool ignores_sigterm, const std::vector<std::string>& arguments) {
  // With "sh -c", the word after the script becomes $0 and the rest positional parameters. The
  // loop ignores them, yet each stands as its own NUL-ended argument in /proc, where is_browser_on
  // looks.
  std::vector<std::string> argv = {"sh", "-c", "while :; do sleep 0.1; done", "sh"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must not change before the exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Parent and child both call setpgid, so the group exists whichever runs first; the test later
  // signals the whole group through the negative number.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // An ignored signal stays ignored across exec.
    if (ignores_sigterm) ::signal(SIGTERM, SIG_IGN);
    ::execv("/bin/sh", args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Named once it runs as the stand-in, not as the copy of this test.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    if (std::string((std::istreambuf_iterator<char>(in)), {}).find("while :") != std::string::npos) break;
    ::usleep(10'000);
  }
  return pid;
}

TEST(ProfileLock, AStaleLockGoesAndOnlyABrowserOnTheProfileIsEnded) {
  char pattern[] = "/tmp/vor-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string on_profile = "--user-data-dir=" + root.string();
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> arguments;  // of the process the lock names; none: a number nobody has
    bool ignores_sigterm;
    bool ended;
  };
  // The first two cases differ in how they end: SIGTERM is enough for one, while the other
  // outlasts the two-second wait and gets SIGKILL. The "-other" folder shares this profile's path
  // as a prefix, which shows the whole argument is compared. The helper carries the right profile
  // too, but its "--type=" rules it out.
  const Case cases[] = {
      {"a browser on this profile", host, {"--no-startup-window", on_profile}, false, true},
      {"a browser on this profile that ignores SIGTERM", host, {on_profile}, true, true},
      {"a process that is no browser", host, {"--other"}, false, false},
      {"a browser on another profile", host, {"--user-data-dir=" + root.string() + "-other"}, false, false},
      {"a helper of a browser on this profile", host, {"--type=renderer", on_profile}, false, false},
      {"another host's process", "elsewhere", {on_profile}, false, false},
      {"a number nobody has", host, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // INT_MAX still parses as a pid_t but lies above any process number Linux gives out, so its
    // /proc entry is missing and the command line reads as empty.
    const pid_t named = c.arguments.empty() ? INT_MAX : stand_in(c.ignores_sigterm, c.arguments);
    // As Chromium leaves them, beside the profile's own files.
    std::filesystem::create_symlink(c.host + "-" + std::to_string(named), root / "SingletonLock");
    std::filesystem::create_symlink("/tmp/org.chromium.Chromium.gone/SingletonSocket", root / "SingletonSocket");
    std::filesystem::create_symlink("1234567890", root / "SingletonCookie");
    ASSERT_TRUE(write_file(root / "Local State", "{}"));
    ASSERT_TRUE(clear_stale_profile_lock(root));
    // symlink_status looks at the link itself. These links dangle, so a plain exists(path) would
    // be false even if they had been left in place.
    for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / name))) << name;
    EXPECT_TRUE(std::filesystem::exists(root / "Local State"));
    if (c.arguments.empty()) continue;
    int status = 0;
    // A killed process is reaped a moment after the signal: wait a little for the ones that must end.
    bool reaped = ::waitpid(named, &status, WNOHANG) == named;
    // Up to 100 waits of 20 ms, about two seconds. A process meant to survive gets only the single
    // check above.
    for (int i = 0; c.ended && !reaped && i < 100; ++i) {
      ::usleep(20'000);
      reaped = ::waitpid(named, &status, WNOHANG) == named;
    }
    EXPECT_EQ(reaped, c.ended);
    ::kill(-named, SIGKILL);
    ::waitpid(named, &status, 0);
  }
  std::filesystem::remove_all(root);
}

// A socket at `path`, listening or (bound, then closed) dead; the listening one's descriptor.
int unix_socket(const std::filesystem::path& path, bool listening) {
  const auto address = platform::socket_address(path);
  EXPECT_TRUE(address);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file and close does not remove it, so a socket closed without
  // listening stays on disk and refuses connections.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  if (listening) {
    // A connect succeeds once the socket listens, with no accept needed, so the test runs no
    // server loop.
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

TEST(ProfileLock, ADeadBrowsersSocketFolderGoesButNoOtherFolder) {
  char pattern[] = "/tmp/vor-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* what;
    std::string host;        // named by the lock
    const char* prefix;      // of the socket's folder
    bool listening;          // someone answers on the socket
    const char* other_file;  // beside the socket, or none
    bool removed;
  };
  // Each kept folder fails one check: the lock's host, the connect that must be refused, the
  // listing that may hold only the socket, or the folder's name prefix.
  const Case cases[] = {
      {"a dead browser's", host, "org.chromium.Chromium.", false, nullptr, true},
      {"another host's", "elsewhere", "org.chromium.Chromium.", false, nullptr, false},
      {"one still answering", host, "org.chromium.Chromium.", true, nullptr, false},
      {"one holding more", host, "org.chromium.Chromium.", false, "kept", false},
      {"one not named as Chromium names it", host, "other.", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder_pattern = "/tmp/" + std::string(c.prefix) + "XXXXXX";
    ASSERT_NE(::mkdtemp(folder_pattern.data()), nullptr);
    const std::filesystem::path folder = folder_pattern;
    const int listener = unix_socket(folder / "SingletonSocket", c.listening);
    if (c.other_file) {
      ASSERT_TRUE(write_file(folder / c.other_file, "x"));
    }
    // No process has this number, so nothing is ended, but on this host it still parses and lets
    // the folder check run. With "elsewhere" the parse gives nothing and the folder is left alone.
    std::filesystem::create_symlink(c.host + "-" + std::to_string(INT_MAX), root / "SingletonLock");
    std::filesystem::create_symlink(folder / "SingletonSocket", root / "SingletonSocket");
    ASSERT_TRUE(clear_stale_profile_lock(root));
    // The link in the profile goes in every case, even when the folder it points to is kept.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "SingletonSocket")));
    EXPECT_EQ(std::filesystem::exists(folder), !c.removed);
    if (listener >= 0) ::close(listener);
    std::filesystem::remove_all(folder);
  }
  std::filesystem::remove_all(root);
}

TEST(ChromiumProcessWait, GivesTheSameStatusOnEveryCall) {
  char pattern[] = "/tmp/vor-wait-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  int to_browser = -1, from_browser = -1;
  // The flags are passed on as plain arguments, so this runs sh -c "exit 3". Both pipe ends handed
  // back belong to the test, which closes them below.
  auto process = ChromiumProcess::start("/bin/sh", {"-c", "exit 3"}, root / "chromium.log", to_browser, from_browser);
  ASSERT_TRUE(process) << process.error().to_string();
  const int first = process->wait();
  ASSERT_TRUE(WIFEXITED(first));
  EXPECT_EQ(WEXITSTATUS(first), 3);
  // The child is already reaped, so a second waitpid could not get its status; wait returns the
  // stored one.
  EXPECT_EQ(process->wait(), first);
  ::close(to_browser);
  ::close(from_browser);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vor::shell
