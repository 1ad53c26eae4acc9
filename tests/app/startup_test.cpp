// The real program: its two modes, the enrollment screen on an empty profile,
// the single-instance hand-over, the desktop registration and a clean end on
// SIGTERM, under a private X display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "command_driver.h"
#include "platform/desktop_entry/desktop_entry.h"
#include "tunnel/enrollment_link.h"
#include "x_display.h"

extern char** environ;

namespace vor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program with the test's folders; its output goes to a file.
// `runner` comes before it on the command line (a tracer, say).
pid_t start_program(const std::vector<std::string>& arguments, const fs::path& output,
                    const std::vector<std::string>& runner = {}, const fs::path& program = VOR_PROGRAM) {
  std::vector<std::string> argv = runner;
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Startup, TheWatchdogModeTouchesNothingElse) {
  test::TemporaryUserFolders folders;
  const fs::path output = folders.root() / "out";
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--update-guard"}, {"--update-guard", "1", "x"}}) {
    EXPECT_EQ(wait_exit(start_program(arguments, output), 10s), 2);
  }
  EXPECT_TRUE(fs::is_empty(folders.data()));
  EXPECT_TRUE(fs::is_empty(folders.config()));
  EXPECT_TRUE(fs::is_empty(folders.runtime()));
}

// The program's visible main window: its client area on the screen.
struct ScreenRect {
  int left = 0, top = 0, width = 0, height = 0;
};

std::optional<ScreenRect> main_window() {
  try {
    std::string ids = testing::run_program({"xdotool", "search", "--onlyvisible", "--class", "Vorlith"});
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      std::string shape = testing::run_program({"xdotool", "getwindowgeometry", "--shell", id});
      ScreenRect rect;
      std::sscanf(shape.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &rect.left, &rect.top, &rect.width,
                  &rect.height);
      if (rect.width >= 1000) return rect;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Once our page has run (it has called the program), a dark page with some
// light text is a screen drawn from the program's status: the splash before
// it shows only a small spinner.
bool shows_a_screen(const testing::Picture& picture) {
  std::size_t light = 0;
  for (std::uint32_t pixel : picture.pixels)
    if (((pixel >> 16) & 0xFF) > 200 && ((pixel >> 8) & 0xFF) > 200 && (pixel & 0xFF) > 200) ++light;
  return light > 3000 && light < picture.pixels.size() / 10 && picture.at(picture.width / 2, picture.height - 1) < 0x202020;
}

bool wait_for_screen(const fs::path& shell_log, ScreenRect& rect, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto found = main_window(); found && read_text(shell_log).find(" first command\n") != std::string::npos) {
      rect = *found;
      try {
        if (shows_a_screen(testing::capture_screen(rect.left, rect.top, rect.width, rect.height))) return true;
      } catch (const std::runtime_error&) {
        // The window moved or was resized since it was measured: measure again.
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// `xdg-open` as a desktop without its own opener runs it (generic mode: no
// desktop variables), finding our launcher entry in the test's own folders.
int xdg_open(const std::string& link, const fs::path& output) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    bool desktop = false;
    for (std::string_view name : {"XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP=", "DESKTOP_SESSION=",
                                  "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=", "MATE_DESKTOP_SESSION_ID=",
                                  "BROWSER=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="})
      desktop = desktop || text.starts_with(name);
    if (!desktop) environment.emplace_back(text);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/usr/bin/xdg-open", argument = link;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Its status is what counts: a loaded machine may take long to start a second program.
  return wait_exit(pid, 60s);
}

bool minimised(unsigned long window) {
  return testing::window_property(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

bool wait_for_state(unsigned long window, bool want_minimised, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (minimised(window) == want_minimised) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The direct children of a process.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// Processes still running with `folder` on their command line.
int processes_using(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string line(std::istreambuf_iterator<char>(in), {});
    if (line.find(folder.string()) != std::string::npos) ++count;
  }
  return count;
}

TEST(Startup, ShowsTheEnrollmentScreenTakesLaterStartsAndEndsCleanlyOnSigterm) {
  test::TemporaryUserFolders folders;
  testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const fs::path app_data = folders.data() / "com.vorlith.app";
  const fs::path socket = folders.runtime() / "com.vorlith.app" / "instance.sock";
  const pid_t first = start_program({}, output);

  // An empty profile: the page asked for the program's status and drew the
  // enrollment screen, at the main window's size.
  ScreenRect window;
  ASSERT_TRUE(wait_for_screen(app_data / "shell.log", window, 180s)) << read_text(output) << read_text(app_data / "shell.log");
  // The window is sized a moment after its page shows: poll for it.
  for (int i = 0; i < 100 && (window.width != 1200 || window.height != 800); ++i) {
    std::this_thread::sleep_for(100ms);
    window = main_window().value_or(window);
  }
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 800);
  const std::string marks = read_text(app_data / "shell.log");
  EXPECT_LT(marks.find(" spawn\n"), marks.find(" first document request\n"));
  EXPECT_LT(marks.find(" first document request\n"), marks.find(" first command\n"));

  // The setup work: the desktop entry for vorlith:// links, the icon in the
  // user's theme.
  ASSERT_TRUE(wait_for_file(folders.data() / "icons/hicolor/128x128/apps/com.vorlith.app.png", 30s)) << read_text(output);
  const std::string entry = read_text(folders.data() / "applications" / "com.vorlith.app.desktop");
  EXPECT_NE(entry.find("Exec=" + *platform::quote_exec_argument(fs::canonical(VOR_PROGRAM).string()) + " %u\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(socket));

  // A later start, with a link and with "--update-guard" later in the list,
  // hands over and ends at once; the watchdog mode still runs beside it.
  EXPECT_EQ(wait_exit(start_program({"vorlith://enroll/vre1.abc"}, output), 10s), 0);
  EXPECT_EQ(wait_exit(start_program({"x", "--update-guard"}, output), 10s), 0);
  EXPECT_EQ(wait_exit(start_program({"--update-guard"}, output), 10s), 2);

  // A link opened from elsewhere while the window is minimised: xdg-open
  // starts us through the launcher entry, the link reaches the running
  // program, and its window is shown again.
  const unsigned long main = testing::find_client_window("Vorlith");
  testing::run_program({"xdotool", "windowminimize", "--sync", std::to_string(main)});
  ASSERT_TRUE(wait_for_state(main, true, 10s));
  EXPECT_EQ(xdg_open("vorlith://enroll/vre1.abc", output), 0) << read_text(output);
  EXPECT_TRUE(wait_for_state(main, false, 10s)) << read_text(output);

  // SIGTERM: the program ends with status 0, and with it every browser
  // process and the instance socket.
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 10s), 0) << read_text(output);
  EXPECT_EQ(processes_using(app_data / "webview"), 0);
  EXPECT_FALSE(fs::exists(socket));
}

// One request to the test build's automation socket (one JSON line each
// way); an empty document when it can't be reached.
json::Document automation(const fs::path& socket, const json::Document& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = request.dump() + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buffer[4096];
      for (ssize_t got; reply.find('\n') == std::string::npos && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return json::Document::parse(reply, nullptr, false);
}

// What `script` gives in the main window, once it gives `wanted`.
bool main_window_gives(const fs::path& socket, const std::string& script, const json::Document& wanted,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = automation(socket, {{"op", "evaluate"}, {"window", "main"}, {"script", script}});
    if (answer.is_object() && answer.contains("value") && answer["value"] == wanted) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// A well-formed enrollment link for server "Example" and user "alice".
std::string enrollment_link() {
  const std::string json = R"({"v":1,"s":")" + encode_base64(Bytes(24, 0x5a)) + R"(","ca":")" + std::string(64, 'a') +
                           R"(","e":["vpn.example.org:51820"],"k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                           R"("p":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","q":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
                           R"("a":"10.77.0.2","g":"10.77.0.1","u":"alice","n":"Example","r":"enroll.example.org","x":0})";
  return std::string(tunnel::kEnrollmentLinkPrefix) + encode_base64url(as_bytes(json));
}

// The link a second start carries is the one the running program's
// enrollment screen opens on: the test build (the same start with an
// automation socket) reads the page, where the first run showed the empty
// enrollment form.
TEST(Startup, ALinkOpenedByTheDesktopOpensTheEnrollmentScreenOnIt) {
  test::TemporaryUserFolders folders;
  testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const fs::path automation_dir = folders.root() / "automation";
  // xdg-open's start of the test build needs it too.
  ::setenv("VORLITH_AUTOMATION_DIR", automation_dir.c_str(), 1);
  const pid_t first = start_program({}, output, {}, VOR_E2E_PROGRAM);
  const fs::path socket = automation_dir / "automation.sock";
  const std::string form = "document.querySelector('.cl-enroll input')?.placeholder ?? null";
  ASSERT_TRUE(main_window_gives(socket, form, "vorlith://enroll/vre1.…", 180s)) << read_text(output);
  // The desktop entry is written on the main loop's first turn.
  ASSERT_TRUE(wait_for_file(folders.data() / "applications" / "com.vorlith.app.desktop", 30s));

  const std::string link = enrollment_link();
  EXPECT_EQ(xdg_open(link, output), 0) << read_text(output);
  const std::string summary =
      "[...document.querySelectorAll('.cl-link-summary strong')].map((e) => e.textContent)";
  EXPECT_TRUE(main_window_gives(socket, summary, json::Document::array({"Example", "@alice"}), 30s))
      << read_text(output)
      << automation(socket, {{"op", "evaluate"}, {"window", "main"}, {"script", "document.body.innerText"}}).dump();
  // Taken by the page: nothing is left waiting for another reader.
  EXPECT_TRUE(main_window_gives(
      socket,
      "new Promise((done) => { const id = 9e9; const r = window.vorlithReceive; Object.defineProperty(window, "
      "'vorlithReceive', {configurable: true, value: {reply(i, ok, v) { if (i !== id) return r.reply(i, ok, v); "
      "Object.defineProperty(window, 'vorlithReceive', {configurable: true, value: r}); done([ok, v]); }, event: "
      "r.event}}); vorlithPost(JSON.stringify({id, cmd: 'opened_link', args: null})); })",
      json::Document::array({true, nullptr}), 10s));

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 10s), 0) << read_text(output);
  ::unsetenv("VORLITH_AUTOMATION_DIR");
}

// The program and its browser, traced from the start through an idle
// minute, open no network port, make no TCP connection and send no packet
// beyond this machine (no host name is looked up either). A UDP connect()
// sends nothing: the browser's IPv6 route probe does one, which Debian's
// Chromium has no switch for.
TEST(Startup, ListensOnNoPortAndSendsNothingBeyondThisMachine) {
  test::TemporaryUserFolders folders;
  testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const fs::path trace = folders.root() / "trace";
  const fs::path app_data = folders.data() / "com.vorlith.app";
  const pid_t tracer =
      start_program({}, output,
                    {"strace", "-f", "-qq", "-yy", "-e", "trace=connect,listen,sendto,sendmsg,sendmmsg", "-o",
                     trace.string()});
  ScreenRect window;
  ASSERT_TRUE(wait_for_screen(app_data / "shell.log", window, 180s)) << read_text(output);
  std::this_thread::sleep_for(60s);
  for (const pid_t child : children_of(tracer)) kill(child, SIGTERM);
  EXPECT_EQ(wait_exit(tracer, 30s), 0) << read_text(output);

  std::istringstream lines(read_text(trace));
  int calls = 0;
  for (std::string line; std::getline(lines, line); ++calls) {
    const bool tcp = line.find("<TCP") != std::string::npos;
    const bool udp = line.find("<UDP") != std::string::npos;
    if (!tcp && !udp) continue;  // X, D-Bus and the browser's own sockets
    const bool loopback = line.find("127.0.0.1") != std::string::npos || line.find("::1") != std::string::npos;
    EXPECT_EQ(line.find("listen("), std::string::npos) << line;
    if (line.find("connect(") != std::string::npos && tcp) {
      EXPECT_TRUE(loopback) << line;
    }
    if (line.find("send") != std::string::npos) {
      EXPECT_TRUE(loopback) << line;
    }
  }
  EXPECT_GT(calls, 0);  // the trace saw the program's X and browser connections
}

// Without a usable browser the program stops with the reason, status 101.
TEST(Startup, AMissingOrFailingBrowserStopsTheProgramWithItsText) {
  struct Case {
    const char* chromium;
    const char* text;
  };
  for (const Case& c : {Case{"/nonexistent/chromium", "error while running Vorlith: Chromium not found: install the "
                                                      "Debian package \"chromium\"\n"},
                        Case{"/bin/false", "error while running Vorlith: Chromium exited (status 1)\n"}}) {
    test::TemporaryUserFolders folders;
    const fs::path output = folders.root() / "out";
    ::setenv("VORLITH_CHROMIUM", c.chromium, 1);
    EXPECT_EQ(wait_exit(start_program({}, output), 30s), 101) << c.chromium;
    ::unsetenv("VORLITH_CHROMIUM");
    EXPECT_NE(read_text(output).find(c.text), std::string::npos) << read_text(output);
  }
}

// The text of a process's /proc file, empty when it is gone.
std::string proc_text(pid_t pid, const char* file) { return read_text("/proc/" + std::to_string(pid) + "/" + file); }

std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(std::stoi(name), "cmdline").find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// As an ordinary user the browser keeps its sandbox: no --no-sandbox, and
// its page processes run under a seccomp filter. A browser killed under
// the program stops it with the browser's status.
TEST(Startup, RunsSandboxedAsAnOrdinaryUserAndStopsWhenItsBrowserIsKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  test::TemporaryUserFolders folders;
  testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const fs::path app_data = folders.data() / "com.vorlith.app";
  constexpr uid_t kNobody = 65534;
  // A copy the other user can reach: the build folder may sit below one
  // only its owner may enter.
  const fs::path copy = folders.root() / "vorlith";
  fs::copy_file(VOR_PROGRAM, copy);
  for (const auto& entry : fs::recursive_directory_iterator(folders.root()))
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(folders.root().c_str(), kNobody, kNobody), 0);
  const pid_t program = start_program({}, output,
                                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                       "HOME=" + folders.root().string()},
                                      copy);
  ScreenRect window;
  ASSERT_TRUE(wait_for_screen(app_data / "shell.log", window, 180s)) << read_text(output);

  const std::string webview = "--user-data-dir=" + (app_data / "webview").string();
  pid_t browser = -1;
  int sandboxed_pages = 0;
  for (pid_t pid : processes_with(webview)) {
    const std::string cmdline = proc_text(pid, "cmdline");
    EXPECT_EQ(cmdline.find("--no-sandbox"), std::string::npos) << cmdline;
    if (cmdline.find("--remote-debugging-pipe") != std::string::npos && cmdline.find("--type=") == std::string::npos)
      browser = pid;
    if (cmdline.find("--type=renderer") != std::string::npos)
      sandboxed_pages += proc_text(pid, "status").find("Seccomp:\t2\n") != std::string::npos;
  }
  EXPECT_GT(sandboxed_pages, 0);
  ASSERT_GT(browser, 0);
  EXPECT_NE(proc_text(browser, "status").find("Uid:\t65534\t"), std::string::npos);

  ::kill(browser, SIGKILL);
  EXPECT_EQ(wait_exit(program, 30s), 101);
  EXPECT_NE(read_text(output).find("error while running Vorlith: Chromium exited (status 137)\n"), std::string::npos)
      << read_text(output);
  for (int i = 0; i < 50 && !processes_with(webview).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(processes_with(webview).empty());
}

// A browser killed outright (as the end of its PID namespace kills it)
// leaves Chromium's own profile lock behind: "SingletonLock" naming
// "HOST-PID", beside the links to its socket and cookie. By the next start
// the number may be another live process's (a new namespace reuses
// numbers) or the host another (a container's); Chromium then takes the
// profile for one in use on another computer and waits on its dialog. The
// program, holding its own single-instance lock, clears the lock first.
TEST(Startup, StartsAgainAfterItsBrowserWasKilledWhateverLockItLeft) {
  test::TemporaryUserFolders folders;
  testing::XDisplay display({.window_manager = true});
  const fs::path output = folders.root() / "out";
  const fs::path app_data = folders.data() / "com.vorlith.app";
  const fs::path webview = app_data / "webview";
  struct Case {
    const char* what;
    std::string lock;  // what SingletonLock names instead; empty: as the killed browser left it
  };
  for (const Case& c : {Case{"the killed browser's", ""}, Case{"another host's browser", "elsewhere-4242"}}) {
    SCOPED_TRACE(c.what);
    fs::remove(app_data / "shell.log");
    const pid_t program = start_program({}, output);
    ScreenRect window;
    ASSERT_TRUE(wait_for_screen(app_data / "shell.log", window, 180s)) << read_text(output);
    // Everything at once, nothing given time to clean up.
    ::kill(program, SIGKILL);
    for (pid_t pid : processes_with("--user-data-dir=" + webview.string())) ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(program, 10s), 128 + SIGKILL);
    for (int i = 0; i < 50 && !processes_with("--user-data-dir=" + webview.string()).empty(); ++i)
      std::this_thread::sleep_for(100ms);
    for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(webview / name))) << name;
    if (!c.lock.empty()) {
      fs::remove(webview / "SingletonLock");
      fs::create_symlink(c.lock, webview / "SingletonLock");
    }
    fs::remove(app_data / "shell.log");
    const pid_t again = start_program({}, output);
    EXPECT_TRUE(wait_for_screen(app_data / "shell.log", window, 180s)) << read_text(output);
    kill(again, SIGTERM);
    EXPECT_EQ(wait_exit(again, 10s), 0) << read_text(output);
  }
}

}  // namespace
}  // namespace vor::app
