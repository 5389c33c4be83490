#pragma once
// The recovery policy of a browser window that ends by itself: what its end means (a crash or
// the operator's close), when a crashed window opens again and when it is given up, and how
// long it waits for a display that has gone away. A display that is down is nobody's failure:
// the window waits for it without counting, and opens again when it accepts connections.
// BrowserControl's own recovery (its members that follow a window's end) is in
// window_recovery.cpp, beside this policy.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "shellctl/devtools_browser.h"

namespace velmora::shellctl {

// The limits of opening a crashed window again.
struct RecoveryLimits {
  std::chrono::milliseconds min_interval{3000};  // at most one launch of the window in this time
  int max_failures = 5;                          // crashes and failed relaunches in a row
  std::chrono::milliseconds stable{60000};       // a window up this long ends a run of failures
  // The pauses between two looks at a display that does not accept connections: doubled from
  // the first up to the most (the start-up's wait for the display uses the same).
  std::chrono::milliseconds display_first{500};
  std::chrono::milliseconds display_most{5000};
};

// When a crashed window opens again: at once, but never sooner than min_interval after its last
// launch; not at all once max_failures failures (crashes and relaunches that failed) came in a
// row, without a launch that stayed up for `stable` between them.
class RelaunchPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RelaunchPolicy(RecoveryLimits limits = {}) : limits_(limits) {}
  // A launch of the window began at `at`.
  void launched(Clock::time_point at) { launched_at_ = at; }
  // A crash or a failed relaunch at `now`: when to launch again, or none to give up.
  std::optional<Clock::time_point> failed(Clock::time_point now);
  int failures() const { return failures_; }
  // The pause after `pause` while the display is down (the first when none came before).
  std::chrono::milliseconds display_pause(std::optional<std::chrono::milliseconds> pause) const {
    return pause ? std::min(*pause * 2, limits_.display_most) : limits_.display_first;
  }

 private:
  RecoveryLimits limits_;
  std::optional<Clock::time_point> launched_at_;
  int failures_ = 0;
};

// What a window's end by itself means: a crash (the window opens again) or the operator's close
// (the window stays closed; exit_on_browser_close acts on it). The operator closes a window
// through the window system or the browser's own controls: its page closes first, then the
// browser ends in order (exit code 0) or keeps running without it. Everything else is a crash:
// the pipe's end while the browser still runs, a non-zero exit, a signal, the page's renderer
// gone, and an orderly exit with the page still open (the browser was told to end from outside,
// e.g. by SIGTERM).
struct WindowEndDecision {
  bool crash = false;
  std::string cause;  // for the log: what ended the window
};
WindowEndDecision classify_browser_end(const BrowserEnd& end);

}  // namespace velmora::shellctl
