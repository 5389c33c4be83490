#pragma once
// The keyboard of an X display as the tests drive and read it: a key pressed the way a keyboard
// presses it (XTest, so the focused window receives a real key, not a synthetic event), a
// window of the test's own that takes the focus away, and who has the focus.
#include <optional>
#include <string>

namespace velmora::shell::testing {

// Presses and releases the key named by its X keysym name ("Escape", "Down"); false when the
// display or the key cannot be had.
bool press_x_key(const std::string& display, const std::string& keysym);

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
