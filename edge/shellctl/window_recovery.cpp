#include "shellctl/window_recovery.h"

#include <string.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/logging.h"
#include "platform/monitors.h"
#include "shellctl/browser_control.h"

namespace velmora::shellctl {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.browser_control");
  return logger;
}

}  // namespace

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

// The browser window's own recovery: what its end by itself means, the waits for the display
// and for the window it opens behind, the relaunches, and the end of a window given up.

void BrowserControl::handle_window_end(const BrowserEnd& end) {
  // A launch under way (the caller's or a recovery's) fails by itself when its browser goes.
  if (stopping_ || !running_ || launching_.locked()) return;
  const WindowEndDecision decision = classify_browser_end(end);
  if (decision.crash) {
    asio::co_spawn(ex_, recover(generation_, "crashed: " + decision.cause), asio::detached);
    return;
  }
  running_ = false;
  // A kiosk window's throw-away profile goes as soon as its browser has.
  if (kiosk_profile_) asio::co_spawn(ex_, close_remains(generation_), asio::detached);
  if (!on_user_close_) {
    log()->info("Browser window closed by operator (server keeps running)");
    return;
  }
  log()->info("Browser window closed by operator - shutting down");
  try {
    on_user_close_();
  } catch (const std::exception& e) {
    log()->error("User-close handler failed: {}", e.what());
  }
}

void BrowserControl::give_up(const std::string& failure) {
  running_ = false;
  log()->error("Browser window ({}) stays closed after {} failures in a row; the last: {}", profile_name_,
               relaunch_.failures(), failure);
  // Nothing of it stays on the screen (a renderer's crash page would stay full screen).
  asio::co_spawn(ex_, close_remains(generation_), asio::detached);
  if (!on_given_up_) return;
  try {
    on_given_up_();
  } catch (const std::exception& e) {
    log()->error("Given-up-window handler failed: {}", e.what());
  }
}

Task<std::optional<platform::SessionDisplay>> BrowserControl::display_down() {
  if (headless()) co_return std::nullopt;
  const auto display = platform::session_display();
  if (!display) co_return std::nullopt;
  const auto accepts = [] { return platform::display_accepts(); };
  if (co_await run_blocking(desktop_, accepts)) co_return std::nullopt;
  co_return display;
}

Task<bool> BrowserControl::wait_for_display(std::uint64_t generation, const platform::SessionDisplay& display) {
  const auto alive = alive_;
  log()->warn("Waiting for the display {} ({}): it does not accept connections; the window ({}) opens again when it "
              "does",
              display.name, display.variable, profile_name_);
  std::optional<std::chrono::milliseconds> pause;
  for (;;) {
    pause = relaunch_.display_pause(pause);
    recovery_timer_.expires_after(*pause);
    boost::system::error_code ec;
    co_await recovery_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled: a start or stop took over.
    if (ec || !*alive || generation != generation_) co_return false;
    const bool down = (co_await display_down()).has_value();
    if (!*alive || generation != generation_) co_return false;
    if (!down) co_return true;
  }
}

Task<bool> BrowserControl::wait_for_front(std::uint64_t generation) {
  const auto alive = alive_;
  while (front_process_ && front_process_() == 0) {
    recovery_timer_.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await recovery_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !*alive || generation != generation_) co_return false;
  }
  co_return true;
}

Task<void> BrowserControl::recover(std::uint64_t generation, std::string failure) {
  const auto alive = alive_;
  ++reopening_;
  struct Done {
    std::shared_ptr<bool> alive;
    int& count;
    ~Done() {
      if (*alive) --count;
    }
  } done{alive, reopening_};
  const char* next = "opening it again";
  for (;;) {
    // A display that went away ended the window (or failed its relaunch) through no fault of the
    // browser's: that counts toward nothing; the window waits for the display as at start-up.
    const auto down = co_await display_down();
    if (!*alive || generation != generation_) co_return;
    if (down) {
      log()->warn("Browser window ({}) {}; the display is down", profile_name_, failure);
      if (!co_await wait_for_display(generation, *down)) co_return;
    } else {
      const auto at = relaunch_.failed(std::chrono::steady_clock::now());
      if (!at) {
        give_up(failure);
        co_return;
      }
      log()->warn("Browser window ({}) {}; {}", profile_name_, failure, next);
      recovery_timer_.expires_at(*at);
      boost::system::error_code ec;
      co_await recovery_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Cancelled: a start or stop took over.
      if (ec || !*alive || generation != generation_) co_return;
    }
    // A window that opens behind another that is on its way back itself (both went with the
    // display) waits for it: opened first, it would show in front, with the focus, until then.
    if (!co_await wait_for_front(generation)) co_return;
    std::optional<std::string> error;
    {
      const auto guard = co_await launching_.lock();
      if (!*alive || generation != generation_) co_return;
      const pid_t behind = front_process_ ? front_process_() : -1;
      try {
        co_await launch(reopening(), behind);
      } catch (const platform::DisplayNotReady& e) {
        error = e.what();
      } catch (...) {
        error = error_text(std::current_exception());
      }
    }
    if (!*alive || generation != generation_) co_return;
    if (!error) break;
    // The failed launch closed its browser: that browser's end is not counted again.
    failure = "did not open again: " + *error;
    next = "trying again";
  }
  log()->info("Browser window ({}) is open again on {}", profile_name_, current_url_);
  if (!on_reopened_) co_return;
  try {
    on_reopened_();
  } catch (const std::exception& e) {
    log()->error("Reopened-window handler failed: {}", e.what());
  }
}

StartRequest BrowserControl::reopening() const {
  StartRequest r = started_.value_or(StartRequest{});
  r.content_url = current_url_;
  r.zoom_level = zoom_level_;
  if (!r.kiosk_mode && last_place_) {
    r.screen_position = std::pair{last_place_->left, last_place_->top};
    r.window_size = std::pair{last_place_->width, last_place_->height};
    const std::string& state = last_place_->windowState;
    r.window_state = state == "maximized" || state == "fullscreen" ? std::optional(state) : std::nullopt;
  }
  return r;
}

}  // namespace velmora::shellctl
