#pragma once
// What the X server shows of processes' windows, for tests that look at real windows under Xvfb
// (with no window manager): the rectangle of a process's main window (the biggest visible one,
// as the program's own screens unit picks it), where that window stands among the root's
// children (bottom to top; without a window manager that is the stacking order), whether the
// input focus is on it or inside it, and what stands above it.
//
// Each answer is one look at the display, taken with the server grabbed: nothing moves while
// the stacking is read. Positions from two looks do not compare: a window restacked between them (the
// program's stacking guard moves each new window from the top to below the show) shifts every
// position above it, so a window below the show could read as above it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/monitors.h"

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::testing {

struct OnScreen {
  std::optional<platform::Rect> rect;
  int stacked = -1;
  bool focused = false;
  // The process of the lowest window stacked above this one that covers part of a screen (a
  // viewable, managed top-level window of at least 100 x 100 of another process): -1 when that
  // window names no process, 0 when no such window stands above.
  std::int64_t covered_by = 0;
};

// A 32-bit property of `w` as longs (Xlib's form of format 32); empty when absent.
inline std::vector<long> x_property(Display* display, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 64, False, type, &actual, &format, &items,
                         &left, &data) == Success &&
      data && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

// The main windows of `pids`, in their order, all from one look at the display. The server is
// grabbed only while the stacking, the map states and the focus are read: the program's
// stacking guard waits meanwhile, and a longer grab would slow its answers down. What does not
// change with them (the processes, the positions) is read after.
inline std::vector<OnScreen> on_screen(const std::vector<pid_t>& pids) {
  std::vector<OnScreen> out(pids.size());
  // Xlib set up as the program sets it up: for threads, and a failed request (a window that
  // went away after the look) is an error of that request, not the end of the process.
  if (!platform::display_accepts()) return out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  const Window root_window = DefaultRootWindow(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XGrabServer(display);
  XQueryTree(display, root_window, &root, &parent, &children, &count);
  std::vector<XWindowAttributes> attributes(count);
  std::vector<bool> read(count, false);
  for (unsigned i = 0; i < count; ++i) read[i] = XGetWindowAttributes(display, children[i], &attributes[i]) != 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // The focus window and the windows it lies in, up to the root's child that holds it.
  std::vector<Window> focus_line;
  for (Window f = focus; f != 0 && f != PointerRoot && f != root_window;) {
    focus_line.push_back(f);
    Window* inner = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, f, &root, &parent, &inner, &n)) break;
    if (inner) XFree(inner);
    f = parent;
  }
  XUngrabServer(display);
  XFlush(display);

  std::vector<platform::WindowInfo> windows(count);
  std::vector<bool> covers(count, false);
  const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  for (unsigned i = 0; i < count; ++i) {
    platform::WindowInfo& w = windows[i];
    w.handle = children[i];
    if (!read[i]) continue;
    const XWindowAttributes& a = attributes[i];
    const std::vector<long> pid = x_property(display, children[i], "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) w.pid = static_cast<std::int64_t>(static_cast<unsigned long>(pid[0]));
    w.visible = a.map_state == IsViewable;
    if (!w.visible) {
      // A minimised window is unmapped but still one of the desktop's windows.
      const std::vector<long> wm_state =
          x_property(display, children[i], "WM_STATE", XInternAtom(display, "WM_STATE", False));
      w.visible = !wm_state.empty() && wm_state[0] == IconicState;
      for (const long state : x_property(display, children[i], "_NET_WM_STATE", XA_ATOM)) {
        w.visible = w.visible || static_cast<Atom>(state) == hidden;
      }
    }
    int x = a.x, y = a.y;
    Window child = 0;
    if (w.visible) XTranslateCoordinates(display, children[i], root_window, 0, 0, &x, &y, &child);
    w.rect = {x, y, a.width, a.height};
    covers[i] = a.map_state == IsViewable && a.width >= 100 && a.height >= 100 && !a.override_redirect;
  }
  for (std::size_t p = 0; p < pids.size(); ++p) {
    const auto handle = platform::pick_window_for_pid(windows, pids[p]);
    if (!handle) continue;
    OnScreen& o = out[p];
    for (unsigned i = 0; i < count; ++i) {
      if (windows[i].handle != *handle) continue;
      o.rect = windows[i].rect;
      o.stacked = static_cast<int>(i);
    }
    for (unsigned i = static_cast<unsigned>(o.stacked) + 1; i < count && o.covered_by == 0; ++i) {
      if (covers[i] && windows[i].pid != pids[p]) o.covered_by = windows[i].pid.value_or(-1);
    }
    for (const Window f : focus_line) o.focused = o.focused || f == *handle;
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return out;
}

inline OnScreen on_screen(pid_t pid) { return on_screen(std::vector<pid_t>{pid}).front(); }

// The rectangle of the process's main window, none while it has none.
inline std::optional<platform::Rect> window_rect(pid_t pid) { return on_screen(pid).rect; }

// The top-level windows of process `pid` that are shown and not its main window (a dialog, a
// picker of its browser's own), each "WxH+X+Y \"title\"", from one look at the display.
inline std::vector<std::string> other_windows_of(pid_t pid) {
  std::vector<std::string> out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  const auto main = platform::window_for_pid(pid);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    if (a.width < 50 || a.height < 50 || (main && children[i] == *main)) continue;
    const std::vector<long> owner = x_property(display, children[i], "_NET_WM_PID", XA_CARDINAL);
    if (owner.empty() || owner[0] != pid) continue;
    char* name = nullptr;
    XFetchName(display, children[i], &name);
    out.push_back(std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) + "+" +
                  std::to_string(a.y) + " \"" + (name ? name : "") + "\"");
    if (name) XFree(name);
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return out;
}

}  // namespace velmora::testing
