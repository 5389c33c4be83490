#include "shellctl/browser_control.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/logging.h"
#include "core/pyround.h"
#include "core/text.h"
#include "platform/monitors.h"
#include "shellctl/page_refusals.h"
#include "shellctl/show_guard.h"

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

// The kiosk window profiles in the temporary folder: this prefix and mkdtemp's six letters and
// digits.
constexpr std::string_view KIOSK_PROFILE_PREFIX = "velmora-kiosk-";

bool is_kiosk_profile_name(const std::string& name) {
  if (name.size() != KIOSK_PROFILE_PREFIX.size() + 6 || !name.starts_with(KIOSK_PROFILE_PREFIX)) return false;
  return std::all_of(name.begin() + KIOSK_PROFILE_PREFIX.size(), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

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
    const dashboard = )" + std::string(DASHBOARD_PATH_TEST) + R"(;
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

int remove_stale_kiosk_profiles(const fs::path& folder) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_kiosk_profile_name(name)) continue;
    // Not a folder, a symbolic link, or not this user's to open: not ours to remove.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    std::error_code empty_ec;
    const bool stale = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       !fs::is_empty(entry.path(), empty_ec) && !empty_ec;
    if (stale) {
      std::error_code remove_ec;
      fs::remove_all(entry.path(), remove_ec);
      if (!remove_ec) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

BrowserControl::BrowserControl(asio::any_io_executor ex, std::string profile_name, BrowserControlOptions options)
    : ex_(ex),
      profile_name_(std::move(profile_name)),
      options_(std::move(options)),
      browser_(ex, options_.limits),
      pages_(options_.show_window ? std::make_unique<ShowPageKeeper>(ex, options_.show_pages) : nullptr),
      relaunch_(options_.recovery),
      launching_(ex),
      recovery_timer_(ex) {
  browser_.set_close_handler([this](const BrowserEnd& end) { handle_window_end(end); });
}

BrowserControl::~BrowserControl() {
  *alive_ = false;
  remove_kiosk_profile();
}

bool display_named() { return names_display("DISPLAY") || names_display("WAYLAND_DISPLAY"); }

bool BrowserControl::headless() const { return options_.headless.value_or(!display_named()); }

void remove_singleton_folder(const fs::path& profile) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(profile / "SingletonSocket", ec);
  if (ec) return;
  const fs::path folder = link.parent_path();
  if (!folder.filename().string().starts_with("org.chromium.Chromium.")) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  fs::remove_all(folder, ec);
}

void BrowserControl::remove_kiosk_profile() {
  if (!kiosk_profile_) return;
  remove_singleton_folder(*kiosk_profile_);
  std::error_code ignored;
  fs::remove_all(*kiosk_profile_, ignored);
  kiosk_profile_.reset();
  if (kiosk_profile_lock_ >= 0) ::close(kiosk_profile_lock_);
  kiosk_profile_lock_ = -1;
}

Task<void> BrowserControl::start(StartRequest request) {
  zoom_level_ = py_round(request.zoom_level, 2);
  kiosk_mode_ = request.kiosk_mode;
  // The caller's start takes over from a recovery that is waiting or launching.
  const std::uint64_t generation = ++generation_;
  recovery_timer_.cancel();
  const auto guard = co_await launching_.lock();
  relaunch_ = RelaunchPolicy(options_.recovery);
  last_place_.reset();
  std::exception_ptr failure;
  try {
    co_await launch(std::move(request));
  } catch (const platform::DisplayNotReady&) {
    // A display that is not up yet is not a failure of the browser: the caller waits for it.
    running_ = false;
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  running_ = false;
  // The display went away while the window opened: the caller waits for it as for one not up yet.
  if (const auto down = co_await display_down()) throw platform::DisplayNotReady(*down);
  // A stop (or a later start) that came in while the window opened ended this start: that is
  // no failure of the browser.
  if (generation != generation_) {
    log()->info("Browser start cut short by a stop: {}", error_text(failure));
  } else {
    log()->error("Browser start failed: {}", error_text(failure));
  }
  std::rethrow_exception(failure);
}

Task<void> BrowserControl::launch(StartRequest request, pid_t behind) {
  std::exception_ptr failure;
  try {
    co_await open_window(std::move(request), behind);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // What the failed start opened goes with it: a browser left half-started would end later and
  // be taken for a crash of its own, and a kiosk profile would stay behind.
  if (pages_) pages_->release();
  co_await browser_.stop();
  co_await release_guards();
  remove_kiosk_profile();
  std::rethrow_exception(failure);
}

Task<void> BrowserControl::open_window(StartRequest request, pid_t behind) {
  relaunch_.launched(std::chrono::steady_clock::now());
  WindowLaunch launch;
  launch.content_url = request.content_url;
  launch.kiosk_mode = request.kiosk_mode;
  launch.screen_position = request.screen_position;
  launch.window_size = request.window_size;
  launch.device_scale = request.device_scale;
  launch.window_state = request.window_state;
  fs::path profile;
  // The browser of an earlier start (a crashed one too) ends before the next one begins; a stop
  // meanwhile ends this start.
  const std::uint64_t generation = generation_;
  if (pages_) pages_->release();
  co_await browser_.stop();
  if (generation != generation_) throw Error("the window was stopped while it was starting");
  remove_singleton_folder(options_.install_root / "data" / profile_name_);
  // A display that is named but not up yet (a display manager that starts after the service)
  // fails the start at once; the caller waits for it. Asked off the loop: a connection to a hung
  // X server does not return.
  const auto accepts = [] { return platform::display_accepts(); };
  if (!headless() && !co_await run_blocking(desktop_, accepts)) {
    if (const auto display = platform::session_display()) throw platform::DisplayNotReady(*display);
  }
  cover_ = request.kiosk_mode ? co_await screen_to_cover(request) : std::nullopt;
  if (request.kiosk_mode) {
    // A kiosk window keeps nothing between runs: a fresh profile each start, removed by stop;
    // what killed runs left behind goes first.
    remove_kiosk_profile();
    const fs::path temp = fs::temp_directory_path();
    remove_stale_kiosk_profiles(temp);
    std::string pattern = (temp / (std::string(KIOSK_PROFILE_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw OsError("could not create the kiosk window's profile folder in " + temp.string());
    kiosk_profile_ = profile = pattern;
    // Held as long as the profile is in use: the next start's clean-up leaves it alone.
    kiosk_profile_lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (kiosk_profile_lock_ >= 0) ::flock(kiosk_profile_lock_, LOCK_EX | LOCK_NB);
  } else {
    profile = options_.install_root / "data" / profile_name_;
    fs::create_directories(profile);
    const fs::path theme = options_.install_root / "ui" / "chrome_theme";
    if (!fs::is_regular_file(theme / "manifest.json")) {
      throw FileNotFoundError("Title bar theme missing: " + theme.string() +
                              ". It is listed in deploy/windows/manifest.txt; a package without it opens with a "
                              "grey title bar.");
    }
    // Chromium writes its cache of a theme ("Cached Theme.pak") into the folder it loads the
    // theme from: it loads a fresh copy in the window's own profile, never the install's files.
    const fs::path copy = profile / "chrome_theme";
    fs::remove_all(copy);
    fs::copy(theme, copy, fs::copy_options::recursive);
    launch.theme_dir = copy;
  }
  std::vector<std::string> switches = window_switches(launch, wayland_session());
  if (!request.kiosk_mode) {
    // The theme is an extension: the base list's blanket ban would keep it out.
    std::erase(switches, std::string("--disable-extensions"));
  }
  // A window that opens behind another is stacked below it before it shows, and stays below it
  // while this browser runs (where no window manager runs; the guard does nothing where one does).
  co_await release_guards();
  if (behind > 0 && !headless() && x_display()) {
    const auto take_over = [this, behind] { behind_guard_ = std::make_unique<platform::StackBelow>(behind); };
    co_await run_blocking(desktop_, take_over);
  }
  // The show's browser prints nothing, by any road of any page, and has no PDF viewer (whose
  // print button would).
  // Nor does it hand a page's address to the desktop, or answer a page with a dialog of its own.
  std::map<std::string, std::string> env;
  if (options_.show_window) {
    set_profile_printing(profile, false);
    set_profile_pdf_viewer(profile, false);
    env = refuse_desktop_and_prompts(profile, true);
  }
  browser_.set_launch_env(std::move(env));
  co_await browser_.launch(std::move(switches), profile, "", headless());
  if (options_.show_window && !headless() && x_display()) {
    // What the browser could still open of its own (a road the profile's settings miss) is put
    // away at once, and the focus comes back to the show.
    const auto keep = [this, pid = browser_.process_id()] { show_keeper_ = std::make_unique<platform::KeepInFront>(pid); };
    co_await run_blocking(desktop_, keep);
  }
  if (request.kiosk_mode) {
    co_await gpu_probe();
  } else {
    log()->warn("GPU info query failed: skip GPU probe on the app-window path");
  }
  if (options_.show_window) {
    co_await guard_show_window(browser_);
    co_await refuse_show_prompts(browser_);
  }
  if (pages_) co_await pages_->attach(browser_);
  co_await browser_.add_init_script(key_handler_script(options_.zoom_keys));
  running_ = true;
  if (request.kiosk_mode) co_await fullscreen();
  co_await browser_.navigate(request.content_url);
  asio::steady_timer settle(ex_, std::chrono::milliseconds(100));
  co_await settle.async_wait(asio::use_awaitable);
  // A window that opens behind another is not activated: the activation's raise the guard would
  // turn into "below", but the focus it takes the guard can only give back after the fact, so the
  // window behind would hold it for a moment. It is activated when it is asked to the front.
  if (!(behind > 0 && behind_guard_)) co_await browser_.activate();
  co_await browser_.apply_zoom(zoom_level_);
  current_url_ = request.content_url;
  started_ = std::move(request);
  const auto [w, h] = browser_.viewport();
  log()->info("Browser started: {} (viewport {}x{})", current_url_, w, h);
}

Task<std::optional<platform::Rect>> BrowserControl::screen_to_cover(const StartRequest& request) {
  if (headless() || !x_display() || wayland_session()) co_return std::nullopt;
  const auto list = [] { return platform::list_monitors(); };
  const auto screens = co_await run_blocking(desktop_, list);
  if (screens.empty()) co_return std::nullopt;
  const auto [x, y] = request.screen_position.value_or(std::pair{screens.front().x, screens.front().y});
  const platform::MonitorEntry* chosen = &screens.front();
  for (const auto& m : screens) {
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) {
      chosen = &m;
      break;
    }
  }
  co_return platform::Rect{chosen->x, chosen->y, chosen->width, chosen->height};
}

Task<void> BrowserControl::cover_screen() {
  if (!cover_ || !browser_.connected()) co_return;
  // Where no window manager sizes it, Chromium keeps a full-screen window a pixel short of the
  // screen each way: the window system places it, and the view follows a moment later.
  const platform::Rect want = *cover_;
  const pid_t pid = browser_.process_id();
  asio::steady_timer pause(ex_);
  auto deadline = std::chrono::steady_clock::now() + options_.limits.load;
  const auto again = [&]() -> Task<bool> {
    if (std::chrono::steady_clock::now() > deadline || !browser_.connected()) co_return false;
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    co_return true;
  };
  std::string missed = "its window did not show";
  try {
    const auto shown = [pid] { return platform::window_for_pid(pid).has_value(); };
    while (!co_await run_blocking(desktop_, shown)) {
      if (!co_await again()) throw Error(missed);
    }
    missed = "the window system kept another size";
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto place = [pid, want] { return platform::place_window_for_pid(pid, want); };
    while (!co_await run_blocking(desktop_, place)) {
      if (!co_await again()) throw Error(missed);
    }
    missed = "the page kept its old size";
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const Json size = Json::array({want.width, want.height});
    while (co_await browser_.evaluate("[innerWidth, innerHeight].map((v) => Math.round(v * devicePixelRatio))") != size) {
      if (!co_await again()) throw Error(missed);
    }
    co_return;
  } catch (const std::exception& e) {
    missed = e.what();
  }
  log()->warn("The kiosk window does not cover its screen {}x{} at {},{} exactly: {}", want.width, want.height, want.x,
              want.y, missed);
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
  ++generation_;
  recovery_timer_.cancel();
  running_ = false;
  stopping_ = true;
  if (pages_) pages_->release();
  try {
    co_await browser_.stop();
    log()->info("Browser stopped");
  } catch (const std::exception& e) {
    log()->error("Browser stop error: {}", e.what());
  }
  co_await release_guards();
  remove_singleton_folder(options_.install_root / "data" / profile_name_);
  remove_kiosk_profile();
  stopping_ = false;
}

Task<void> BrowserControl::close_remains(std::uint64_t generation) {
  const auto alive = alive_;
  // After a launch that holds the lock, or before the next: never beside one.
  const auto guard = co_await launching_.lock();
  if (!*alive || generation != generation_) co_return;
  if (pages_) pages_->release();
  co_await browser_.stop();
  if (!*alive || generation != generation_) co_return;
  co_await release_guards();
  remove_kiosk_profile();
}

Task<void> BrowserControl::release_behind() {
  const auto release = [this] { behind_guard_.reset(); };
  co_await run_blocking(desktop_, release);
}

Task<void> BrowserControl::release_guards() {
  const auto release = [this] {
    behind_guard_.reset();
    show_keeper_.reset();
  };
  co_await run_blocking(desktop_, release);
}

Task<bool> BrowserControl::navigate(std::string url) {
  if (!live()) co_return false;
  std::string error;
  try {
    co_await browser_.navigate(url);
    current_url_ = url;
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
Task<void> BrowserControl::fullscreen() {
  co_await set_state("fullscreen", "Browser fullscreen", "Fullscreen error");
  if (live()) co_await cover_screen();
}

Task<bool> BrowserControl::is_healthy() {
  if (!live()) co_return false;
  const bool answered = co_await browser_.is_healthy();
  if (!answered) running_ = false;
  // The show's page must also be its browser's visible page: any other that stands in front is
  // closed (and the show's made the visible one again).
  if (answered && pages_) co_await pages_->sweep();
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
    const WindowBoundsInfo place{b.left, b.top, b.width, b.height, b.window_state};
    if (place.windowState != "minimized") last_place_ = place;
    co_return place;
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
  // Asked to the front: it no longer stays behind the other window.
  co_await release_behind();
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
