/*
 * Finds another process's window by walking the X window tree and changes its hints from outside,
 * over a display connection opened for that one call. The order matters: a window manager must be
 * present, the window must be found, and the manager gets time to take it over before states are
 * requested. All lookups go through read_property, whose result owns the memory Xlib allocated.
 * Windows belong to another program and can disappear at any step, so a failed read counts as no
 * match and protocol errors are swallowed.
 */
#include "platform/x11_window/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace vor::x11_window {
namespace {

// unique_ptr skips the deleter for a null pointer, so a failed XOpenDisplay never reaches
// XCloseDisplay.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default handler ends the process on a protocol error, and a window
// may vanish between listing and reading it.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// count is in items of format bits, not bytes. data stays null when the property doesn't exist.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, decltype(&XFree)> data{nullptr, XFree};
};

// A property of another type than asked for can still report Success, with no items, so callers
// check format and count before they read a value.
Property read_property(Display* display, Window window, Atom name, Atom type) {
  Property property;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 bytes are fetched.
  if (XGetWindowProperty(display, window, name, 0, 1024, False, type, &property.type, &property.format,
                         &property.count, &after, &data) == Success)
    property.data.reset(data);
  return property;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

bool has_window_manager(Display* display) {
  const Property check = read_property(display, DefaultRootWindow(display),
                                       atom(display, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  return check.data && check.format == 32 && check.count == 1;
}

// Xlib hands out format 32 items as C longs, eight bytes each on 64-bit Linux, so the value is
// read as an unsigned long and then narrowed.
std::optional<pid_t> pid_of(Display* display, Window window) {
  const Property pid = read_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
  if (!pid.data || pid.format != 32 || pid.count != 1) return std::nullopt;
  return static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(pid.data.get()));
}

// For format 8 the item count is the byte length, which is passed on so that the string doesn't
// depend on a terminator.
std::optional<std::string> title_of(Display* display, Window window) {
  const Property name =
      read_property(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"));
  if (!name.data || name.format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(name.data.get()), name.count);
}

// Client windows lie below the root, inside the window manager's frames.
std::optional<Window> find_window(Display* display, Window parent, pid_t pid, const std::string& title) {
  // A missing pid or title is nullopt, which never equals a value, so such a window is passed
  // over. The title is fetched only once the pid has matched.
  if (pid_of(display, parent) == pid && title_of(display, parent) == title) return parent;
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A window that vanished in the meantime ends only this branch; the caller's loop goes on with
  // its siblings.
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::unique_ptr<Window, decltype(&XFree)> owned(children, XFree);
  for (unsigned i = 0; i < count; ++i)
    if (auto found = find_window(display, children[i], pid, title)) return found;
  return std::nullopt;
}

// The manager sets WM_STATE once it has taken the window; requests sent
// before that are lost.
bool is_managed(Display* display, Window window) {
  // The property's type is an atom of the same name, hence the same value for both arguments.
  const Atom wm_state = atom(display, "WM_STATE");
  return read_property(display, window, wm_state, wm_state).data != nullptr;
}

void add_states(Display* display, Window window, const std::vector<Atom>& states) {
  const Atom wm_state = atom(display, "_NET_WM_STATE");
  // The manager reads the property of a window not yet mapped; a mapped
  // one's state changes only by request.
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsUnmapped) {
    // Appending keeps states the window already has. Format 32 expects an array of longs, and Atom
    // is an unsigned long, so the vector's storage can be passed as it is.
    XChangeProperty(display, window, wm_state, XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    return;
  }
  for (Atom state : states) {
    // Zeroed first, so data.l[2], the slot for a second state, stays 0 and each message adds
    // exactly one.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = wm_state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
    event.xclient.data.l[1] = static_cast<long>(state);
    event.xclient.data.l[3] = 1;  // from a normal application
    // Sent to the root window with these masks, as that is where the window manager listens for
    // requests about its clients.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
  }
}

void remove_decorations(Display* display, Window window) {
  // flags (decorations given), functions, decorations, input mode, status
  const long motif[5] = {2, 0, 0, 0, 0};
  // The property uses its own name as its type. The 2 in the first field marks only the
  // decorations field as given, and the 0 there asks for none.
  const Atom hints = atom(display, "_MOTIF_WM_HINTS");
  XChangeProperty(display, window, hints, hints, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif),
                  5);
}

void set_size_hints(Display* display, Window window, const Hints& hints) {
  XSizeHints size{};
  long supplied = 0;
  // XSetWMNormalHints replaces the whole property, so the present hints are read first and only
  // the size limits changed. Without any, size stays zeroed and just the new flags are set.
  XGetWMNormalHints(display, window, &size, &supplied);
  if (hints.fixed_size) {
    size.flags |= PMinSize | PMaxSize;
    // Equal limits leave no room to resize: 300 by 200 becomes both minimum and maximum. A fixed
    // size wins over minimum_size when both are given.
    size.min_width = size.max_width = hints.fixed_size->width;
    size.min_height = size.max_height = hints.fixed_size->height;
  } else if (hints.minimum_size) {
    size.flags |= PMinSize;
    size.min_width = hints.minimum_size->width;
    size.min_height = hints.minimum_size->height;
  }
  XSetWMNormalHints(display, window, &size);
}

}  // namespace

Result<void> apply_hints(pid_t pid, const std::string& title, const Hints& hints, std::chrono::milliseconds wait) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("no X display", std::getenv("WAYLAND_DISPLAY") ? "Wayland session" : "DISPLAY unset");
  // The handler applies to the whole process, not to this connection, and stays installed after
  // the call.
  XSetErrorHandler(ignore_x_errors);
  DisplayPtr display(XOpenDisplay(name));
  if (!display) return fail("no X display", std::string("cannot open ") + name);
  if (!has_window_manager(display.get())) return fail("no window manager");

  // One deadline covers both waits: a window found after 2 of 3 seconds leaves 1 second for the
  // manager to take it. The search runs at least once, even with a wait of zero.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<Window> window;
  while (!(window = find_window(display.get(), DefaultRootWindow(display.get()), pid, title)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!window) return fail("window not found", title);
  // Running out of time here is no failure; the hints are then set regardless.
  while (!is_managed(display.get(), *window) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<Atom> states;
  if (hints.above) states.push_back(atom(display.get(), "_NET_WM_STATE_ABOVE"));
  if (hints.skip_taskbar) states.push_back(atom(display.get(), "_NET_WM_STATE_SKIP_TASKBAR"));
  if (!states.empty()) add_states(display.get(), *window, states);
  if (hints.no_decorations) remove_decorations(display.get(), *window);
  if (hints.fixed_size || hints.minimum_size) set_size_hints(display.get(), *window, hints);
  // Flushes the queued requests and waits until the server has processed them. As errors are
  // ignored, success means the hints were sent, not that the manager honoured them.
  XSync(display.get(), False);
  return {};
}

}  // namespace vor::x11_window
