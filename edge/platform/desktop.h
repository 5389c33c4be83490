#pragma once
// The small interface over the desktop's window system that the screen and process-window
// functions (platform/monitors.h) are written against. On Linux with a reachable X display it
// speaks X11 and RandR; with no display it is a desktop that has nothing: no screens, no windows.
// One Desktop is opened per question and closed after it: nothing is kept between calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace velmora::platform {

// A rectangle in virtual-desktop pixels (top-left origin, width and height not negative).
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const Rect&) const = default;
};

// One attached screen as the window system reports it, before the ordering rules apply.
struct ScreenInfo {
  std::string device;  // the screen's name (X: the RandR monitor, named after its output, e.g. "HDMI-1")
  Rect rect;           // the screen's full rectangle
  bool primary = false;
};

// One top-level window. `visible` includes minimised windows (they still belong on the
// desktop); only windows that are withdrawn or never shown are invisible.
struct WindowInfo {
  std::uint64_t handle = 0;
  std::optional<std::int64_t> pid;  // the owning process, when the window says
  bool visible = false;
  Rect rect;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The attached screens in the window system's own order. Throws OsError when the
  // enumeration itself fails; a screen whose details cannot be read is left out.
  virtual std::vector<ScreenInfo> screens() = 0;
  // The top-level windows in the window system's order.
  virtual std::vector<WindowInfo> windows() = 0;
  // Each asks once and answers from the state read back at once: the window is the focused
  // (active) window afterwards / is minimised afterwards / is not minimised afterwards.
  virtual bool raise(std::uint64_t handle) = 0;
  virtual bool minimize(std::uint64_t handle) = 0;
  virtual bool restore(std::uint64_t handle) = 0;
  // Makes `handle` belong to `owner` (X11: WM_TRANSIENT_FOR), so that it stays above it; true
  // when the window says so afterwards.
  virtual bool set_owner(std::uint64_t handle, std::uint64_t owner) {
    (void)handle;
    (void)owner;
    return false;
  }
  // Moves and resizes the window to `rect`; answers whether it has that rectangle afterwards.
  virtual bool place(std::uint64_t handle, const Rect& rect) = 0;
};

// The desktop of this session: X11 when $DISPLAY names a server that accepts the connection,
// else the empty desktop.
std::unique_ptr<Desktop> open_desktop();

// The desktop that has nothing: no screens, no windows, every operation false.
std::unique_ptr<Desktop> empty_desktop();

// The display this session's windows open on, as its environment names it: the Wayland
// compositor of WAYLAND_DISPLAY when that is set, else the X server of DISPLAY; none when
// neither is set.
struct SessionDisplay {
  std::string variable;  // "WAYLAND_DISPLAY" or "DISPLAY"
  std::string name;      // its value, e.g. ":0" or "wayland-0"
};
std::optional<SessionDisplay> session_display();

// Whether that display accepts a client now: the X server lets this program in (it runs and
// admits this user), the compositor's socket accepts a connection. False when none is named.
bool display_accepts();

// A window cannot open yet: the display its session names does not accept connections (a
// display manager that starts after the service, a display being restarted).
class DisplayNotReady : public OsError {
 public:
  explicit DisplayNotReady(SessionDisplay display)
      : OsError("the display " + display.name + " (" + display.variable + ") does not accept connections yet"),
        display_(std::move(display)) {}
  const SessionDisplay& display() const { return display_; }

 private:
  SessionDisplay display_;
};

}  // namespace velmora::platform

namespace velmora::platform {

// While it lives, every top-level window that a process other than `front` maps on this
// session's X display shows only once it is stacked just below the main window of `front`, and
// their requests to be raised above it are turned into "just below": a window that opens again
// behind the show never covers it, not even for a moment, nor later when its browser raises it. It works the way a window manager
// does, by taking the display's map and configure requests (the front's own requests are
// carried out unchanged), so it only acts where no window manager runs: with one, or without an
// X display, `active` is false and the window manager decides.
class StackBelow {
 public:
  explicit StackBelow(std::int64_t front);
  ~StackBelow();
  StackBelow(const StackBelow&) = delete;
  StackBelow& operator=(const StackBelow&) = delete;
  bool active() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// While it lives, the main window of process `front` (the show) stays the one window of its own
// process on this session's X display, and holds the focus against that process: any other
// top-level window the process maps (a dialog, a picker, a bubble of its browser) is lowered
// below the show at once and asked to close (WM_DELETE_WINDOW, a window manager's close; a file
// chooser takes it as "cancel"), and the focus, when it goes from the show to a window of the
// same process, to the root window or to none, is given back to the show. Windows of other
// processes (the operator's) keep what they take. Where a window manager frames the windows
// (its frames name no process: their client windows do), such a window is minimised instead of
// lowered (the manager owns the stacking of its frames) and the manager is asked to activate
// the show. `active` is false without an X display.
class KeepInFront {
 public:
  explicit KeepInFront(std::int64_t front);
  ~KeepInFront();
  KeepInFront(const KeepInFront&) = delete;
  KeepInFront& operator=(const KeepInFront&) = delete;
  bool active() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::platform
