#pragma once
// An X display as the tests drive and read it: a key pressed and a mouse button clicked the way
// the devices do it (XTest, so the window receives real input, not a synthetic event), a window
// of the test's own that takes the focus away, who has the focus, a window closed the way a
// window manager closes it for the operator, and the display's monitors (RandR) laid out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace velmora::shell::testing {

// Presses and releases the key named by its X keysym name ("Escape", "Down"); false when the
// display or the key cannot be had.
bool press_x_key(const std::string& display, const std::string& keysym);

// Moves the pointer to (x, y) of the root window and clicks `button` (1 left, 3 right) there;
// button 0 only moves it.
bool click_x(const std::string& display, int x, int y, int button);

// Asks the window to close as a window manager does when the operator clicks its close box
// (WM_DELETE_WINDOW).
bool close_x_window(const std::string& display, std::uint64_t window);

// Lays the display's screen out as these monitors (RandR 1.5, named "MONITOR-1", ...; the first
// is the primary and takes the screen's output). They last as long as the server runs when it
// was started with -noreset.
bool set_x_monitors(const std::string& display, const std::vector<platform::Rect>& monitors);

// The process id (_NET_WM_PID) of the top-level window that has the keyboard focus, none when
// no such window has it.
std::optional<long> focused_window_pid(const std::string& display);

// A mapped window of the test's own holding the keyboard focus while it lives.
class FocusThief {
 public:
  explicit FocusThief(const std::string& display);
  ~FocusThief();
  FocusThief(const FocusThief&) = delete;
  FocusThief& operator=(const FocusThief&) = delete;

 private:
  void* dpy_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace velmora::shell::testing
