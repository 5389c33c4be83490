#pragma once
// What the X server shows of a process's windows, for tests that look at real windows under Xvfb:
// the rectangle of its main window (the biggest visible one, as the program's own screens unit
// picks it), where that window stands among the root's children (bottom to top; without a window
// manager that is the stacking order) and whether the input focus is on it or inside it.
#include <sys/types.h>

#include <optional>

#include "platform/desktop.h"
#include "platform/monitors.h"

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xlib.h>

namespace velmora::testing {

struct OnScreen {
  std::optional<platform::Rect> rect;
  int stacked = -1;
  bool focused = false;
};

inline OnScreen on_screen(pid_t pid) {
  OnScreen out;
  const auto desktop = platform::open_desktop();
  const auto windows = desktop->windows();
  const auto handle = platform::pick_window_for_pid(windows, pid);
  if (!handle) return out;
  for (const auto& w : windows) {
    if (w.handle == *handle) out.rect = w.rect;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  const Window root_window = DefaultRootWindow(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, root_window, &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == *handle) out.stacked = static_cast<int>(i);
  }
  if (children) XFree(children);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  while (focus != 0 && focus != PointerRoot && focus != root_window) {
    if (focus == *handle) {
      out.focused = true;
      break;
    }
    Window* inner = nullptr;
    if (!XQueryTree(display, focus, &root, &parent, &inner, &count)) break;
    if (inner) XFree(inner);
    focus = parent;
  }
  XCloseDisplay(display);
  return out;
}

// The rectangle of the process's main window, none while it has none.
inline std::optional<platform::Rect> window_rect(pid_t pid) { return on_screen(pid).rect; }

}  // namespace velmora::testing
