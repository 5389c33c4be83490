#include "x_keys.h"

// Xlib's headers define macros such as None and Status: they stay in this file.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velmora::shell::testing {

bool press_x_key(const std::string& display, const std::string& keysym) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const KeySym sym = XStringToKeysym(keysym.c_str());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  const bool ok = code != 0 && XTestFakeKeyEvent(d, code, True, CurrentTime) &&
                  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

}  // namespace velmora::shell::testing
