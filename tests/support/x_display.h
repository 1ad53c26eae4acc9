// A private X server for window tests: Xvfb on a display number it picks
// itself, optionally with openbox as the window manager. DISPLAY points at
// it while the object lives; both processes end with it.
//
//   vor::testing::XDisplay display({.window_manager = true});  // throws when it can't start
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vor::testing {

class XDisplay {
 public:
  struct Options {
    bool window_manager = false;
  };
  explicit XDisplay(Options options);
  XDisplay() : XDisplay(Options{}) {}
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":12"

 private:
  pid_t server_ = -1;
  pid_t window_manager_ = -1;
  std::string name_;
  std::string previous_;
};

// Pixels read off the screen, 0xRRGGBB each, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// A rectangle of the screen of $DISPLAY (throws when it can't be read).
Picture capture_screen(int left, int top, int width, int height);

// The top-level client window titled exactly `title`, as the window manager
// lists it, waiting up to 10 s for it (throws when none appears).
unsigned long find_client_window(const std::string& title);
// Raises and focuses a window through the window manager, retrying for up
// to 10 s: a window just mapped on a busy machine may not be managed yet,
// and xdotool then fails at once (throws when it never succeeds).
void activate_window(const std::string& window);
// A property as xprop prints it, e.g. "_NET_WM_STATE(ATOM) = ..." .
std::string window_property(unsigned long window, const std::string& property);
// Asks the window to close as a window manager's close button does
// (WM_DELETE_WINDOW), so its page may refuse.
void request_window_close(unsigned long window);

// Runs a program with arguments and gives its stdout (tests only; throws
// when it cannot run or exits non-zero).
std::string run_program(const std::vector<std::string>& argv);

}  // namespace vor::testing
