// gtest first: Xlib's macros (None, Success) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/x11_window/x11_window.h"

namespace vor::x11_window {
namespace {

using namespace std::chrono_literals;

// A top-level window of this process, as the browser makes one.
class TestWindow {
 public:
  // A null name makes Xlib take the display from DISPLAY. The window keeps this connection of its
  // own, separate from whatever apply_hints uses.
  explicit TestWindow(const std::string& title) : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0);
    // Xlib reads 32-bit property data as an array of long, which has 64 bits on 64-bit Linux.
    // Passing the address of a pid_t would make it read past the variable.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    // The length is in bytes, not characters: "Team · Vorlith" has 14 characters but 15 bytes in
    // UTF-8.
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XMapWindow(display_, window_);
    // Requests are buffered, so without this the window might not exist on the server yet when
    // apply_hints looks for it by process and title.
    XSync(display_, False);
  }
  ~TestWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  std::string xprop(const char* property) const {
    const std::string command = "xprop -id " + std::to_string(window_) + " " + property;
    // The deleter is pclose, which also waits for the xprop process, so every return path leaves
    // no child behind.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    // A line longer than 511 characters arrives in several pieces, which the loop joins again.
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

Hints above() {
  Hints hints;
  hints.above = true;
  return hints;
}

// The manager applies a request a moment after it was sent.
std::string settled_xprop(const TestWindow& window, const char* property, const std::string& expected) {
  std::string value;
  // Up to 50 tries with 100 ms between them, so at least five seconds before giving up. The last
  // value is returned either way, for the caller's assertion to print.
  for (int i = 0; i < 50; ++i) {
    value = window.xprop(property);
    if (value.find(expected) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return value;
}

TEST(X11Window_openbox, IncomingWindowHintsReadBack) {
  TestWindow window("Incoming call");
  Hints hints = above();
  hints.skip_taskbar = true;
  // Read back below as 0x2, 0x0, 0x0: the flag says that the decorations field, the third number,
  // is set, and its zero asks for none.
  hints.no_decorations = true;
  hints.fixed_size = Size{380, 150};
  auto applied = apply_hints(getpid(), "Incoming call", hints);
  ASSERT_TRUE(applied) << applied.error().to_string();

  // The separator appears only once two states are listed, as in "_NET_WM_STATE_ABOVE,
  // _NET_WM_STATE_SKIP_TASKBAR". Waiting for one name could return before the other was set.
  const std::string state = settled_xprop(window, "_NET_WM_STATE", ", ");  // both, in the manager's order
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  // The decorations request itself: openbox sets the frame extents only
  // now and then for a window it re-frames, so they can't be waited for.
  EXPECT_EQ(window.xprop("_MOTIF_WM_HINTS"), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0\n");
  // A fixed size shows up as equal minimum and maximum sizes.
  const std::string size = window.xprop("WM_NORMAL_HINTS");
  EXPECT_NE(size.find("program specified minimum size: 380 by 150"), std::string::npos) << size;
  EXPECT_NE(size.find("program specified maximum size: 380 by 150"), std::string::npos) << size;
}

TEST(X11Window_openbox, MinimumSizeOnly) {
  TestWindow window("Team · Vorlith");
  Hints hints;
  hints.minimum_size = Size{480, 360};
  auto applied = apply_hints(getpid(), "Team · Vorlith", hints);
  ASSERT_TRUE(applied) << applied.error().to_string();
  const std::string size = window.xprop("WM_NORMAL_HINTS");
  EXPECT_NE(size.find("program specified minimum size: 480 by 360"), std::string::npos) << size;
  // A maximum here would stop the user from enlarging the window.
  EXPECT_EQ(size.find("maximum size"), std::string::npos) << size;
}

TEST(X11Window_openbox, AnotherTitleOrProcessIsNotFound) {
  TestWindow window("Incoming call");
  // The window with this title never appears, so the short limit of 300 ms keeps the test from
  // waiting longer.
  auto other_title = apply_hints(getpid(), "Vorlith", above(), 300ms);
  ASSERT_FALSE(other_title);
  EXPECT_EQ(other_title.error().to_string(), "window not found: Vorlith");
  // Here the title matches and only the process id is off by one, so a match on the title alone
  // would be caught.
  EXPECT_FALSE(apply_hints(getpid() + 1, "Incoming call", above(), 300ms));
}

// Needs a display without a window manager, while the tests above need one with a manager, so the
// two groups can't share a display.
TEST(X11Window_bare, NoWindowManagerAndNoDisplayAreRefused) {
  TestWindow window("Incoming call");
  auto unmanaged = apply_hints(getpid(), "Incoming call", above());
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().to_string(), "no window manager");

  // Copied into a string because the pointer from getenv may not outlive the unsetenv that
  // follows.
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto wayland = apply_hints(getpid(), "Incoming call", above());
  // The environment is restored before the assertions, since a failing ASSERT_FALSE returns at
  // once and would leave later tests in this process without a display.
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_FALSE(wayland);
  EXPECT_EQ(wayland.error().to_string(), "no X display: Wayland session");
}

}  // namespace
}  // namespace vor::x11_window
