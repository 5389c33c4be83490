#include "shellctl/browser_control.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/logging.h"
#include "core/pyround.h"
#include "core/text.h"
#include "platform/monitors.h"

namespace velmora::shellctl {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.browser_control");
  return logger;
}

bool names_display(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// A display the screens unit can ask about windows (X11; a Wayland compositor answers nothing).
bool x_display() { return names_display("DISPLAY"); }

// Quotes a value the way the GPU lines print it: 'text', or None when Chromium does not say.
std::string repr(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return "None";
  return "'" + record[key].get<std::string>() + "'";
}

// Chromium's graphics devices as "vendor device", "; " between them. A software renderer
// (SwiftShader, what Chromium draws with where no graphics card is usable) is named as such.
std::string gpu_devices_text(const Json& devices) {
  std::string out;
  for (const auto& d : devices) {
    std::string entry;
    for (const char* key : {"vendorString", "deviceString"}) {
      if (!d.is_object() || !d.contains(key) || !d[key].is_string() || d[key].get<std::string>().empty()) continue;
      entry += (entry.empty() ? "" : " ") + d[key].get<std::string>();
    }
    if (entry.empty()) entry = "an unnamed device";
    if (ascii_lower(entry).find("swiftshader") != std::string::npos) entry += " (a software renderer, not a graphics card)";
    out += (out.empty() ? "" : "; ") + entry;
  }
  return out.empty() ? "none reported" : out;
}

}  // namespace

std::optional<std::string> pdf_method(const std::string& action) {
  if (action == "navigate_forward") return "nextPage";
  if (action == "navigate_back") return "prevPage";
  return std::nullopt;
}

std::optional<std::string> gesture_action_key(const std::string& action) {
  static const std::pair<const char*, const char*> table[] = {
      {"navigate_forward", "ArrowRight"}, {"navigate_back", "ArrowLeft"}, {"next_slide", "ArrowRight"},
      {"prev_slide", "ArrowLeft"},        {"escape", "Escape"},           {"dial_up", "ArrowUp"},
      {"dial_down", "ArrowDown"}};
  for (const auto& [name, key] : table) {
    if (action == name) return key;
  }
  return std::nullopt;
}

std::string key_handler_script(bool zoom_keys) {
  // Runs in every frame. Frames pass Escape and the zoom keys up to the top page, which alone
  // talks to the server (a relative address in a frame would resolve against the frame's own
  // origin); the top page passes the arrows down into the content frame. No event is ever
  // cancelled: the page still sees every key.
  return std::string("(() => {\n  const VQ_ZOOM_KEYS = ") + (zoom_keys ? "true" : "false") + R"(;
  const FORWARDED = ['Escape', '+', '=', '-'];
  const top_frame = window === window.top;
  const post = (path) => { try { fetch(path, {method: 'POST', keepalive: true}).catch(() => {}); } catch (e) {} };
  const on_key = (e) => {
    if (!top_frame) {
      if (FORWARDED.includes(e.key)) window.top.postMessage({type: 'vq-key', key: e.key, code: e.code}, '*');
      return;
    }
    const p = location.pathname;
    const dashboard = p === '/kiosk' || p === '/kiosk/';
    if (e.key === 'Escape') {
      post(dashboard ? '/api/browser/minimize' : '/api/kiosk/exit');
    } else if (e.key === '+' || e.key === '=') {
      if (VQ_ZOOM_KEYS && !dashboard) post('/api/zoom/in');
    } else if (e.key === '-') {
      if (VQ_ZOOM_KEYS && !dashboard) post('/api/zoom/out');
    } else if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      const cf = document.getElementById('contentFrame');
      if (cf && cf.contentWindow) {
        try {
          cf.contentWindow.dispatchEvent(new KeyboardEvent('keydown', {key: e.key, code: e.code, bubbles: true}));
        } catch (err) {}
      }
    }
  };
  window.addEventListener('keydown', on_key, true);
  if (top_frame) {
    window.addEventListener('message', (m) => {
      const d = m.data;
      if (!d || d.type !== 'vq-key' || !d.key || !FORWARDED.includes(d.key)) return;
      window.dispatchEvent(new KeyboardEvent('keydown', {key: d.key, code: d.code, bubbles: true}));
    });
  }
})();)";
}

BrowserControl::BrowserControl(asio::any_io_executor ex, std::string profile_name, BrowserControlOptions options)
    : ex_(ex), profile_name_(std::move(profile_name)), options_(std::move(options)), browser_(ex, options_.limits) {
  browser_.set_close_handler([this] { handle_page_close(); });
}

BrowserControl::~BrowserControl() { remove_kiosk_profile(); }

bool BrowserControl::headless() const {
  if (options_.headless) return *options_.headless;
  return !names_display("DISPLAY") && !names_display("WAYLAND_DISPLAY");
}

void BrowserControl::remove_kiosk_profile() {
  if (!kiosk_profile_) return;
  std::error_code ignored;
  fs::remove_all(*kiosk_profile_, ignored);
  kiosk_profile_.reset();
}

Task<void> BrowserControl::start(StartRequest request) {
  zoom_level_ = py_round(request.zoom_level, 2);
  kiosk_mode_ = request.kiosk_mode;
  std::exception_ptr failure;
  try {
    WindowLaunch launch;
    launch.content_url = request.content_url;
    launch.kiosk_mode = request.kiosk_mode;
    launch.screen_position = request.screen_position;
    launch.window_size = request.window_size;
    launch.device_scale = request.device_scale;
    launch.window_state = request.window_state;
    fs::path profile;
    if (request.kiosk_mode) {
      // A kiosk window keeps nothing between runs: a fresh profile each start, removed by stop.
      remove_kiosk_profile();
      std::string pattern = (fs::temp_directory_path() / "velmora-kiosk-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw OsError("could not create the kiosk window's profile folder in /tmp");
      kiosk_profile_ = profile = pattern;
    } else {
      profile = options_.install_root / "data" / profile_name_;
      fs::create_directories(profile);
      const fs::path theme = options_.install_root / "ui" / "chrome_theme";
      if (!fs::is_regular_file(theme / "manifest.json")) {
        throw FileNotFoundError("Title bar theme missing: " + theme.string() +
                                ". It is listed in deploy/windows/manifest.txt; a package without it opens with a "
                                "grey title bar.");
      }
      launch.theme_dir = theme;
    }
    std::vector<std::string> switches = window_switches(launch, wayland_session());
    if (!request.kiosk_mode) {
      // The theme is an extension: the base list's blanket ban would keep it out.
      std::erase(switches, std::string("--disable-extensions"));
    }
    co_await browser_.launch(std::move(switches), profile, "", headless());
    if (request.kiosk_mode) {
      co_await gpu_probe();
    } else {
      log()->warn("GPU info query failed: skip GPU probe on the app-window path");
    }
    co_await browser_.add_init_script(key_handler_script(options_.zoom_keys));
    running_ = true;
    if (request.kiosk_mode) co_await fullscreen();
    co_await browser_.navigate(request.content_url);
    asio::steady_timer settle(ex_, std::chrono::milliseconds(100));
    co_await settle.async_wait(asio::use_awaitable);
    co_await browser_.activate();
    co_await browser_.apply_zoom(zoom_level_);
    const auto [w, h] = browser_.viewport();
    log()->info("Browser started: {} (viewport {}x{})", request.content_url, w, h);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    running_ = false;
    log()->error("Browser start failed: {}", error_text(failure));
    std::rethrow_exception(failure);
  }
}

Task<void> BrowserControl::gpu_probe() {
  std::string error;
  try {
    const Json info = co_await browser_.client()->call("SystemInfo.getInfo", Json::object(), {},
                                                       options_.limits.call);
    const Json gpu = info.value("gpu", Json::object());
    log()->info("GPU featureStatus: {}", gpu.value("featureStatus", Json::object()).dump());
    const Json aux = gpu.value("auxAttributes", Json::object());
    log()->info("GPU renderer: gl_renderer={} gl_vendor={} gl_version={}", repr(aux, "glRenderer"),
                repr(aux, "glVendor"), repr(aux, "glVersion"));
    log()->info("GPU devices: {}", gpu_devices_text(gpu.value("devices", Json::array())));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) log()->warn("GPU info query failed: {}", error);
}

Task<void> BrowserControl::stop() {
  running_ = false;
  stopping_ = true;
  try {
    co_await browser_.stop();
    log()->info("Browser stopped");
  } catch (const std::exception& e) {
    log()->error("Browser stop error: {}", e.what());
  }
  remove_kiosk_profile();
  stopping_ = false;
}

void BrowserControl::handle_page_close() {
  if (stopping_ || !running_) return;
  running_ = false;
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

Task<bool> BrowserControl::navigate(std::string url) {
  if (!live()) co_return false;
  std::string error;
  try {
    co_await browser_.navigate(url);
    co_await browser_.apply_zoom(zoom_level_);
    const auto [w, h] = browser_.viewport();
    log()->info("Browser navigated: {} (viewport {}x{})", url, w, h);
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log()->error("Navigate failed: {}", error);
  co_return false;
}

Task<void> BrowserControl::apply_zoom() {
  if (!live()) co_return;
  co_await browser_.apply_zoom(zoom_level_);
}

Task<double> BrowserControl::zoom_in() {
  zoom_level_ = py_round(std::min(2.5, zoom_level_ + 0.1), 2);
  co_await apply_zoom();
  co_return zoom_level_;
}

Task<double> BrowserControl::zoom_out() {
  zoom_level_ = py_round(std::max(0.5, zoom_level_ - 0.1), 2);
  co_await apply_zoom();
  co_return zoom_level_;
}

Task<void> BrowserControl::set_state(const char* state, const char* done, const char* failed) {
  if (!live()) co_return;
  std::string error;
  try {
    co_await browser_.set_window_state(state);
    log()->info("{}", done);
    co_return;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log()->error("{}: {}", failed, error);
}

Task<void> BrowserControl::minimize() { co_await set_state("minimized", "Browser minimized", "Minimize error"); }
Task<void> BrowserControl::fullscreen() { co_await set_state("fullscreen", "Browser fullscreen", "Fullscreen error"); }

Task<bool> BrowserControl::is_healthy() {
  if (!live()) co_return false;
  const bool answered = co_await browser_.is_healthy();
  if (!answered) running_ = false;
  co_return answered;
}

Task<void> BrowserControl::click(double norm_x, double norm_y) {
  if (!live()) co_return;
  std::string error;
  try {
    const auto [x, y] = co_await browser_.click(norm_x, norm_y);
    log()->info("Click at ({}, {}) [norm: {:.3f}, {:.3f}]", x, y, norm_x, norm_y);
    co_return;
  } catch (const DevToolsError& e) {
    error = e.what();
  }
  log()->error("Click dispatch error: {}", error);
}

Task<void> BrowserControl::move_cursor(double norm_x, double norm_y) {
  if (!live()) co_return;
  // Called at the cursor rate: a failed move stays silent (the next one follows at once).
  try {
    co_await browser_.move_cursor(norm_x, norm_y);
  } catch (const DevToolsError&) {
  }
}

Task<void> BrowserControl::execute_gesture_action(std::string action) {
  if (!live()) co_return;
  if (const auto method = pdf_method(action)) {
    std::string error;
    try {
      const Json turned = co_await browser_.evaluate(
          "(() => {  const cf = document.getElementById('contentFrame');  if (cf?.contentWindow?." + *method +
          ") { cf.contentWindow." + *method + "(); return true; }  return false;})()");
      if (turned == Json(true)) {
        log()->info("PDF {}() (action={})", *method, action);
        co_return;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) log()->debug("PDF {} not available: {}", *method, error);
  }
  const auto key = gesture_action_key(action);
  if (!key) {
    log()->warn("Unknown gesture action: {}", action);
    co_return;
  }
  std::string error;
  try {
    co_await browser_.press_key(*key);
    const char* direction = *key == "ArrowRight" ? "NEXT page" : *key == "ArrowLeft" ? "PREV page" : "no page turn";
    log()->info("Key press: {} ({})", *key, direction);
    co_return;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log()->error("Key press error: {}", error);
}

Task<std::optional<int>> BrowserControl::browser_pid() {
  if (!live()) co_return std::nullopt;
  std::string error;
  try {
    const int pid = co_await browser_.browser_pid();
    co_return pid;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log()->warn("Could not read the browser process id: {}", error);
  co_return std::nullopt;
}

Task<std::optional<std::string>> BrowserControl::window_monitor() {
  if (!live()) co_return std::nullopt;
  std::string error;
  try {
    const int pid = co_await browser_.browser_pid();
    const auto ask = [pid] { return platform::monitor_for_pid(pid); };
    auto screen = co_await run_blocking(desktop_, ask);
    co_return screen;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log()->warn("Could not read which screen the window is on: {}", error);
  co_return std::nullopt;
}

Task<std::optional<WindowBoundsInfo>> BrowserControl::window_bounds() {
  if (!live()) co_return std::nullopt;
  std::string error;
  try {
    const BrowserWindowBounds b = co_await browser_.window_bounds();
    co_return WindowBoundsInfo{b.left, b.top, b.width, b.height, b.window_state};
  } catch (const std::exception& e) {
    error = e.what();
  }
  log()->debug("Could not read window bounds: {}", error);
  co_return std::nullopt;
}

Task<std::optional<std::uint64_t>> BrowserControl::os_window() {
  const auto pid = co_await browser_pid();
  if (!pid) co_return std::nullopt;
  const auto ask = [id = *pid] { return platform::window_for_pid(id); };
  const auto window = co_await run_blocking(desktop_, ask);
  co_return window;
}

Task<bool> BrowserControl::minimize_os_window() {
  const auto pid = co_await browser_pid();
  if (!pid) co_return false;
  const auto ask = [id = *pid] { return platform::minimize_window_for_pid(id); };
  const bool done = co_await run_blocking(desktop_, ask);
  co_return done;
}

Task<bool> BrowserControl::restore_os_window() {
  const auto pid = co_await browser_pid();
  if (!pid) co_return false;
  const auto ask = [id = *pid] { return platform::restore_window_for_pid(id); };
  const bool done = co_await run_blocking(desktop_, ask);
  co_return done;
}

Task<void> BrowserControl::bring_to_front() {
  if (!live()) co_return;
  std::string error;
  try {
    co_await browser_.activate();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    log()->error("Bring to front error: {}", error);
    co_return;
  }
  // Activating the tab raises the window under a kiosk compositor; a plain X11 window manager
  // also needs the window itself raised.
  if (x_display()) {
    const auto pid = co_await browser_pid();
    if (pid) {
      const auto ask = [id = *pid] { return platform::raise_window_for_pid(id); };
      const bool raised = co_await run_blocking(desktop_, ask);
      if (!raised) log()->debug("The window manager did not raise the browser window");
    }
  }
  log()->info("Browser brought to front");
}

}  // namespace velmora::shellctl
