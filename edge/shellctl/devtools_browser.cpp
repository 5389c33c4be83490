#include "shellctl/devtools_browser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"

namespace velmora::shellctl {
namespace {

std::string pair_text(const std::pair<int, int>& p) {
  return std::to_string(p.first) + "," + std::to_string(p.second);
}

std::string decimal(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

int to_pixel(double norm, int size) {
  const double scaled = std::trunc(norm * size);
  if (!std::isfinite(scaled)) throw Error("click position is not a number: " + std::to_string(norm));
  return static_cast<int>(std::clamp(scaled, 0.0, static_cast<double>(size - 1)));
}

}  // namespace

std::string chromium_errors(const std::filesystem::path& log_file) {
  std::ifstream in(log_file);
  std::vector<std::string> said;
  for (std::string line; std::getline(in, line);) {
    // "[pid:tid:date:ERROR:source(line)] text"; the session bus's complaints are noise where a
    // service has no bus, and say nothing about why the browser ended. Nor do the zygotes'
    // broken pipes: they are written after the browser process has gone, and would push its
    // last words out of the lines kept.
    const auto end = line.find("] ");
    if (line.empty() || line[0] != '[' || end == std::string::npos) continue;
    const std::string head = line.substr(0, end);
    if (head.find(":ERROR:") == std::string::npos && head.find(":FATAL:") == std::string::npos) continue;
    if (head.find(":dbus/") != std::string::npos) continue;
    const std::string text = line.substr(end + 2);
    if (head.find(":content/zygote/") != std::string::npos && text.starts_with("write: Broken pipe")) continue;
    said.push_back(text);
  }
  constexpr std::size_t KEPT = 3;
  if (said.size() > KEPT) said.erase(said.begin(), said.end() - KEPT);
  std::string out;
  for (const auto& s : said) out += (out.empty() ? "" : "; ") + s;
  return out;
}

const std::vector<std::string>& base_switches() {
  static const std::vector<std::string> list{
      "--disable-infobars", "--noerrdialogs", "--disable-translate", "--no-first-run",
      "--disable-features=TranslateUI,SigninFlow,ChromeSignIn,ChromeWhatsNewUI",
      "--disable-extensions", "--disable-background-networking", "--disable-sync",
      "--disable-default-apps", "--no-default-browser-check",
      "--autoplay-policy=no-user-gesture-required", "--password-store=basic"};
  return list;
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

std::vector<std::string> window_switches(const WindowLaunch& launch, bool wayland) {
  std::vector<std::string> s = base_switches();
  if (wayland) {
    s.push_back("--ozone-platform=wayland");
    s.push_back("--use-angle=gl");
  }
  if (launch.screen_position) s.push_back("--window-position=" + pair_text(*launch.screen_position));
  if (launch.device_scale) s.push_back("--force-device-scale-factor=" + decimal(*launch.device_scale));
  if (launch.kiosk_mode) {
    s.push_back("--kiosk");
    s.push_back("--start-fullscreen");
    s.push_back("--window-size=" + pair_text(launch.window_size.value_or(std::pair{1920, 1080})));
    if (!launch.screen_position) s.push_back("--window-position=0,0");
    return s;
  }
  if (launch.window_size) s.push_back("--window-size=" + pair_text(*launch.window_size));
  if (launch.window_state == "maximized") s.push_back("--start-maximized");
  if (launch.window_state == "fullscreen") s.push_back("--start-fullscreen");
  s.push_back("--app=" + launch.content_url);
  if (launch.theme_dir) s.push_back("--load-extension=" + launch.theme_dir->string());
  return s;
}

std::optional<KeySpec> gesture_key(const std::string& key) {
  static const KeySpec keys[] = {{"ArrowRight", "ArrowRight", 39}, {"ArrowLeft", "ArrowLeft", 37},
                                 {"ArrowUp", "ArrowUp", 38},       {"ArrowDown", "ArrowDown", 40},
                                 {"Escape", "Escape", 27}};
  for (const auto& k : keys) {
    if (key == k.key) return k;
  }
  return std::nullopt;
}

std::vector<Json> key_press_events(const KeySpec& key) {
  std::vector<Json> events;
  for (const char* type : {"rawKeyDown", "keyUp"}) {
    events.push_back(Json{{"type", type},
                          {"key", key.key},
                          {"code", key.code},
                          {"windowsVirtualKeyCode", key.windows_virtual_key_code},
                          {"nativeVirtualKeyCode", key.windows_virtual_key_code}});
  }
  return events;
}

DevToolsBrowser::DevToolsBrowser(asio::any_io_executor ex, DevToolsLimits limits)
    : ex_(std::move(ex)), limits_(limits) {}

DevToolsClient& DevToolsBrowser::live_client() {
  if (!client_) throw DevToolsError("the browser window was stopped");
  return *client_;
}

asio::awaitable<Json> DevToolsBrowser::page_call(std::string_view method, Json params) {
  if (session_id_.empty()) throw DevToolsError(std::string(method) + ": no page session");
  co_return co_await live_client().call(method, std::move(params), session_id_, limits_.call);
}

void DevToolsBrowser::start_process(std::vector<std::string> switches, std::filesystem::path user_data_dir,
                                    bool headless) {
  BrowserProcessOptions options;
  options.switches = std::move(switches);
  options.user_data_dir = std::move(user_data_dir);
  options.headless = headless;
  options.env = launch_env_;
  live_client().launch(options);
}

asio::awaitable<void> DevToolsBrowser::launch(std::vector<std::string> switches,
                                              std::filesystem::path user_data_dir, std::string url,
                                              bool headless) {
  if (client_) co_await stop();
  client_ = std::make_unique<DevToolsClient>(ex_);
  const std::filesystem::path log_file = user_data_dir / "chromium.log";
  start_process(std::move(switches), std::move(user_data_dir), headless);
  close_reported_ = false;
  ++run_;
  client_->set_disconnect_handler([this] { ended(BrowserEnd::Kind::connection_ended); });
  client_->add_event_handler([this](const std::string& method, const Json& params, const std::string& session) {
    if (session_id_.empty()) return;
    if (method == "Target.detachedFromTarget" && params.value("sessionId", "") == session_id_) {
      ended(BrowserEnd::Kind::page_closed);
    } else if (method == "Inspector.targetCrashed" && session == session_id_) {
      // A load being waited for (a start's, a navigation's) never comes: it fails now, not
      // at its time limit.
      if (client_) client_->end_waits(session_id_, "the page's renderer crashed");
      ended(BrowserEnd::Kind::renderer_crashed);
    }
  });
  PageSession page;
  std::string failure;
  try {
    page = co_await attach_first_page([this]() -> DevToolsClient& { return live_client(); }, limits_.load,
                                      limits_.call);
  } catch (const DevToolsError& e) {
    failure = e.what();
  }
  // A browser that ends before it opens its page ("Target.getTargets: connection closed") says
  // why in its own log: that is the reason worth reporting.
  if (!failure.empty() && client_ && !client_->connected()) co_await client_->wait_for_exit(limits_.exit);
  if (!failure.empty() && client_ && !client_->connected()) {
    const std::optional<int> code = client_->exit_code();
    const std::string said = chromium_errors(log_file);
    throw DevToolsError("Chromium ended while starting" +
                        (code ? " (exit code " + std::to_string(*code) + ")" : std::string()) + ": " +
                        (said.empty() ? failure : said) + " (its log: " + log_file.string() + ")");
  }
  if (!failure.empty()) throw DevToolsError(failure);
  target_id_ = std::move(page.target_id);
  session_id_ = std::move(page.session_id);
  co_await page_call("Page.enable");
  co_await page_call("Runtime.enable");
  init_scripts_.clear();
  bindings_.clear();
  refuse_choosers_ = false;
  // A frame of another site runs in a process of its own, out of reach of the page's scripts:
  // each gets the same scripts on its own session before its first document.
  frame_sessions_ = co_await attach_frames(
      [this]() -> DevToolsClient& { return live_client(); }, session_id_,
      [this](std::string frame) -> asio::awaitable<void> {
        co_await live_client().call("Page.enable", Json::object(), frame, limits_.call);
        // A binding's calls are reported only where the runtime domain is on.
        if (!bindings_.empty()) co_await live_client().call("Runtime.enable", Json::object(), frame, limits_.call);
        for (const std::string& name : std::vector(bindings_)) {
          Json binding{{"name", name}};
          co_await live_client().call("Runtime.addBinding", std::move(binding), frame, limits_.call);
        }
        if (refuse_choosers_) {
          Json refuse{{"enabled", true}, {"cancel", true}};
          co_await live_client().call("Page.setInterceptFileChooserDialog", std::move(refuse), frame, limits_.call);
        }
        for (const std::string& source : std::vector(init_scripts_)) {
          Json script{{"source", source}};
          co_await live_client().call("Page.addScriptToEvaluateOnNewDocument", std::move(script), frame, limits_.call);
        }
      },
      limits_.call);
  if (url.empty()) url = "about:blank";
  co_await navigate(url);
}

asio::awaitable<void> DevToolsBrowser::navigate(const std::string& url) {
  auto loaded = live_client().arm_event("Page.loadEventFired", session_id_);
  Json params{{"url", url}};
  const Json result = co_await page_call("Page.navigate", std::move(params));
  if (result.contains("errorText") && !result["errorText"].get<std::string>().empty()) {
    throw DevToolsError("could not load " + url + ": " + result["errorText"].get<std::string>());
  }
  co_await live_client().wait_event(loaded, limits_.load);
  co_await measure_viewport();
}

asio::awaitable<void> DevToolsBrowser::measure_viewport() {
  const Json size = co_await evaluate("[window.innerWidth, window.innerHeight]");
  viewport_w_ = size.at(0).get<int>();
  viewport_h_ = size.at(1).get<int>();
}

asio::awaitable<std::pair<int, int>> DevToolsBrowser::mouse(double norm_x, double norm_y, bool press) {
  const int x = to_pixel(norm_x, viewport_w_), y = to_pixel(norm_y, viewport_h_);
  Json move{{"type", "mouseMoved"}, {"x", x}, {"y", y}};
  co_await page_call("Input.dispatchMouseEvent", std::move(move));
  if (press) {
    static constexpr const char* BUTTON_EVENTS[] = {"mousePressed", "mouseReleased"};
    for (const char* type : BUTTON_EVENTS) {
      Json button{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
      co_await page_call("Input.dispatchMouseEvent", std::move(button));
    }
  }
  co_return std::pair{x, y};
}

asio::awaitable<std::pair<int, int>> DevToolsBrowser::click(double norm_x, double norm_y) {
  co_return co_await mouse(norm_x, norm_y, true);
}

asio::awaitable<std::pair<int, int>> DevToolsBrowser::move_cursor(double norm_x, double norm_y) {
  co_return co_await mouse(norm_x, norm_y, false);
}

asio::awaitable<void> DevToolsBrowser::press_key(const std::string& key) {
  const auto spec = gesture_key(key);
  if (!spec) throw Error("not a gesture key: '" + key + "'");
  for (Json& event : key_press_events(*spec)) co_await page_call("Input.dispatchKeyEvent", std::move(event));
}

asio::awaitable<void> DevToolsBrowser::apply_zoom(double level) {
  co_await evaluate(fmt::format(
      "((z) => {{ const p = location.pathname;"
      " const dash = {};"
      " document.documentElement.style.zoom = dash ? '' : String(z); return true; }})({})",
      DASHBOARD_PATH_TEST, decimal(level)));
}

asio::awaitable<Json> DevToolsBrowser::evaluate(const std::string& expression) {
  Json params{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
  const Json result = co_await page_call("Runtime.evaluate", std::move(params));
  if (result.contains("exceptionDetails")) {
    const Json& d = result["exceptionDetails"];
    std::string text = d.contains("exception") ? d["exception"].value("description", "") : "";
    if (text.empty()) text = d.value("text", "exception");
    throw DevToolsError("page script failed: " + text);
  }
  co_return result.value("result", Json::object()).value("value", Json());
}

asio::awaitable<void> DevToolsBrowser::on_every_session(std::string_view method, const Json& params) {
  co_await page_call(method, params);
  if (!frame_sessions_) co_return;
  for (const std::string& frame : std::vector(frame_sessions_->begin(), frame_sessions_->end())) {
    co_await live_client().call(method, params, frame, limits_.call);
  }
}

asio::awaitable<void> DevToolsBrowser::add_init_script(const std::string& source) {
  init_scripts_.push_back(source);
  const Json params{{"source", source}};
  co_await on_every_session("Page.addScriptToEvaluateOnNewDocument", params);
}

asio::awaitable<void> DevToolsBrowser::add_binding(const std::string& name) {
  bindings_.push_back(name);
  const Json params{{"name", name}};
  co_await on_every_session("Runtime.addBinding", params);
}

asio::awaitable<void> DevToolsBrowser::refuse_file_choosers() {
  refuse_choosers_ = true;
  const Json params{{"enabled", true}, {"cancel", true}};
  co_await on_every_session("Page.setInterceptFileChooserDialog", params);
}

asio::awaitable<void> DevToolsBrowser::activate() {
  co_await page_call("Page.bringToFront");
}

asio::awaitable<BrowserWindowBounds> DevToolsBrowser::window_bounds() {
  const Json window = co_await page_call("Browser.getWindowForTarget");
  Json params{{"windowId", window.at("windowId")}};
  const Json answer = co_await page_call("Browser.getWindowBounds", std::move(params));
  const Json bounds = answer.at("bounds");
  co_return BrowserWindowBounds{bounds.value("left", 0), bounds.value("top", 0), bounds.value("width", 0),
                                bounds.value("height", 0), bounds.value("windowState", "normal")};
}

asio::awaitable<void> DevToolsBrowser::set_window_state(const std::string& state) {
  const Json window = co_await page_call("Browser.getWindowForTarget");
  const Json id = window.at("windowId");
  Json normal{{"windowId", id}, {"bounds", {{"windowState", "normal"}}}};
  co_await page_call("Browser.setWindowBounds", std::move(normal));
  Json target{{"windowId", id}, {"bounds", {{"windowState", state}}}};
  co_await page_call("Browser.setWindowBounds", std::move(target));
}

asio::awaitable<int> DevToolsBrowser::browser_pid() {
  const Json info = co_await live_client().call("SystemInfo.getProcessInfo", Json::object(), {}, limits_.call);
  for (const auto& p : info.value("processInfo", Json::array())) {
    if (p.value("type", "") == "browser") co_return p.value("id", -1);
  }
  throw DevToolsError("the process list names no browser process");
}

asio::awaitable<bool> DevToolsBrowser::is_healthy() {
  if (!connected() || session_id_.empty()) co_return false;
  try {
    Json params{{"expression", "1+1"}, {"returnByValue", true}};
    const Json r = co_await live_client().call("Runtime.evaluate", std::move(params), session_id_, limits_.health);
    co_return r.value("result", Json::object()).value("value", 0) == 2;
  } catch (const DevToolsError&) {
    co_return false;
  }
}

void DevToolsBrowser::ended(BrowserEnd::Kind kind) {
  if (close_reported_ || session_id_.empty()) return;
  close_reported_ = true;
  session_id_.clear();
  if (kind == BrowserEnd::Kind::renderer_crashed) {
    // The browser runs on: there is no exit to wait for.
    if (on_close_) on_close_(BrowserEnd{kind, std::nullopt});
    return;
  }
  asio::co_spawn(ex_, report_end(BrowserEnd{kind, std::nullopt}, run_), asio::detached);
}

asio::awaitable<void> DevToolsBrowser::report_end(BrowserEnd end, std::uint64_t run) {
  // How the browser ended tells an operator's close (its orderly exit) from a crash: its exit
  // code is asked every few milliseconds until it comes or the exit limit passes.
  const auto alive = alive_;
  asio::steady_timer pause(ex_);
  const auto deadline = std::chrono::steady_clock::now() + limits_.exit;
  for (;;) {
    if (!*alive || run != run_ || !client_) co_return;  // stopped or launched again meanwhile
    end.exit_code = client_->exit_code();
    if (end.exit_code || std::chrono::steady_clock::now() >= deadline) break;
    pause.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (on_close_) on_close_(end);
}

asio::awaitable<void> DevToolsBrowser::stop() {
  if (!client_) co_return;
  auto log = get_logger("edge.browser_control");
  // The client moves out first: operations that interleave with the stop find no session and
  // fail at once, a second stop finds nothing to do, and the closes below are not reported.
  const std::unique_ptr<DevToolsClient> client = std::move(client_);
  close_reported_ = true;
  ++run_;
  target_id_.clear();
  session_id_.clear();
  if (client->connected()) {
    try {
      // Each target closes on its own first, so a page that hangs cannot keep Browser.close from
      // ending the others; a failure here still leads to Browser.close and the process check.
      const Json targets = co_await client->call("Target.getTargets", Json::object(), {}, limits_.call);
      for (const auto& t : targets.value("targetInfos", Json::array())) {
        if (t.value("type", "") != "page") continue;
        Json params{{"targetId", t.value("targetId", "")}};
        co_await client->call("Target.closeTarget", std::move(params), {}, limits_.call);
      }
    } catch (const std::exception& e) {
      log->debug("Closing the browser's pages failed: {}", e.what());
    }
    try {
      if (client->connected()) co_await client->call("Browser.close", Json::object(), {}, limits_.call);
    } catch (const DevToolsError& e) {
      // Chromium often ends before it answers Browser.close; the exit check below decides.
      log->debug("Browser.close: {}", e.what());
    }
  }
  if (!co_await client->wait_for_exit(limits_.exit)) {
    log->warn("Chromium did not end within {} ms after Browser.close; it was killed", limits_.exit.count());
  }
}

}  // namespace velmora::shellctl
