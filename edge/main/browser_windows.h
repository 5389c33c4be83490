#pragma once
// The window controllers of this build: the server's WindowControl over the Linux browser
// controller (BrowserControl, Chromium over the DevTools Protocol). The controller is made on
// the event loop at the first operation that needs it, so the factory needs no executor.
#include <atomic>
#include <memory>
#include <string>

#include "core/paths.h"
#include "server/server_context.h"
#include "shellctl/browser_control.h"

namespace velmora::server {

// One window: forwards every operation to its BrowserControl and mirrors its running flag for
// the pipeline threads (WindowControl::is_running is read off the loop). A failed start that the
// controller has logged reaches the server as WindowStartFailed; a display that is not up yet
// as platform::DisplayNotReady.
class BrowserWindow : public WindowControl {
 public:
  BrowserWindow(std::string profile, shellctl::BrowserControlOptions options);

  bool is_running() const override;
  Task<void> stop() override;
  Task<void> click(double x, double y) override;
  Task<void> move_cursor(double x, double y) override;
  Task<void> execute_gesture_action(std::string action) override;
  void set_user_close_handler(std::function<void()> handler) override;
  void set_reopened_handler(std::function<void()> handler) override;
  void set_given_up_handler(std::function<void()> handler) override;
  void open_behind(const WindowControl* front) override;
  Task<void> start(WindowStart request) override;
  Task<bool> navigate(std::string url) override;
  Task<bool> is_healthy() override;
  bool is_kiosk() const override;
  Task<std::optional<std::string>> window_monitor() override;
  Task<std::optional<WindowPlace>> window_bounds() override;
  Task<std::optional<std::uint64_t>> os_window() override;
  Task<void> minimize() override;
  Task<void> fullscreen() override;
  Task<bool> minimize_os_window() override;
  Task<bool> restore_os_window() override;
  Task<void> bring_to_front() override;
  Task<double> zoom_in() override;
  Task<double> zoom_out() override;

  // The controller, once the first operation on the loop has made it (null before).
  shellctl::BrowserControl* control() { return control_.get(); }
  // The browser process of the window, -1 when none runs (on the loop).
  pid_t process_id() const { return control_ && is_running() ? control_->process_id() : -1; }
  // True while the window is on its way back by itself (after a crash or with the display).
  bool coming_back() const { return control_ && control_->coming_back(); }

 private:
  Task<shellctl::BrowserControl*> made();

  std::string profile_;
  shellctl::BrowserControlOptions options_;
  std::unique_ptr<shellctl::BrowserControl> control_;
  std::atomic<shellctl::BrowserControl*> published_{nullptr};  // control_, for other threads
  std::function<void()> close_handler_;
  std::function<void()> reopened_handler_;
  std::function<void()> given_up_handler_;
  const BrowserWindow* front_ = nullptr;
  bool kiosk_ = true;
};

// The factory for ServerOptions::window_factory: one BrowserWindow per profile, its profile
// folder and title-bar theme under `paths.project_root`.
std::function<std::unique_ptr<WindowControl>(const std::string& profile)> browser_window_factory(
    const InstallPaths& paths, shellctl::BrowserControlOptions options = {});

}  // namespace velmora::server
