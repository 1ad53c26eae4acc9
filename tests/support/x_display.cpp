/*
 * Drives a private X server through child processes and Xlib. The constructor starts the processes
 * and sets DISPLAY, the one link to everything else: child tools inherit it, and screen capture
 * and close requests open their own short connection through it. An XDisplay must therefore exist
 * before the free functions are called. Tools that print an answer go through one helper that
 * turns a failed run into an exception, and the waiting functions catch that exception and try
 * again.
 */
#include "x_display.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vor::testing {
namespace {

// Takes argv by value because execvp wants writable char pointers; the pointer list is built
// before the fork, so the child only redirects its streams and executes. With no stdout_fd the
// output goes to /dev/null. A program that cannot be executed shows up later as exit status 127,
// not as an exception here.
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

// The guard matters: kill with -1 would signal every process the user may signal, and 0 the whole
// process group. The wait has no time limit and leaves no zombie behind.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::string run_program(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the executed program. The copy that spawn puts on
  // descriptor 1 loses the flag, so only stdout stays connected.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  // The parent's write end is closed by now, otherwise read would never report the end. Reading
  // everything before waiting also keeps a child with much output from blocking on a full pipe.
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
  // A plain pipe, unlike in run_program: Xvfb must inherit the write end under the very number
  // given on its command line, so descriptor 5 becomes "-displayfd 5".
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  // The pipe ended before any digit arrived, so the server exited or never ran.
  if (number.empty()) {
    end(server_);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
  // An empty previous_ stands for an unset variable, which the destructor then removes again.
  if (const char* old = std::getenv("DISPLAY")) previous_ = old;
  ::setenv("DISPLAY", name_.c_str(), 1);
  if (options.window_manager) {
    // Must follow the setenv above, since openbox finds its server through the inherited DISPLAY.
    window_manager_ = spawn({"openbox", "--sm-disable"});
    // openbox takes the screen within a moment (longer on a busy machine);
    // windows mapped before it would miss their decorations and hints. One
    // that ended before it took the screen is started again.
    bool managed = false;
    // 600 rounds with a 100 ms pause give at least 60 s.
    for (int i = 0; i < 600 && !managed; ++i) {
      try {
        managed = run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      } catch (const std::exception&) {
      }
      if (managed) break;
      int status = 0;
      // With WNOHANG the call returns the pid only once the process has ended, and reaps it, so
      // two openbox processes never compete here.
      if (::waitpid(window_manager_, &status, WNOHANG) == window_manager_) window_manager_ = spawn({"openbox", "--sm-disable"});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The destructor does not run when the constructor throws, so both processes are ended by
    // hand.
    if (!managed) {
      end(window_manager_);
      end(server_);
      throw std::runtime_error("openbox did not take the screen");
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

namespace {
// Xlib's default error handler ends the process; a rectangle that is no
// longer inside the screen (a window moved or resized since it was measured)
// is an error of the request, reported to the caller instead.
bool capture_failed = false;
// Xlib passes no user data to the handler, so the outcome travels through the file-level flag,
// which capture_screen clears before each request.
int note_capture_error(Display*, XErrorEvent*) {
  capture_failed = true;
  return 0;
}
}  // namespace

Picture capture_screen(int left, int top, int width, int height) {
  Display* display = ::XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("no X display");
  capture_failed = false;
  auto* previous_handler = ::XSetErrorHandler(note_capture_error);
  // The XSync after this request makes any error arrive while the temporary handler is still
  // installed.
  XImage* image = ::XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
  ::XSync(display, False);
  ::XSetErrorHandler(previous_handler);
  if (!image || capture_failed) {
    if (image) XDestroyImage(image);
    ::XCloseDisplay(display);
    throw std::runtime_error("screen not readable at " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                             std::to_string(left) + "+" + std::to_string(top));
  }
  Picture picture{width, height, {}};
  picture.pixels.reserve(static_cast<std::size_t>(width * height));
  // Rows run in the outer loop to match Picture::at: in a picture 3 wide, pixel (1, 2) is element
  // 2 * 3 + 1 = 7. The mask keeps the 24 colour bits.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
  XDestroyImage(image);
  ::XCloseDisplay(display);
  return picture;
}

unsigned long find_client_window(const std::string& title) {
  for (int i = 0; i < 100; ++i) {
    // xdotool matches a pattern: anchor it and escape what it treats specially.
    std::string pattern = "^";
    // The title "a.b" becomes the pattern "^a\.b$".
    for (char c : title) {
      if (std::string_view(".[]()*+?^$|\\{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    pattern += "$";
    try {
      std::string out = run_program({"xdotool", "search", "--onlyvisible", "--name", pattern});
      // xdotool prints one id per line and stoul stops at the newline, so the first match wins.
      if (!out.empty()) return std::stoul(out);
    } catch (const std::runtime_error&) {
      // none yet: xdotool exits 1
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("no window titled " + title);
}

void activate_window(const std::string& window) {
  for (int i = 0;; ++i) {
    try {
      run_program({"xdotool", "windowactivate", "--sync", window});
      return;
    } catch (const std::runtime_error&) {
      // Attempts 0 to 50 with 50 pauses of 200 ms between them make the 10 s; the last failure is
      // passed on unchanged.
      if (i == 50) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string window_property(unsigned long window, const std::string& property) {
  return run_program({"xprop", "-id", std::to_string(window), property});
}

void request_window_close(unsigned long window) {
  Display* display = ::XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("no X display");
  // With an empty event mask the X server delivers the message to the client that created the
  // window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = ::XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(::XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  ::XSendEvent(display, window, False, NoEventMask, &event);
  ::XSync(display, False);
  ::XCloseDisplay(display);
}

}  // namespace vor::testing
