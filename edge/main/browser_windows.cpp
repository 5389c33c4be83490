#include "main/browser_windows.h"

#include <mutex>

#include "core/logging.h"
#include "platform/desktop.h"

namespace velmora::server {

BrowserWindow::BrowserWindow(std::string profile, shellctl::BrowserControlOptions options)
    : profile_(std::move(profile)), options_(std::move(options)) {}

Task<shellctl::BrowserControl*> BrowserWindow::made() {
  if (!control_) {
    auto ex = co_await asio::this_coro::executor;
    control_ = std::make_unique<shellctl::BrowserControl>(ex, profile_, options_);
    control_->set_user_close_handler(close_handler_);
    control_->set_reopened_handler(reopened_handler_);
    control_->set_given_up_handler(given_up_handler_);
    control_->set_front_process([this]() -> pid_t {
      if (!front_ || !front_->is_running()) return -1;
      return front_->coming_back() ? 0 : front_->process_id();
    });
    published_ = control_.get();
  }
  co_return control_.get();
}

bool BrowserWindow::is_running() const {
  const shellctl::BrowserControl* c = published_.load();
  return c && c->is_running();
}
bool BrowserWindow::is_kiosk() const { return control_ ? control_->is_kiosk() : kiosk_; }

void BrowserWindow::set_user_close_handler(std::function<void()> handler) {
  close_handler_ = handler;
  if (control_) control_->set_user_close_handler(std::move(handler));
}

void BrowserWindow::set_reopened_handler(std::function<void()> handler) {
  reopened_handler_ = handler;
  if (control_) control_->set_reopened_handler(std::move(handler));
}

void BrowserWindow::set_given_up_handler(std::function<void()> handler) {
  given_up_handler_ = handler;
  if (control_) control_->set_given_up_handler(std::move(handler));
}

void BrowserWindow::open_behind(const WindowControl* front) { front_ = dynamic_cast<const BrowserWindow*>(front); }

Task<void> BrowserWindow::start(WindowStart request) {
  shellctl::BrowserControl* c = co_await made();
  kiosk_ = request.kiosk_mode;
  shellctl::StartRequest r;
  r.content_url = request.url;
  r.kiosk_mode = request.kiosk_mode;
  r.screen_position = request.screen_position;
  r.zoom_level = request.zoom_level;
  r.window_size = request.window_size;
  r.device_scale = request.device_scale;
  r.window_state = request.window_state;
  // Chromium cannot be opened at a restored rectangle: the remembered place gives the titled
  // window its position and size instead.
  if (request.placement && !request.kiosk_mode) {
    const auto& p = *request.placement;
    r.screen_position = std::pair{p[0], p[1]};
    r.window_size = std::pair{p[2], p[3]};
  }
  std::string failure;
  try {
    co_await c->start(std::move(r));
  } catch (const platform::DisplayNotReady&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();  // the controller has logged "Browser start failed: ..."
  }
  if (!failure.empty()) throw WindowStartFailed(failure);
}

Task<void> BrowserWindow::stop() {
  if (control_) co_await control_->stop();
}

Task<void> BrowserWindow::click(double x, double y) {
  if (control_) co_await control_->click(x, y);
}

Task<void> BrowserWindow::move_cursor(double x, double y) {
  if (control_) co_await control_->move_cursor(x, y);
}

Task<void> BrowserWindow::execute_gesture_action(std::string action) {
  if (control_) co_await control_->execute_gesture_action(std::move(action));
}

Task<bool> BrowserWindow::navigate(std::string url) {
  if (!control_) co_return false;
  const bool loaded = co_await control_->navigate(std::move(url));
  co_return loaded;
}

Task<bool> BrowserWindow::is_healthy() {
  if (!control_) co_return false;
  const bool healthy = co_await control_->is_healthy();
  co_return healthy;
}

Task<std::optional<std::string>> BrowserWindow::window_monitor() {
  if (!control_) co_return std::nullopt;
  auto screen = co_await control_->window_monitor();
  co_return screen;
}

Task<std::optional<WindowPlace>> BrowserWindow::window_bounds() {
  if (!control_) co_return std::nullopt;
  const auto b = co_await control_->window_bounds();
  if (!b) co_return std::nullopt;
  co_return WindowPlace{b->left, b->top, b->width, b->height, b->windowState};
}

Task<std::optional<std::uint64_t>> BrowserWindow::os_window() {
  if (!control_) co_return std::nullopt;
  const auto window = co_await control_->os_window();
  co_return window;
}

Task<void> BrowserWindow::minimize() {
  if (control_) co_await control_->minimize();
}

Task<void> BrowserWindow::fullscreen() {
  if (control_) co_await control_->fullscreen();
}

Task<bool> BrowserWindow::minimize_os_window() {
  if (!control_) co_return false;
  const bool done = co_await control_->minimize_os_window();
  co_return done;
}

Task<bool> BrowserWindow::restore_os_window() {
  if (!control_) co_return false;
  const bool done = co_await control_->restore_os_window();
  co_return done;
}

Task<void> BrowserWindow::bring_to_front() {
  if (control_) co_await control_->bring_to_front();
}

Task<double> BrowserWindow::zoom_in() {
  shellctl::BrowserControl* c = co_await made();
  const double level = co_await c->zoom_in();
  co_return level;
}

Task<double> BrowserWindow::zoom_out() {
  shellctl::BrowserControl* c = co_await made();
  const double level = co_await c->zoom_out();
  co_return level;
}

std::function<std::unique_ptr<WindowControl>(const std::string& profile)> browser_window_factory(
    const InstallPaths& paths, shellctl::BrowserControlOptions options) {
  options.install_root = paths.project_root;
  struct Shared {
    shellctl::BrowserControlOptions options;
    std::once_flag decided;
  };
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  return [shared](const std::string& profile) -> std::unique_ptr<WindowControl> {
    // Decided once, when the server makes its first window, and said once: without a display
    // the windows run, but nobody sees them.
    std::call_once(shared->decided, [&o = shared->options] {
      if (o.headless || shellctl::display_named()) return;
      o.headless = true;
      get_logger("edge.browser_control")
          ->warn("No display (DISPLAY and WAYLAND_DISPLAY are not set): the browser windows run headless and "
                 "show nothing on a screen. A service reaches the kiosk's X display through DISPLAY and "
                 "XAUTHORITY (README, The Debian package).");
    });
    shellctl::BrowserControlOptions window_options = shared->options;
    window_options.show_window = profile == "content_profile";
    return std::make_unique<BrowserWindow>(profile, std::move(window_options));
  };
}

}  // namespace velmora::server
