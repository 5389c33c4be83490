#pragma once
// The Linux controller of one browser window (the dashboard or the content display): a stock
// Debian Chromium driven over our DevTools layer (DevToolsBrowser), serving the same window
// contract as the velmora-shell controller. A kiosk window is a borderless full-screen Chromium
// on a throw-away profile; a titled window is Chromium's app window on the window's own profile
// folder (data/<profile>) with the title-bar theme (ui/chrome_theme). Every page carries the key
// handler script (Escape, the zoom keys, arrows into the content frame). Window questions go to
// the screens unit (platform/monitors.h) by the browser's process id when a display answers.
// Everything runs on the web server's event loop; only is_running is safe from other threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "shellctl/browser_window_control.h"
#include "shellctl/devtools_browser.h"

namespace velmora::shellctl {

struct BrowserControlOptions {
  // The install folder: the window profiles live in <root>/data, the title-bar theme in
  // <root>/ui/chrome_theme.
  std::filesystem::path install_root;
  // Run Chromium headless. None: headless exactly when neither DISPLAY nor WAYLAND_DISPLAY names
  // a display (a server without a screen still gets working windows for its pipeline).
  std::optional<bool> headless;
  // Whether the key handler posts the zoom keys ("+", "=", "-") to the server.
  bool zoom_keys = true;
  DevToolsLimits limits;
};

// The page-turn function tried in the content frame before a key press, for the two actions
// that turn PDF pages ("nextPage", "prevPage"); none for every other action.
std::optional<std::string> pdf_method(const std::string& action);
// The key sent for a gesture action (the seven action names), or none.
std::optional<std::string> gesture_action_key(const std::string& action);
// The script every frame of every page of a window runs at document start.
std::string key_handler_script(bool zoom_keys);

class BrowserControl : public BrowserWindowControl {
 public:
  BrowserControl(asio::any_io_executor ex, std::string profile_name = "browser_profile",
                 BrowserControlOptions options = {});
  ~BrowserControl() override;

  Task<void> start(StartRequest request) override;
  Task<void> stop() override;
  Task<bool> navigate(std::string url) override;
  Task<void> click(double norm_x, double norm_y) override;
  Task<void> move_cursor(double norm_x, double norm_y) override;
  Task<void> execute_gesture_action(std::string action) override;
  Task<bool> minimize_os_window() override;
  Task<bool> restore_os_window() override;
  Task<std::optional<std::string>> window_monitor() override;
  Task<std::optional<WindowBoundsInfo>> window_bounds() override;
  Task<void> minimize() override;
  Task<void> fullscreen() override;
  Task<void> apply_zoom() override;
  Task<double> zoom_in() override;
  Task<double> zoom_out() override;
  Task<void> bring_to_front() override;
  Task<bool> is_healthy() override;

  bool is_running() const override { return running_.load(); }
  void set_user_close_handler(std::function<void()> callback) override { on_user_close_ = std::move(callback); }
  bool is_kiosk() const override { return kiosk_mode_; }
  std::pair<int, int> viewport() const override { return browser_.viewport(); }

  // The window system's id of the window (the X11 window of the browser process), or none when
  // no window runs or the desktop does not list it: what a dialog of another program is
  // attached to so that it belongs to this window.
  Task<std::optional<std::uint64_t>> os_window();

  double zoom_level() const { return zoom_level_; }
  // The Chromium process of the current window, -1 when none runs.
  pid_t process_id() const { return browser_.process_id(); }
  // The DevTools layer under the window (tests and the dispatch benchmark listen on it).
  DevToolsBrowser& devtools() { return browser_; }

 private:
  bool live() const { return running_.load() && browser_.connected(); }
  Task<std::optional<int>> browser_pid();
  Task<void> set_state(const char* state, const char* done, const char* failed);
  Task<void> gpu_probe();
  void handle_page_close();
  bool headless() const;
  void remove_kiosk_profile();

  asio::any_io_executor ex_;
  // The window system's calls (minimise and restore wait for the window manager) run here, off
  // the event loop; joined when the controller goes.
  asio::thread_pool desktop_{1};
  std::string profile_name_;
  BrowserControlOptions options_;
  DevToolsBrowser browser_;
  std::optional<std::filesystem::path> kiosk_profile_;  // removed again by stop
  double zoom_level_ = 1.0;
  std::atomic<bool> running_{false};
  bool stopping_ = false;
  bool kiosk_mode_ = true;
  std::function<void()> on_user_close_;
};

}  // namespace velmora::shellctl
