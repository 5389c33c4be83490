/*
 * Drives and reads an X server through Xlib and its XTest and RandR extensions. The free functions
 * the tests call each open their own connection, make their requests and close it again, and give
 * false or an empty optional when the display cannot be opened. Those that send input or change
 * the display call XSync before closing, so the server has handled the requests by the time they
 * return. FocusThief keeps its connection open instead, because the server destroys a client's
 * windows when its connection closes.
 */
#include "x_input.h"

#include <unistd.h>

// Xlib's headers define macros such as None and Status: they stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace velmora::shell::testing {
namespace {

std::optional<long> window_pid(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count == 1) {
    // Xlib hands format 32 data back as an array of C long, 8 bytes each on 64-bit Linux, so the
    // value is read as unsigned long and not as a 32-bit integer.
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

}  // namespace

bool press_x_key(const std::string& display, const std::string& keysym) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const KeySym sym = XStringToKeysym(keysym.c_str());
  // Key code 0 stands for both an unknown name and a keysym that no key of this keyboard map
  // carries; nothing is sent then.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  const bool ok = code != 0 && XTestFakeKeyEvent(d, code, True, CurrentTime) &&
                  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool click_x(const std::string& display, int x, int y, int button) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // Screen -1 keeps the pointer on the screen it is on.
  const bool ok = XTestFakeMotionEvent(d, -1, x, y, CurrentTime) &&
                  (button == 0 || (XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime) &&
                                   XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime)));
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool close_x_window(const std::string& display, std::uint64_t window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // Success only means the event was sent, not that the window closed.
  const bool ok = XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &e) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool set_x_monitors(const std::string& display, const std::vector<platform::Rect>& monitors) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  bool ok = res && res->noutput > 0;
  for (std::size_t i = 0; ok && i < monitors.size(); ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    const std::string name = "MONITOR-" + std::to_string(i + 1);
    m->name = XInternAtom(d, name.c_str(), False);
    m->primary = i == 0;
    m->x = monitors[i].x;
    m->y = monitors[i].y;
    m->width = monitors[i].width;
    m->height = monitors[i].height;
    // A width of 1920 gives 1920 * 254 / 960 = 508 mm.
    m->mwidth = monitors[i].width * 254 / 960;  // 96 dots an inch, in millimetres
    m->mheight = monitors[i].height * 254 / 960;
    if (i == 0) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  if (res) XRRFreeScreenResources(res);
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

std::optional<long> focused_window_pid(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  std::optional<long> pid;
  // The focus may rest on a child of the top-level window: the first ancestor that names its
  // process answers.
  while (w != 0 && w != PointerRoot && !(pid = window_pid(d, w))) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    // The walk ends below the root; for the root itself the parent is 0, which ends it too.
    w = parent == root ? 0 : parent;
  }
  XCloseDisplay(d);
  return pid;
}

FocusThief::FocusThief(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  dpy_ = d;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(d, w);
  // XSetInputFocus raises BadMatch on a window that is not viewable, so the map request has to be
  // handled first.
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  window_ = w;
}

FocusThief::~FocusThief() {
  if (!dpy_) return;
  Display* d = static_cast<Display*>(dpy_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

}  // namespace velmora::shell::testing
