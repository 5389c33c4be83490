#pragma once
// A key pressed on an X display the way a keyboard presses it (XTest): the window with the
// keyboard focus receives it as a real key, not as a synthetic event.
#include <string>

namespace velmora::shell::testing {

// Presses and releases the key named by its X keysym name ("Escape", "space"); false when the
// display or the key cannot be had.
bool press_x_key(const std::string& display, const std::string& keysym);

}  // namespace velmora::shell::testing
