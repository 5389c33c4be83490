// The desktop over X11: RandR for the screens, the EWMH properties (_NET_CLIENT_LIST,
// _NET_WM_PID, _NET_ACTIVE_WINDOW) and ICCCM's WM_STATE for the windows. Positions are root
// window coordinates, which are what a window placement on X takes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "platform/child_process.h"
#include "platform/desktop.h"
#include "platform/monitors.h"

// Xlib's headers define macros such as None, Status and Bool: they come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xlib-xcb.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace velmora::platform {
namespace {

// A window may vanish between being listed and being read. Xlib's default handler ends the
// process on any protocol error; this one lets the request fail, and each reader treats a
// failed read as "no such property".
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A display that goes away in the middle of a question ends that question, not the program
// (Xlib's own handler exits): `lost` (when given) is set, and from then on the connection is
// asked nothing but its close. Each caller that keeps asking checks `lost` before every request,
// so that a question the loss cut short ends there instead of sending the rest of its requests
// into a dead connection.
void survive_display_loss(Display* dpy, bool* lost = nullptr) {
  XSetIOErrorExitHandler(
      dpy,
      [](Display*, void* flag) {
        if (flag) *static_cast<bool*>(flag) = true;
      },
      lost);
}

// The connection being opened on this thread: where its opening resumes when its display
// goes away, and the Display that met the loss.
struct Opening {
  std::jmp_buf resume;
  Display* lost = nullptr;
};
thread_local Opening* opening = nullptr;

// Xlib calls this first on a lost connection, then the connection's exit handler.
int on_connection_lost(Display* dpy) {
  if (opening) {
    opening->lost = dpy;
    std::longjmp(opening->resume, 1);
  }
  return 0;
}

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
    // Xlib's own handler of a lost connection ends the program; survive_display_loss keeps
    // each connection of ours from doing so after it, and open_display while it opens.
    XSetIOErrorHandler(on_connection_lost);
    // A write into a connection whose server has gone fails with EPIPE, not the program.
    ignore_sigpipe();
  });
}

// XOpenDisplay talks to the server after the handshake (the default graphics context, the
// resource database, the keyboard extension) before it hands the Display out, and a loss in
// there reaches the Display's exit handler while that is still Xlib's, which exits. The
// opening thread leaves by a jump instead, Xlib's own way out (its handler of a lost
// connection is not meant to return). The half-made Display cannot be closed (closing sends
// requests through parts it may not have yet): only its socket is, the structure is left.
Display* open_display(const char* name) {
  prepare_xlib();
  Opening here;
  Display* volatile dpy = nullptr;
  if (setjmp(here.resume) == 0) {
    opening = &here;
    dpy = XOpenDisplay(name);
  } else {
    xcb_disconnect(XGetXCBConnection(here.lost));
  }
  opening = nullptr;
  return dpy;
}

// A watcher's thread: hands each event of `dpy` to `handle` until a byte comes on `wake` (its
// owner's stop) or the display goes away. A lost connection is closed here, on the thread that
// holds its lock, and `dpy` becomes null.
//
// XPending sends what the handler asked for and reads all the socket holds; when it finds
// nothing the poll starts at once. Nothing may touch the connection in between: Xlib reads the
// socket inside other calls too (XFlush among them), and an event read in there would wait in
// Xlib's queue, unseen by the poll, until some later event woke it.
template <typename Handle>
void serve_x_events(Display*& dpy, const bool& lost, int wake, Handle&& handle) {
  for (;;) {
    while (!lost && XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      handle(e);
    }
    if (lost) {
      XCloseDisplay(dpy);
      dpy = nullptr;
      return;
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

class EmptyDesktop final : public Desktop {
 public:
  std::vector<ScreenInfo> screens() override { return {}; }
  std::vector<WindowInfo> windows() override { return {}; }
  bool raise(std::uint64_t) override { return false; }
  bool minimize(std::uint64_t) override { return false; }
  bool restore(std::uint64_t) override { return false; }
  bool place(std::uint64_t, const Rect&) override { return false; }
};

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) { survive_display_loss(dpy_, &lost_); }
  ~X11Desktop() override {
    if (randr_) XCloseDisplay(randr_);
    XCloseDisplay(dpy_);
  }
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // The screens through XCB's RandR, not libXrandr: a display that goes away in the middle of
  // libXrandr's questions makes libXext read through a null pointer (it expects Xlib to have
  // ended the program), while XCB only answers every later question with nothing. On a
  // connection of their own that only XCB uses: Xlib hands its socket to XCB for such questions
  // and, once the display is gone, cannot take it back, and its next request on that connection
  // writes through a null pointer. The connection is opened by Xlib all the same, which opens
  // one connection at a time (its opening reads the authority file through a shared buffer).
  std::vector<ScreenInfo> screens() override {
    if (!randr_) {
      randr_ = open_display(DisplayString(dpy_));
      if (!randr_) return {};
      survive_display_loss(randr_);
    }
    xcb_connection_t* c = XGetXCBConnection(randr_);
    if (xcb_connection_has_error(c)) return {};
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) return {};
    const auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Without RandR 1.3 the server cannot name its outputs: no screen is reported rather
    // than one with a made-up name.
    if (!version) return {};
    const std::uint32_t major = version->major_version, minor = version->minor_version;
    if (major == 1 && minor < 3) return {};
    std::vector<ScreenInfo> out = major > 1 || minor >= 5 ? monitors(c) : std::vector<ScreenInfo>{};
    if (out.empty()) out = outputs(c);  // before RandR 1.5, or a server that lists no monitor
    // A server where nobody has named a primary output (Xvfb, a bare Xorg) still has the one
    // at the root's origin as its main screen, as the primary is on other desktops.
    if (std::none_of(out.begin(), out.end(), [](const ScreenInfo& s) { return s.primary; })) {
      for (ScreenInfo& s : out) {
        if (s.rect.x == 0 && s.rect.y == 0) {
          s.primary = true;
          break;
        }
      }
    }
    return out;
  }

  std::vector<WindowInfo> windows() override {
    std::vector<WindowInfo> out;
    for (const Window w : top_level()) {
      XWindowAttributes attrs;
      if (lost_ || !XGetWindowAttributes(dpy_, w, &attrs)) continue;
      WindowInfo info;
      info.handle = w;
      const std::vector<long> pid = property(w, "_NET_WM_PID", XA_CARDINAL);
      if (!pid.empty()) info.pid = static_cast<std::int64_t>(static_cast<unsigned long>(pid[0]));
      // A minimised window is unmapped but still one of the desktop's windows.
      info.visible = attrs.map_state == IsViewable || iconic(w);
      info.rect = root_rect(w, attrs);
      out.push_back(info);
    }
    // A list cut short by the display's loss is no list.
    if (lost_) return {};
    return out;
  }

  bool raise(std::uint64_t handle) override {
    const Window w = static_cast<Window>(handle);
    // Ask the window manager the way a pager does (source 2), which it honours over
    // focus-stealing rules, then map, raise and focus it directly for desktops without one.
    send_to_root(w, atom("_NET_ACTIVE_WINDOW"), 2, CurrentTime);
    if (lost_) return false;
    XMapRaised(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    Window focus = 0;
    int revert = 0;
    if (lost_) return false;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == w) return true;
    const std::vector<long> active = property(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active.empty() && static_cast<Window>(active[0]) == w;
  }

  bool set_owner(std::uint64_t handle, std::uint64_t owner) override {
    const Window w = static_cast<Window>(handle);
    if (lost_) return false;
    XSetTransientForHint(dpy_, w, static_cast<Window>(owner));
    XSync(dpy_, False);
    Window now = 0;
    return !lost_ && XGetTransientForHint(dpy_, w, &now) && now == static_cast<Window>(owner);
  }

  bool minimize(std::uint64_t handle) override {
    const Window w = static_cast<Window>(handle);
    if (lost_) return false;
    XSelectInput(dpy_, w, PropertyChangeMask);
    XIconifyWindow(dpy_, w, DefaultScreen(dpy_));
    await_window_manager(w);
    return iconic(w);
  }

  bool place(std::uint64_t handle, const Rect& rect) override {
    const Window w = static_cast<Window>(handle);
    if (lost_) return false;
    XMoveResizeWindow(dpy_, w, rect.x, rect.y, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
    XSync(dpy_, False);
    const std::optional<Rect> now = geometry(w);
    return now && *now == rect;
  }

  bool restore(std::uint64_t handle) override {
    const Window w = static_cast<Window>(handle);
    if (lost_) return false;
    XSelectInput(dpy_, w, PropertyChangeMask);
    XMapRaised(dpy_, w);  // a client maps an iconic window to bring it back to the normal state
    await_window_manager(w);
    return !lost_ && !iconic(w);
  }

 private:
  Atom atom(const char* name) { return lost_ ? 0 : XInternAtom(dpy_, name, False); }

  // An XCB reply, freed with the C library's free as XCB asks.
  template <typename T>
  struct FreeReply {
    void operator()(T* p) const { std::free(p); }
  };
  template <typename T>
  static std::unique_ptr<T, FreeReply<T>> reply(T* p) {
    return std::unique_ptr<T, FreeReply<T>>(p);
  }

  // RandR 1.5's monitors: the screens the desktop shows, one per driven output unless monitors
  // were defined across outputs or within one (a video wall, a virtual display's split). An
  // output's own monitor carries the output's name.
  std::vector<ScreenInfo> monitors(xcb_connection_t* c) {
    const auto list = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 1), nullptr));
    if (!list) throw OsError(std::string("RandR monitor enumeration failed on X display ") + DisplayString(dpy_));
    std::vector<ScreenInfo> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& m = *it.data;
      const auto name = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m.name), nullptr));
      if (!name) continue;
      out.push_back({std::string(xcb_get_atom_name_name(name.get()),
                                 static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))),
                     {m.x, m.y, m.width, m.height},
                     m.primary != 0});
    }
    return out;
  }

  // Before RandR 1.5: the outputs that show a picture (connected and driven by a CRTC).
  std::vector<ScreenInfo> outputs(xcb_connection_t* c) {
    const auto res = reply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root_), nullptr));
    if (!res) throw OsError(std::string("RandR screen enumeration failed on X display ") + DisplayString(dpy_));
    const auto primary = reply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root_), nullptr));
    const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    const xcb_timestamp_t when = res->config_timestamp;
    std::vector<ScreenInfo> out;
    for (int i = 0; i < count; ++i) {
      const auto output = reply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, ids[i], when), nullptr));
      if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc == XCB_NONE) continue;
      const auto crtc = reply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, output->crtc, when), nullptr));
      if (!crtc) continue;
      out.push_back({std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                                 static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get()))),
                     {crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)},
                     primary && ids[i] == primary->output});
    }
    return out;
  }

  // The window's rectangle in root coordinates.
  Rect root_rect(Window w, const XWindowAttributes& attrs) {
    int x = attrs.x, y = attrs.y;
    Window child = 0;
    if (!lost_) XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
    return {x, y, attrs.width, attrs.height};
  }
  std::optional<Rect> geometry(Window w) {
    XWindowAttributes attrs;
    if (lost_ || !XGetWindowAttributes(dpy_, w, &attrs)) return std::nullopt;
    return root_rect(w, attrs);
  }

  // A 32-bit property as longs (Xlib's representation of format 32); empty when absent.
  std::vector<long> property(Window w, const char* name, Atom type) {
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    const Atom property = atom(name);
    if (lost_) return out;
    if (XGetWindowProperty(dpy_, w, property, 0, 1 << 16, False, type, &actual_type, &actual_format, &count,
                           &after, &data) == Success &&
        data && actual_format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  // The managed client windows when a window manager keeps the list, else the root's children.
  std::vector<Window> top_level() {
    std::vector<Window> out;
    for (const long w : property(root_, "_NET_CLIENT_LIST", XA_WINDOW)) out.push_back(static_cast<Window>(w));
    if (!out.empty()) return out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!lost_ && XQueryTree(dpy_, root_, &root, &parent, &children, &count)) out.assign(children, children + count);
    if (children) XFree(children);
    return out;
  }

  bool iconic(Window w) {
    const std::vector<long> wm_state = property(w, "WM_STATE", atom("WM_STATE"));
    if (!wm_state.empty() && wm_state[0] == IconicState) return true;
    const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
    for (const long a : property(w, "_NET_WM_STATE", XA_ATOM)) {
      if (static_cast<Atom>(a) == hidden) return true;
    }
    return false;
  }

  void send_to_root(Window w, Atom type, long l0, long l1) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    if (!lost_) XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // Minimising and restoring are carried out by the window manager, after the request. When
  // one runs (it owns the ICCCM WM_Sn selection), wait for its first change of the window's
  // properties, at most 500 ms; without one nothing would change, so there is no wait.
  void await_window_manager(Window w) {
    if (lost_) return;
    XSync(dpy_, False);
    const std::string selection = "WM_S" + std::to_string(DefaultScreen(dpy_));
    const Atom owned = atom(selection.c_str());
    if (lost_ || XGetSelectionOwner(dpy_, owned) == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      XEvent e;
      while (!lost_ && XCheckTypedWindowEvent(dpy_, w, PropertyNotify, &e)) {
        if (e.xproperty.atom == atom("WM_STATE") || e.xproperty.atom == atom("_NET_WM_STATE")) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (lost_) return;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
      if (lost_) return;
      XEventsQueued(dpy_, QueuedAfterReading);
    }
  }

  Display* dpy_;
  Window root_;
  bool lost_ = false;  // the display went away (see survive_display_loss)
  Display* randr_ = nullptr;  // the screens' own connection, opened at their first question
};

}  // namespace

std::unique_ptr<Desktop> empty_desktop() { return std::make_unique<EmptyDesktop>(); }

std::optional<SessionDisplay> session_display() {
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return SessionDisplay{variable, value};
  }
  return std::nullopt;
}

bool display_accepts() {
  const auto display = session_display();
  if (!display) return false;
  if (display->variable == "DISPLAY") {
    Display* dpy = open_display(display->name.c_str());
    if (!dpy) return false;
    survive_display_loss(dpy);
    XCloseDisplay(dpy);
    return true;
  }
  // A compositor's socket: an absolute path, or a name in the session's runtime folder.
  std::string path = display->name;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

std::unique_ptr<Desktop> open_desktop() {
  if (Display* dpy = open_display(nullptr)) return std::make_unique<X11Desktop>(dpy);
  return empty_desktop();
}

}  // namespace velmora::platform

namespace velmora::platform {

struct StackBelow::State {
  std::int64_t front = 0;
  Display* dpy = nullptr;
  // The display went away: Xlib is not called on it again but to close it, and that only on the
  // thread that met the loss. Xlib's handling of a lost connection leaves the connection locked
  // for the thread it happened on, so a close from any other thread would wait for ever.
  bool lost = false;
  bool active = false;  // the requests are ours and the thread runs
  int wake[2] = {-1, -1};
  std::thread thread;

  std::optional<std::int64_t> pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::int64_t> pid;
    if (lost) return pid;
    const Atom property = XInternAtom(dpy, "_NET_WM_PID", False);
    if (lost) return pid;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
      pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  // The front's main window now, when `w` is not one of the front's own.
  std::optional<Window> keep_below(Window w) {
    if (pid_of(w) == front) return std::nullopt;
    const auto handle = window_for_pid(front);
    if (!handle || static_cast<Window>(*handle) == w) return std::nullopt;
    return static_cast<Window>(*handle);
  }

  // Gives the focus back to the front's window when another window took it (a browser focuses
  // its new window as soon as it shows; that cannot be refused, only undone at once).
  void keep_focus(Window front_window) {
    Window focus = 0;
    int revert = 0;
    if (lost) return;
    XGetInputFocus(dpy, &focus, &revert);
    if (lost || focus == front_window || focus == PointerRoot || focus == 0) return;
    Window root = 0, parent = focus, *children = nullptr;
    unsigned count = 0;
    // Inside the front's own window (a child of it holds the focus): nothing to undo.
    for (Window w = focus; w != 0 && w != DefaultRootWindow(dpy); w = parent) {
      if (w == front_window) return;
      if (lost || !XQueryTree(dpy, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
    }
    if (!lost) XSetInputFocus(dpy, front_window, RevertToParent, CurrentTime);
  }

  void handle(const XEvent& e) {
    if (e.type == FocusOut) {
      if (e.xfocus.detail != NotifyInferior) keep_focus(e.xfocus.window);
    } else if (e.type == MapRequest) {
      const Window w = e.xmaprequest.window;
      if (const auto front_window = keep_below(w)) {
        XWindowChanges below{};
        below.sibling = *front_window;
        below.stack_mode = Below;
        if (!lost) XConfigureWindow(dpy, w, CWSibling | CWStackMode, &below);
      }
      if (!lost) XMapWindow(dpy, w);
    } else if (e.type == ConfigureRequest) {
      const XConfigureRequestEvent& r = e.xconfigurerequest;
      XWindowChanges changes{};
      changes.x = r.x;
      changes.y = r.y;
      changes.width = r.width;
      changes.height = r.height;
      changes.border_width = r.border_width;
      changes.sibling = r.above;
      changes.stack_mode = r.detail;
      unsigned long mask = r.value_mask;
      if ((mask & CWStackMode) && r.detail == Above && !(mask & CWSibling)) {
        if (const auto front_window = keep_below(r.window)) {
          changes.sibling = *front_window;
          changes.stack_mode = Below;
          mask |= CWSibling;
        }
      }
      if (!lost) XConfigureWindow(dpy, r.window, static_cast<unsigned>(mask), &changes);
    } else if (e.type == CirculateRequest) {
      const XCirculateRequestEvent& r = e.xcirculaterequest;
      if (r.place == PlaceOnBottom) {
        if (!lost) XLowerWindow(dpy, r.window);
      } else if (!keep_below(r.window) && !lost) {
        XRaiseWindow(dpy, r.window);
      }
    }
  }

  void run() {
    serve_x_events(dpy, lost, wake[0], [this](const XEvent& e) { handle(e); });
  }
};

StackBelow::StackBelow(std::int64_t front) : state_(std::make_unique<State>()) {
  const auto display = session_display();
  if (!display || display->variable != "DISPLAY") return;
  Display* dpy = open_display(display->name.c_str());
  if (!dpy) return;
  State* s = state_.get();
  s->front = front;
  s->dpy = dpy;
  // A display that goes away while this waits ends the wait, not the program.
  survive_display_loss(dpy, &s->lost);
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureRedirectMask);
  XSync(dpy, False);
  XWindowAttributes attrs{};
  // Another client (a window manager) holds the requests already: the select failed.
  const bool taken =
      !s->lost && XGetWindowAttributes(dpy, root, &attrs) && (attrs.your_event_mask & SubstructureRedirectMask);
  if (!taken || s->lost || ::pipe2(s->wake, O_CLOEXEC) != 0) {
    XCloseDisplay(dpy);
    s->dpy = nullptr;
    return;
  }
  // Buffered: the thread's first flush sends it, so a loss it meets is the thread's own.
  if (const auto handle = window_for_pid(front)) XSelectInput(dpy, static_cast<Window>(*handle), FocusChangeMask);
  s->active = true;
  s->thread = std::thread([s] { s->run(); });
}

StackBelow::~StackBelow() {
  State* s = state_.get();
  if (!s->active) return;
  const char stop = 1;
  [[maybe_unused]] const ssize_t n = ::write(s->wake[1], &stop, 1);
  s->thread.join();
  // The thread is gone, and with it any use of the connection but this one. Requests the server
  // handed over before the hand-back still wait here: carry them out (a map request left alone
  // would keep its window unmapped for good).
  if (s->dpy) {
    if (!s->lost) {
      XSelectInput(s->dpy, DefaultRootWindow(s->dpy), NoEventMask);
      XSync(s->dpy, False);
    }
    while (!s->lost && XPending(s->dpy) > 0) {
      XEvent e;
      XNextEvent(s->dpy, &e);
      s->handle(e);
    }
    XCloseDisplay(s->dpy);
  }
  ::close(s->wake[0]);
  ::close(s->wake[1]);
}

bool StackBelow::active() const { return state_->active; }

}  // namespace velmora::platform

namespace velmora::platform {

struct KeepInFront::State {
  std::int64_t front = 0;
  Display* dpy = nullptr;
  bool lost = false;    // as StackBelow's: the connection is only closed from then on, here
  bool active = false;  // the thread runs
  int wake[2] = {-1, -1};
  std::thread thread;
  Window show = 0;      // the front's main window (its client window), once it is known
  Window show_top = 0;  // the root's child that holds it: a window manager's frame, or itself

  std::optional<std::int64_t> pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::int64_t> pid;
    if (lost) return pid;
    const Atom property = XInternAtom(dpy, "_NET_WM_PID", False);
    if (!lost && XGetWindowProperty(dpy, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                    &data) == Success &&
        data && format == 32 && count == 1) {
      pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  bool has_property(Window w, const char* name) {
    if (lost) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data) == Success &&
                     type != None;
    if (data) XFree(data);
    return has;
  }

  // The root's child that holds `w` (w itself for a top-level window), or 0.
  Window top_level(Window w) {
    const Window root_window = DefaultRootWindow(dpy);
    for (Window at = w; at != 0 && at != root_window && !lost;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy, at, &root, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root_window) return at;
      at = parent;
    }
    return 0;
  }

  // The client window a root child `top` shows: `top` itself without a window manager (it names
  // its process), else the window inside the manager's frame that the manager marked as its
  // client (ICCCM's WM_STATE) or that names a process; `top` when none does.
  Window client_of(Window top) {
    if (lost || pid_of(top) || has_property(top, "WM_STATE")) return top;
    std::vector<Window> level{top};
    for (int depth = 0; depth < 4 && !level.empty() && !lost; ++depth) {
      std::vector<Window> next;
      for (const Window at : level) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (lost || !XQueryTree(dpy, at, &root, &parent, &children, &count)) continue;
        next.insert(next.end(), children, children + count);
        if (children) XFree(children);
      }
      for (const Window w : next) {
        if (has_property(w, "WM_STATE") || pid_of(w)) return w;
      }
      level = std::move(next);
    }
    return top;
  }

  // Looks the front's main window up again (it is the biggest of its process's windows), and
  // follows its focus.
  void find_show() {
    const auto handle = window_for_pid(front);
    const Window found = handle ? static_cast<Window>(*handle) : 0;
    if (lost) return;
    if (found != show) {
      show = found;
      if (show) XSelectInput(dpy, show, FocusChangeMask | StructureNotifyMask);
    }
    // A window manager frames the window a moment after it maps, and may frame it anew.
    show_top = show ? top_level(show) : 0;
  }

  void activate_show() {
    if (!show || lost) return;
    // Where a window manager runs it decides what is in front: it is asked the way a pager
    // asks (source 2), which it honours over its focus-stealing rules.
    if (show_top != show) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = show;
      e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;
      e.xclient.data.l[1] = CurrentTime;
      if (!lost) XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    if (!lost) XSetInputFocus(dpy, show, RevertToParent, CurrentTime);
  }

  // Gives the focus back to the show when it is on none, the root, or another window of the
  // front's own process.
  void keep_focus() {
    if (!show || lost) return;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (lost) return;
    bool take_back = focus == None || focus == PointerRoot || focus == DefaultRootWindow(dpy);
    if (!take_back) {
      const Window top = top_level(focus);
      take_back = top != 0 && top != show_top && pid_of(client_of(top)) == front;
    }
    if (take_back) activate_show();
  }

  // A window of the front's process that is not the show: below the show (minimised where a
  // window manager frames it: the manager owns the stacking of its frames), and asked to close.
  void put_away(Window top, Window client) {
    if (lost) return;
    if (top != client) {
      XIconifyWindow(dpy, client, DefaultScreen(dpy));
    } else if (show_top) {
      XWindowChanges below{};
      below.sibling = show_top;
      below.stack_mode = Below;
      XConfigureWindow(dpy, top, CWSibling | CWStackMode, &below);
    } else {
      XLowerWindow(dpy, top);
    }
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    Atom* offered = nullptr;
    int count = 0;
    bool closes = false;
    if (!lost && XGetWMProtocols(dpy, client, &offered, &count)) {
      closes = std::find(offered, offered + count, delete_window) != offered + count;
      XFree(offered);
    }
    if (closes && !lost) {
      XEvent close{};
      close.xclient.type = ClientMessage;
      close.xclient.window = client;
      close.xclient.message_type = protocols;
      close.xclient.format = 32;
      close.xclient.data.l[0] = static_cast<long>(delete_window);
      close.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, client, False, NoEventMask, &close);
    }
    if (top != client) activate_show();
    keep_focus();
  }

  // Whether the root child `top` (showing `client`) is one of the front's windows that must not
  // stand over the show.
  bool foreign_of_front(Window top, Window client) {
    if (lost || top == show_top || client == show) return false;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, top, &a) || lost) return false;
    // Menus and a select's list are the show's own, drawn over its page while it is used.
    if (a.override_redirect || a.map_state != IsViewable) return false;
    return pid_of(client) == front;
  }

  // Whether the root child `top` stands above the show among the root's children.
  bool above_show(Window top) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (lost || !XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return false;
    bool seen_show = false, above = false;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == show_top) seen_show = true;
      if (children[i] == top) above = seen_show;
    }
    if (children) XFree(children);
    return above;
  }

  void look_at(Window top) {
    const Window client = client_of(top);
    if (pid_of(client) != front) return;
    find_show();
    // Under a window manager one below the show goes too: the manager raises it as it likes.
    if (foreign_of_front(top, client) && (!show || top != client || above_show(top))) put_away(top, client);
  }

  void sweep() {
    find_show();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (lost || !XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return;
    const std::vector<Window> tops(children, children + count);
    if (children) XFree(children);
    for (const Window top : tops) {
      const Window client = client_of(top);
      if (foreign_of_front(top, client) && (top != client || above_show(top))) put_away(top, client);
    }
    keep_focus();
  }

  void handle(const XEvent& e) {
    const Window root_window = DefaultRootWindow(dpy);
    if (e.type == MapNotify && e.xmap.event == root_window && !e.xmap.override_redirect) {
      look_at(e.xmap.window);
    } else if (e.type == ConfigureNotify && e.xconfigure.event == root_window && !e.xconfigure.override_redirect) {
      if (e.xconfigure.window != show_top) look_at(e.xconfigure.window);
    } else if (e.type == UnmapNotify && e.xunmap.window == show) {
      show = 0;
      show_top = 0;
    } else if (e.type == FocusOut && e.xfocus.window == show && e.xfocus.detail != NotifyInferior) {
      keep_focus();
    } else if (e.type == FocusIn && e.xfocus.window == root_window) {
      find_show();
      keep_focus();
    }
  }

  void run() {
    sweep();
    serve_x_events(dpy, lost, wake[0], [this](const XEvent& e) { handle(e); });
  }
};

KeepInFront::KeepInFront(std::int64_t front) : state_(std::make_unique<State>()) {
  const auto display = session_display();
  if (!display || display->variable != "DISPLAY") return;
  Display* dpy = open_display(display->name.c_str());
  if (!dpy) return;
  State* s = state_.get();
  s->front = front;
  s->dpy = dpy;
  survive_display_loss(dpy, &s->lost);
  // Watching only: the requests stay the window manager's (or StackBelow's), so this runs beside
  // either of them.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask | FocusChangeMask);
  // In effect before the keeper counts as active: a window mapped from then on is seen.
  XSync(dpy, False);
  if (s->lost || ::pipe2(s->wake, O_CLOEXEC) != 0) {
    XCloseDisplay(dpy);
    s->dpy = nullptr;
    return;
  }
  s->active = true;
  s->thread = std::thread([s] { s->run(); });
}

KeepInFront::~KeepInFront() {
  State* s = state_.get();
  if (!s->active) return;
  const char stop = 1;
  [[maybe_unused]] const ssize_t n = ::write(s->wake[1], &stop, 1);
  s->thread.join();
  if (s->dpy) XCloseDisplay(s->dpy);
  ::close(s->wake[0]);
  ::close(s->wake[1]);
}

bool KeepInFront::active() const { return state_->active; }

}  // namespace velmora::platform
