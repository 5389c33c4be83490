#pragma once
// The Linux controller of one browser window (the dashboard or the content display): a stock
// Debian Chromium driven over our DevTools layer (DevToolsBrowser), serving the same window
// contract as the velmora-shell controller. A kiosk window is a borderless full-screen Chromium
// on a throw-away profile; a titled window is Chromium's app window on the window's own profile
// folder (data/<profile>) with the title-bar theme (ui/chrome_theme). Every page carries the key
// handler script (Escape, the zoom keys, arrows into the content frame). Window questions go to
// the screens unit (platform/monitors.h) by the browser's process id when a display answers.
// A window whose browser crashes (or whose page's renderer does) opens again on its page; only
// the operator's close ends it (and calls the user close handler); while the display is down it
// waits for the display, and a window that opens again behind a show stays behind it. A kiosk window on an X
// display covers its screen exactly. A start on a display that does not accept connections yet
// fails at once with platform::DisplayNotReady, before Chromium is launched.
// Everything runs on the web server's event loop; only is_running is safe from other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/desktop.h"
#include "shellctl/browser_window_control.h"
#include "shellctl/devtools_browser.h"
#include "shellctl/show_pages.h"
#include "shellctl/window_recovery.h"

namespace velmora::shellctl {

// Whether this process's environment names a display (DISPLAY or WAYLAND_DISPLAY); a window
// started without one runs headless unless the options say otherwise.
bool display_named();

// Removes the kiosk window profiles that runs which were killed left in `folder` (the temporary
// folder): only folders of this user named as this program names them ("velmora-kiosk-" and six
// characters), never a symbolic link, an empty folder (one being set up) or one whose lock a
// running window holds. Gives how many it removed.
int remove_stale_kiosk_profiles(const std::filesystem::path& folder);

// Chromium keeps the lock socket of a profile in a folder of its own in the temporary folder
// (org.chromium.Chromium.XXXXXX), named by the profile's "SingletonSocket" link; a browser that
// was killed leaves that folder behind. Removes it (only this user's folder of that name); call
// it once the profile's browser has ended.
void remove_singleton_folder(const std::filesystem::path& profile);

struct BrowserControlOptions {
  // The install folder: the window profiles live in <root>/data, the title-bar theme in
  // <root>/ui/chrome_theme.
  std::filesystem::path install_root;
  // Run Chromium headless. None: headless exactly when neither DISPLAY nor WAYLAND_DISPLAY names
  // a display (a server without a screen still gets working windows for its pipeline).
  std::optional<bool> headless;
  // Whether the key handler posts the zoom keys ("+", "=", "-") to the server.
  bool zoom_keys = true;
  // The show's window (the public content display): its pages' dialogs are answered at once,
  // print opens nothing and downloads are refused (show_guard.h); its browser holds its one page,
  // a dead content frame is loaded again and no frame takes the full screen (show_pages.h). The
  // dashboard's stay the browser's own.
  bool show_window = false;
  DevToolsLimits limits;
  RecoveryLimits recovery;
  ShowPageLimits show_pages;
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
  // Runs on the loop each time the window has opened again by itself after a crash (a new
  // window is stacked above the others and takes the focus: the caller decides what is front).
  void set_reopened_handler(std::function<void()> callback) { on_reopened_ = std::move(callback); }
  // Runs on the loop when a crashed window is given up for good.
  void set_given_up_handler(std::function<void()> callback) { on_given_up_ = std::move(callback); }
  // The process whose window this window opens behind when it opens again by itself (the show's
  // browser while a show runs), -1 for none, 0 while that window is opening again itself (this
  // one then waits for it, so that it never shows before the window it opens behind); asked on
  // the loop at each relaunch.
  void set_front_process(std::function<pid_t()> front) { front_process_ = std::move(front); }
  // True while a window that ended by itself is on its way back (waiting for the display or a
  // relaunch, or opening again).
  bool coming_back() const { return reopening_ > 0; }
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
  // The steps of a start (the caller's and a recovery's); throws what stopped them, after
  // closing what it had opened.
  // `behind`: the process whose window this one opens below (-1: it opens in front).
  Task<void> launch(StartRequest request, pid_t behind = -1);
  Task<void> open_window(StartRequest request, pid_t behind);
  // Where a kiosk window opens on an X display: the screen that holds its position, else the
  // primary; none without a screen or where a compositor places windows (Wayland, headless).
  Task<std::optional<platform::Rect>> screen_to_cover(const StartRequest& request);
  // Gives a kiosk window exactly the rectangle of its screen; contains its failures.
  Task<void> cover_screen();
  // Ends what is left of a window given up or closed by the operator (a crash page, a browser
  // without its window) and removes its kiosk profile, unless a start or stop came meanwhile.
  Task<void> close_remains(std::uint64_t generation);
  // Ends the stacking guard of a window opened behind another (nothing when none holds).
  Task<void> release_behind();
  // Ends that guard and the show's keeper: the browser they watch is gone or going.
  Task<void> release_guards();
  void handle_window_end(const BrowserEnd& end);
  // After a crash: relaunches until the window is open again, waits (uncounted) while the
  // display is down, or gives the window up after too many failures in a row.
  Task<void> recover(std::uint64_t generation, std::string failure);
  // The display this window needs when it does not accept connections now, else none.
  Task<std::optional<platform::SessionDisplay>> display_down();
  // Waits until the display accepts connections again; false when a start or stop came first.
  Task<bool> wait_for_display(std::uint64_t generation, const platform::SessionDisplay& display);
  // Waits while the window this one opens behind is opening again itself; false when a start or
  // stop came first.
  Task<bool> wait_for_front(std::uint64_t generation);
  void give_up(const std::string& failure);
  // What a recovery opens: the last start on the page the window showed, at its current zoom,
  // a titled window where it was last seen.
  StartRequest reopening() const;
  bool headless() const;
  void remove_kiosk_profile();

  asio::any_io_executor ex_;
  // The window system's calls (minimise and restore wait for the window manager) run here, off
  // the event loop; joined when the controller goes.
  asio::thread_pool desktop_{1};
  std::string profile_name_;
  BrowserControlOptions options_;
  DevToolsBrowser browser_;
  // The show's window only: its browser's one page, and its frames kept alive.
  std::unique_ptr<ShowPageKeeper> pages_;
  std::optional<std::filesystem::path> kiosk_profile_;  // removed again by stop
  int kiosk_profile_lock_ = -1;  // held while the profile is in use
  double zoom_level_ = 1.0;
  // True once a start has its page and session in place, until stop, the operator's close, a
  // failed health check or a crashed window given up; also while a crashed window opens again.
  std::atomic<bool> running_{false};
  bool stopping_ = false;
  bool kiosk_mode_ = true;
  std::function<void()> on_user_close_;
  std::function<void()> on_reopened_;
  std::function<void()> on_given_up_;
  std::function<pid_t()> front_process_;
  std::optional<platform::Rect> cover_;  // the screen a kiosk window covers
  // Keeps this browser's window below the front's for as long as it runs behind it: the browser
  // raises its window whenever it likes (on showing it, on an activation, some time after
  // either), and without a window manager nothing else would put it back. Only touched on the
  // desktop thread.
  std::unique_ptr<platform::StackBelow> behind_guard_;
  // Keeps the show's own browser from standing a window of its own over the show or taking its
  // focus (the show's window only, on X). Only touched on the desktop thread.
  std::unique_ptr<platform::KeepInFront> show_keeper_;

  // Crash recovery. Every start and stop moves the generation on: a recovery of an older one
  // gives up. One launch at a time, the caller's or a recovery's.
  std::optional<StartRequest> started_;
  std::string current_url_;
  std::optional<WindowBoundsInfo> last_place_;  // a titled window's last place, not minimised
  RelaunchPolicy relaunch_;
  std::uint64_t generation_ = 0;
  int reopening_ = 0;  // recoveries under way
  AsyncMutex launching_;
  asio::steady_timer recovery_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::shellctl
