#pragma once
// One Chromium window driven over our DevTools client: the layer under the Linux browser-window
// control. It launches Chromium with the window switches (kiosk or titled app window), attaches
// one flattened session to the page target and offers the page operations the control needs:
// navigation, clicks and cursor moves at fractions of the viewport, gesture keys, CSS zoom,
// script evaluation, the window's bounds and state, a health check with a time limit, and a stop
// that closes every target and makes sure the browser process has ended. Every operation runs on
// the event loop and is bounded by a time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shellctl/devtools_client.h"

namespace velmora::shellctl {

// A page script's test of whether the page at path `p` is the operator's dashboard (which keeps
// its own size and its Escape), shared by the key handler and the zoom.
inline constexpr const char* DASHBOARD_PATH_TEST = "p === '/kiosk' || p === '/kiosk/' || p.startsWith('/ui/')";

// The switches every window launch passes, in this order.
const std::vector<std::string>& base_switches();

struct WindowLaunch {
  std::string content_url;
  bool kiosk_mode = true;
  std::optional<std::pair<int, int>> screen_position;
  std::optional<std::pair<int, int>> window_size;
  std::optional<double> device_scale;
  std::optional<std::string> window_state;          // "maximized" or "fullscreen" act
  std::optional<std::filesystem::path> theme_dir;   // window mode: loaded as an extension
};

// The switch list of one launch: the base list, the Wayland pair when `wayland` (the session has
// a WAYLAND_DISPLAY; on X11 or headless Chromium picks its own platform), position, scale, then
// the kiosk switches or the app-window switches.
std::vector<std::string> window_switches(const WindowLaunch& launch, bool wayland);
// True when this process's environment names a Wayland display.
bool wayland_session();

// What Chromium's log `log_file` says went wrong: its last few error and fatal lines, without
// their source prefix, without the session bus's complaints and without the zygotes' broken
// pipes that follow the browser's end; empty when it said nothing.
std::string chromium_errors(const std::filesystem::path& log_file);

// One gesture key: the DOM key, its code and the Windows virtual key code Chromium needs to run
// the key's default action (scrolling for the arrows).
struct KeySpec {
  const char* key;
  const char* code;
  int windows_virtual_key_code;
};
// The key of `key` ("ArrowRight", "ArrowLeft", "ArrowUp", "ArrowDown", "Escape"), or none.
std::optional<KeySpec> gesture_key(const std::string& key);
// The Input.dispatchKeyEvent parameters of one press of `key`, in order: a bare "keyDown" with
// only the key reaches the page's listeners but runs no default action; "rawKeyDown" with the
// virtual key code is what makes an arrow scroll.
std::vector<Json> key_press_events(const KeySpec& key);

struct DevToolsLimits {
  std::chrono::milliseconds call{10000};     // one DevTools exchange
  std::chrono::milliseconds load{30000};     // a page load
  std::chrono::milliseconds health{2000};    // the health check's evaluation
  std::chrono::milliseconds exit{5000};      // the browser's own exit after Browser.close
};

// How a window's browser went away by itself, as the DevTools layer saw it.
struct BrowserEnd {
  enum class Kind {
    page_closed,       // the page's target closed (its window closed) while the pipe stayed open
    connection_ended,  // the DevTools pipe ended: the browser ended, or closed its end
    renderer_crashed,  // the page's renderer crashed; the browser itself still runs
  };
  Kind kind = Kind::connection_ended;
  // The browser's exit code (128 + the signal that ended it), or none while it still runs (a
  // browser that has not ended within the exit limit after its page or pipe went away).
  std::optional<int> exit_code;
};

struct BrowserWindowBounds {
  int left = 0, top = 0, width = 0, height = 0;
  std::string window_state;  // "normal", "minimized", "maximized", "fullscreen"
};

class DevToolsBrowser {
 public:
  DevToolsBrowser(asio::any_io_executor ex, DevToolsLimits limits = {});
  ~DevToolsBrowser() { *alive_ = false; }
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // Launches Chromium on `user_data_dir` with `switches` (usually window_switches()), attaches to
  // its page target, enables the page and runtime domains and loads `url` (about:blank when
  // empty), with the environment of set_launch_env. Throws Error or DevToolsError; what was
  // started stays until stop(). A browser that ends before it opens its page fails the launch
  // with what its own log says.
  asio::awaitable<void> launch(std::vector<std::string> switches, std::filesystem::path user_data_dir,
                               std::string url, bool headless);
  // Variables set in the environment of the browsers that later launches start.
  void set_launch_env(std::map<std::string, std::string> env) { launch_env_ = std::move(env); }

  // Loads `url` in the same page and waits for its load event; measures the viewport. Throws
  // DevToolsError when the load fails ("net::ERR_...") or times out.
  asio::awaitable<void> navigate(const std::string& url);

  // Mouse move, left press and release at fractions of the viewport (CSS pixels, truncated and
  // clamped into the page); the pixel point it used.
  asio::awaitable<std::pair<int, int>> click(double norm_x, double norm_y);
  asio::awaitable<std::pair<int, int>> move_cursor(double norm_x, double norm_y);
  // Presses and releases a gesture key (rawKeyDown, keyUp); throws Error for an unknown key.
  asio::awaitable<void> press_key(const std::string& key);
  // Sets the CSS zoom of the document's root element; the dashboard's pages (/kiosk and the
  // pages under /ui/) fit themselves and are left unzoomed.
  asio::awaitable<void> apply_zoom(double level);
  // The value of `expression` in the page (awaits a promise); throws DevToolsError when it
  // throws or does not answer within the call limit.
  asio::awaitable<Json> evaluate(const std::string& expression);
  // Adds a script that runs at document start in every frame of every later load, frames of
  // other sites (their own processes) included.
  asio::awaitable<void> add_init_script(const std::string& source);
  // Adds the binding `name` (Runtime.addBinding) to the page and to every frame of another site,
  // now and in every later load; its calls arrive as Runtime.bindingCalled on the frame's session.
  asio::awaitable<void> add_binding(const std::string& name);

  // Cancels every file chooser of the page and of its frames (a file input, the file-system
  // pickers) before it opens, now and in every later load: the page sees the person's cancel.
  asio::awaitable<void> refuse_file_choosers();

  // Makes the page the active tab of its window (the compositor raises the window with it).
  asio::awaitable<void> activate();

  asio::awaitable<BrowserWindowBounds> window_bounds();
  // Sets the window's state, passing through "normal" first (Chromium refuses some direct
  // changes, e.g. fullscreen to minimized).
  asio::awaitable<void> set_window_state(const std::string& state);
  // The browser process id from the browser-level SystemInfo domain.
  asio::awaitable<int> browser_pid();

  // The page really answers within the health limit; false in time for a hung page.
  asio::awaitable<bool> is_healthy();

  // Closes each target, then the browser, and makes sure the process has ended (killed when it
  // does not end within the exit limit). Never throws; idempotent.
  asio::awaitable<void> stop();

  // Runs once per launch when the window goes away by itself (its page closed, the browser
  // ended or crashed, its page's renderer crashed), with the browser's exit code when it has
  // ended (waited for up to the exit limit); never for the closes that stop() causes. Set it
  // before launch.
  void set_close_handler(std::function<void(const BrowserEnd&)> handler) { on_close_ = std::move(handler); }

  std::pair<int, int> viewport() const { return {viewport_w_, viewport_h_}; }
  bool connected() const { return client_ && client_->connected(); }
  pid_t process_id() const { return client_ ? client_->pid() : -1; }
  const std::string& session_id() const { return session_id_; }
  // The page's target (the browser's one page of this window).
  const std::string& target_id() const { return target_id_; }
  DevToolsClient* client() { return client_.get(); }

 private:
  asio::awaitable<void> measure_viewport();
  void start_process(std::vector<std::string> switches, std::filesystem::path user_data_dir, bool headless);
  asio::awaitable<std::pair<int, int>> mouse(double norm_x, double norm_y, bool press);
  asio::awaitable<Json> page_call(std::string_view method, Json params = Json::object());
  // The call on the page's session and on each frame's of another site.
  asio::awaitable<void> on_every_session(std::string_view method, const Json& params);

  asio::any_io_executor ex_;
  DevToolsLimits limits_;
  std::unique_ptr<DevToolsClient> client_;
  void ended(BrowserEnd::Kind kind);
  asio::awaitable<void> report_end(BrowserEnd end, std::uint64_t run);
  DevToolsClient& live_client();

  std::string target_id_, session_id_;
  std::map<std::string, std::string> launch_env_;
  std::vector<std::string> init_scripts_;
  std::vector<std::string> bindings_;
  bool refuse_choosers_ = false;
  std::shared_ptr<const std::set<std::string>> frame_sessions_;  // the page's frames of other sites
  std::function<void(const BrowserEnd&)> on_close_;
  bool close_reported_ = false;
  std::uint64_t run_ = 0;  // counts launches and stops: a late report of an earlier run is dropped
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int viewport_w_ = 1920, viewport_h_ = 1080;
};

}  // namespace velmora::shellctl
