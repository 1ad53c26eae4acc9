#include "x_display.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vor::testing {
namespace {

pid_t spawn(std::vector<std::string> argv, int stdout_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null, 1);
    ::dup2(null, 2);
    // A test that blocks the quit signals (as the program does) must not
    // pass that on: the server and window manager end on SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::string run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + argv[0]);
  return out;
}

XDisplay::XDisplay(Options options) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    end(server_);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) previous_ = old;
  ::setenv("DISPLAY", name_.c_str(), 1);
  if (options.window_manager) {
    window_manager_ = spawn({"openbox", "--sm-disable"});
    // openbox takes the screen within a moment; windows mapped before it
    // would miss their decorations.
    for (int i = 0; i < 50; ++i) {
      try {
        if (run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

XDisplay::~XDisplay() {
  end(window_manager_);
  end(server_);
  if (previous_.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", previous_.c_str(), 1);
}

Picture capture_screen(int left, int top, int width, int height) {
  Display* display = ::XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("no X display");
  XImage* image = ::XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) {
    ::XCloseDisplay(display);
    throw std::runtime_error("screen not readable");
  }
  Picture picture{width, height, {}};
  picture.pixels.reserve(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
  XDestroyImage(image);
  ::XCloseDisplay(display);
  return picture;
}

}  // namespace vor::testing
