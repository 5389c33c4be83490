#include "shellctl/window_recovery.h"

#include <string.h>

namespace velmora::shellctl {

WindowEndDecision classify_browser_end(const BrowserEnd& end) {
  if (end.kind == BrowserEnd::Kind::renderer_crashed) return {true, "its page's renderer crashed"};
  if (!end.exit_code) {
    if (end.kind == BrowserEnd::Kind::page_closed) return {false, "its page was closed; the browser runs on"};
    return {true, "the DevTools pipe ended while the browser still ran"};
  }
  const int code = *end.exit_code;
  if (code == 0 && end.kind == BrowserEnd::Kind::page_closed) return {false, "the browser exited in order"};
  if (code == 0) return {true, "the browser was ended from outside (it exited in order with its page open)"};
  if (code > 128) {
    const char* name = ::sigabbrev_np(code - 128);
    return {true, "the browser was killed by signal " + std::to_string(code - 128) +
                      (name ? std::string(" (SIG") + name + ")" : std::string())};
  }
  return {true, "the browser exited with code " + std::to_string(code)};
}

std::optional<RelaunchPolicy::Clock::time_point> RelaunchPolicy::failed(Clock::time_point now) {
  if (launched_at_ && now - *launched_at_ >= limits_.stable) failures_ = 0;
  if (++failures_ >= limits_.max_failures) return std::nullopt;
  if (!launched_at_) return now;
  return std::max(now, *launched_at_ + limits_.min_interval);
}

}  // namespace velmora::shellctl
