#include "shell.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.h"
#include "page_scripts.h"
#include "platform/child_process.h"
#include "platform/monitors.h"
#include "shellctl/devtools_browser.h"
#include "shellctl/devtools_client.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using shellctl::DevToolsError;

constexpr auto CALL_LIMIT = 10s;
constexpr auto START_LIMIT = 30s;

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::uint64_t tick_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The engine's network error numbers for the texts DevTools reports.
int net_error_code(const std::string& text) {
  static const std::pair<const char*, int> codes[] = {
      {"net::ERR_FAILED", -2},          {"net::ERR_ABORTED", -3},
      {"net::ERR_FILE_NOT_FOUND", -6},  {"net::ERR_TIMED_OUT", -7},
      {"net::ERR_ACCESS_DENIED", -10},  {"net::ERR_BLOCKED_BY_CLIENT", -20},
      {"net::ERR_BLOCKED_BY_RESPONSE", -27},
      {"net::ERR_CONNECTION_CLOSED", -100}, {"net::ERR_CONNECTION_RESET", -101},
      {"net::ERR_CONNECTION_REFUSED", -102}, {"net::ERR_CONNECTION_ABORTED", -103},
      {"net::ERR_CONNECTION_FAILED", -104},  {"net::ERR_NAME_NOT_RESOLVED", -105},
      {"net::ERR_INTERNET_DISCONNECTED", -106}, {"net::ERR_ADDRESS_UNREACHABLE", -109},
      {"net::ERR_CONNECTION_TIMED_OUT", -118}, {"net::ERR_NAME_RESOLUTION_FAILED", -137},
      {"net::ERR_INVALID_URL", -300},   {"net::ERR_DISALLOWED_URL_SCHEME", -301},
      {"net::ERR_UNKNOWN_URL_SCHEME", -302}, {"net::ERR_TOO_MANY_REDIRECTS", -310},
      {"net::ERR_UNSAFE_PORT", -312},
      {"net::ERR_EMPTY_RESPONSE", -324}, {"net::ERR_INVALID_RESPONSE", -320}};
  for (const auto& [name, code] : codes) {
    if (text == name) return code;
  }
  return -2;
}

// The console severities of the engine: 1 verbose, 2 info, 3 warning, 4 error.
int console_level(const std::string& type) {
  if (type == "debug") return 1;
  if (type == "warning") return 3;
  if (type == "error" || type == "assert") return 4;
  return 2;
}

std::string console_text(const Json& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text += ' ';
    if (a.contains("value")) {
      const Json& v = a["value"];
      text += v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (a.contains("unserializableValue")) {
      text += a["unserializableValue"].get<std::string>();
    } else {
      text += a.value("description", a.value("type", ""));
    }
  }
  return text;
}

int clamp_point(double fraction, int size) {
  if (size <= 0) return 0;
  const double scaled = std::trunc(fraction * size);
  if (!std::isfinite(scaled)) return 0;
  return static_cast<int>(std::clamp(scaled, 0.0, static_cast<double>(size - 1)));
}

double number(const Json& c, const char* key) {
  const auto it = c.find(key);
  return it != c.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::string text(const Json& c, const char* key) {
  const auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct GestureKey {
  const char* action;
  const char* key;
};
constexpr GestureKey GESTURE_KEYS[] = {{"navigate_forward", "ArrowRight"}, {"navigate_back", "ArrowLeft"},
                                       {"next_slide", "ArrowRight"},       {"prev_slide", "ArrowLeft"},
                                       {"escape", "Escape"},               {"dial_up", "ArrowUp"},
                                       {"dial_down", "ArrowDown"}};

// The monitor-covering rectangle: the monitor nearest to (x, y), or none when the desktop
// reports no monitor.
std::optional<platform::MonitorEntry> nearest_monitor(int x, int y) {
  std::optional<platform::MonitorEntry> best;
  long best_d = 0;
  for (const auto& m : platform::list_monitors()) {
    const long dx = x < m.x ? m.x - x : (x >= m.x + m.width ? x - (m.x + m.width - 1) : 0);
    const long dy = y < m.y ? m.y - y : (y >= m.y + m.height ? y - (m.y + m.height - 1) : 0);
    const long d = dx * dx + dy * dy;
    if (!best || d < best_d) best = m, best_d = d;
  }
  return best;
}

bool touches_a_monitor(int l, int t, int w, int h) {
  const auto monitors = platform::list_monitors();
  if (monitors.empty()) return true;  // nothing to judge by: take the placement as given
  for (const auto& m : monitors) {
    if (l < m.x + m.width && m.x < l + w && t < m.y + m.height && m.y < t + h) return true;
  }
  return false;
}

}  // namespace

Shell::Shell(ShellOptions options) : opt_(std::move(options)), io_(*new asio::io_context(1)) {
  // The loop is never destroyed: detached threads (the input reader, the parent watch) may
  // still post to it while the process ends.
}

Shell::~Shell() { stop_frames(); }

void Shell::stop_frames() {
  {
    std::lock_guard lock(frame_mutex_);
    frame_stop_ = true;
  }
  frame_ready_.notify_all();
  if (frame_thread_.joinable()) frame_thread_.join();
}

void Shell::post_quit() {
  asio::post(io_, [this] { quit_task(); });
}

int Shell::run() {
  asio::signal_set signals(io_, SIGINT, SIGTERM, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    quit_task();
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  asio::co_spawn(io_, startup(), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "start-up failed: %s\n", ex.what());
    }
    exit_code_ = exit_code_ ? exit_code_ : 1;
    io_.stop();
  });
  io_.run();
  signals.cancel();
  client_.reset();  // ends a browser that is still running
  stop_frames();
  if (sender_) sender_->release();
  return exit_code_;
}

asio::awaitable<void> Shell::startup() {
  try {
    co_await launch_engine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: CefInitialize failed: %s\n", e.what());
    exit_code_ = 1;
    io_.stop();
    co_return;
  }
  if (opt_.parent_pid != 0) start_parent_watch();

  Json started{{"mode", mode_name(opt_.mode)}, {"url", opt_.url}, {"pid", static_cast<int>(::getpid())}};
  if (!opt_.app_id.empty()) {
    started["app_id"] = opt_.app_id;
    started["relaunch"] = opt_.relaunch_cmd;
  }
  write_event("started", std::move(started));

  if (opt_.mode == ShellMode::offscreen) {
    if (!opt_.shot) {
      try {
        sender_ = std::make_unique<FrameSender>(opt_.sender);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "FATAL: frame sender set-up failed: %s\n", e.what());
        exit_code_ = 2;
        io_.stop();
        co_return;
      }
      std::fprintf(stderr, "frame sender '%s' publishing at %s\n", sender_->name().c_str(),
                   frame_segment_name(sender_->name()).c_str());
    }
    frame_thread_ = std::thread([this] { frame_worker(); });
  }

  // The browser exists from here on: commands are carried out, --seconds counts from now.
  browser_ = true;
  if (opt_.seconds > 0) {
    seconds_timer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::seconds(opt_.seconds));
    seconds_timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) quit_task();
    });
  }
  std::thread([this] { read_commands(STDIN_FILENO, [this](Json c) { enqueue(std::move(c)); }); }).detach();

  if (fit_client_) {
    // Fitted on the blank page, before the first load, so that the page loads at its size.
    try {
      Json expr{{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}};
      const Json r = co_await page("Runtime.evaluate", std::move(expr));
      page_w_ = r["result"]["value"].at(0).get<int>();
      page_h_ = r["result"]["value"].at(1).get<int>();
      if (page_w_ != opt_.width || page_h_ != opt_.height) co_await fit_client_area();
    } catch (const std::exception&) {
      // the window keeps Chromium's size
    }
    fit_client_ = false;
  }
  co_await navigate(opt_.url);
}

asio::awaitable<void> Shell::start_screencast() {
  // Started once the first page has loaded: during a navigation that changes the renderer the
  // engine refuses it. It then runs for the life of the page, across later navigations.
  screencast_on_ = true;
  try {
    Json cast{{"format", "png"}, {"maxWidth", opt_.width}, {"maxHeight", opt_.height}, {"everyNthFrame", 1}};
    co_await page("Page.startScreencast", std::move(cast));
  } catch (const std::exception& e) {
    screencast_on_ = false;  // tried again at the next load end
    if (std::getenv("VELMORA_SHELL_DEBUG")) std::fprintf(stderr, "Page.startScreencast failed: %s\n", e.what());
  }
}

asio::awaitable<void> Shell::launch_engine() {
  std::vector<std::string> switches = shellctl::base_switches();
  switches.push_back("--deny-permission-prompts");
  // Every popup reaches the popup rule below (its address loads in the page), as with a click.
  switches.push_back("--disable-popup-blocking");
  if (opt_.scale > 0) {
    // Fixed notation with six decimals: 1.5 gives 1.500000.
    switches.push_back("--force-device-scale-factor=" + std::to_string(opt_.scale));
  }
  const bool covering = opt_.mode == ShellMode::kiosk || (opt_.mode == ShellMode::window && opt_.state == "fullscreen");
  if (opt_.mode == ShellMode::offscreen) {
    switches.push_back("--window-size=" + std::to_string(opt_.width) + "," + std::to_string(opt_.height));
    switches.push_back("--hide-scrollbars");
  } else {
    if (shellctl::wayland_session()) {
      switches.push_back("--ozone-platform=wayland");
    }
    switches.push_back("--class=" + (opt_.app_id.empty() ? std::string("VelmoraShellWindow") : opt_.app_id));
    if (covering) {
      int px = 0, py = 0;
      if (opt_.has_position) px = opt_.x, py = opt_.y;
      else if (opt_.has_placement) px = opt_.left, py = opt_.top;
      const auto m = nearest_monitor(px, py);
      const int mx = m ? m->x : px, my = m ? m->y : py;
      const int mw = m ? m->width : opt_.width, mh = m ? m->height : opt_.height;
      switches.push_back("--window-position=" + std::to_string(mx) + "," + std::to_string(my));
      switches.push_back("--window-size=" + std::to_string(mw) + "," + std::to_string(mh));
      switches.push_back("--kiosk");
      switches.push_back("--start-fullscreen");
      fullscreen_ = true;
    } else {
      if (opt_.has_placement &&
          touches_a_monitor(opt_.left, opt_.top, opt_.placement_width, opt_.placement_height)) {
        switches.push_back("--window-position=" + std::to_string(opt_.left) + "," + std::to_string(opt_.top));
        switches.push_back("--window-size=" + std::to_string(opt_.placement_width) + "," +
                           std::to_string(opt_.placement_height));
      } else {
        if (opt_.has_position) {
          switches.push_back("--window-position=" + std::to_string(opt_.x) + "," + std::to_string(opt_.y));
        }
        switches.push_back("--window-size=" + std::to_string(opt_.width) + "," + std::to_string(opt_.height));
        fit_client_ = fit_wanted_ = opt_.state != "maximized";
      }
      if (opt_.state == "maximized") switches.push_back("--start-maximized");
      switches.push_back("--app=about:blank");
    }
  }
  for (const auto& s : opt_.engine_switches) switches.push_back(s);

  client_ = std::make_unique<shellctl::DevToolsClient>(io_.get_executor());
  shellctl::BrowserProcessOptions po;
  if (const char* program = std::getenv("VELMORA_SHELL_CHROMIUM"); program && *program) po.program = program;
  po.switches = std::move(switches);
  po.user_data_dir = std::filesystem::path(opt_.cache) / "chromium";
  po.headless = opt_.mode == ShellMode::offscreen;
  po.first_url = opt_.mode == ShellMode::window && !covering ? "" : "about:blank";
  client_->launch(po);
  client_->set_disconnect_handler([this] { browser_gone(); });
  client_->add_event_handler([this](const std::string& m, const Json& p, const std::string& s) {
    on_devtools_event(m, p, s);
  });

  shellctl::PageSession first = co_await shellctl::attach_first_page(
      [this]() -> shellctl::DevToolsClient& { return *client_; }, START_LIMIT, CALL_LIMIT);
  target_id_ = std::move(first.target_id);
  session_id_ = std::move(first.session_id);
  Json discover{{"discover", true}};
  co_await client_->call("Target.setDiscoverTargets", std::move(discover), {}, CALL_LIMIT);
  co_await page("Page.enable");
  co_await page("Runtime.enable");
  Json binding{{"name", BRIDGE_BINDING}};
  co_await page("Runtime.addBinding", std::move(binding));
  Json script{{"source", std::string(KEY_BRIDGE) + "(\"" + mode_name(opt_.mode) + "\");"}};
  co_await page("Page.addScriptToEvaluateOnNewDocument", std::move(script));
  // Keys go to the page's focused element even while the desktop gives the window no focus
  // (a kiosk without a window manager, a window behind another): the shell's input comes from
  // the main program, not from the keyboard.
  Json focus{{"enabled", true}};
  co_await page("Emulation.setFocusEmulationEnabled", std::move(focus));
  if (opt_.mode == ShellMode::offscreen) {
    Json metrics{{"width", opt_.width}, {"height", opt_.height},
                 {"deviceScaleFactor", opt_.scale > 0 ? opt_.scale : 1.0}, {"mobile", false}};
    co_await page("Emulation.setDeviceMetricsOverride", std::move(metrics));
    Json transparent{{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}};
    co_await page("Emulation.setDefaultBackgroundColorOverride", std::move(transparent));
  }
  const Json tree = co_await page("Page.getFrameTree");
  main_frame_id_ = tree["frameTree"]["frame"].value("id", "");
}

asio::awaitable<Json> Shell::page(const char* method, Json params) {
  if (!client_ || session_id_.empty()) throw DevToolsError(std::string(method) + ": no page session");
  co_return co_await client_->call(method, std::move(params), session_id_, CALL_LIMIT);
}

void Shell::page_detached(const char* method, Json params) {
  asio::co_spawn(
      io_,
      [this, method, params = std::move(params)]() mutable -> asio::awaitable<void> {
        try {
          co_await page(method, std::move(params));
        } catch (const std::exception& e) {
          // A call that nothing waits for: its failure changes nothing; shown when debugging.
          if (std::getenv("VELMORA_SHELL_DEBUG")) std::fprintf(stderr, "%s failed: %s\n", method, e.what());
        }
      },
      asio::detached);
}

// ---- events of the page ----

void Shell::on_devtools_event(const std::string& method, const Json& params, const std::string& session) {
  if (session.empty()) {
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      on_popup(params.value("targetInfo", Json::object()), method == "Target.targetCreated");
    } else if (method == "Target.targetDestroyed" && params.value("targetId", "") == target_id_) {
      browser_gone();
    } else if (method == "Target.detachedFromTarget" && params.value("sessionId", "") == session_id_) {
      browser_gone();
    }
    return;
  }
  if (session != session_id_) return;
  if (method == "Page.frameNavigated") {
    const Json& frame = params["frame"];
    if (!frame.contains("parentId")) {
      main_frame_id_ = frame.value("id", main_frame_id_);
      main_url_ = frame.value("url", "") + frame.value("urlFragment", "");
    }
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", "") == main_frame_id_) main_url_ = params.value("url", main_url_);
  } else if (method == "Page.frameStoppedLoading") {
    on_load_end(params.value("frameId", "") == main_frame_id_);
  } else if (method == "Runtime.consoleAPICalled") {
    on_console(params);
  } else if (method == "Runtime.exceptionThrown") {
    const Json& d = params["exceptionDetails"];
    std::string message = d.contains("exception") ? d["exception"].value("description", "") : "";
    if (message.empty()) message = d.value("text", "Uncaught exception");
    write_event("console", Json{{"level", 4}, {"text", message}, {"source", d.value("url", "")},
                                {"line", d.value("lineNumber", 0) + 1}});
  } else if (method == "Runtime.bindingCalled") {
    on_binding(params);
  } else if (method == "Page.screencastFrame") {
    on_screencast_frame(params);
  }
}

void Shell::on_load_end(bool main_frame) {
  if (!browser_) return;
  page_detached("Runtime.evaluate", Json{{"expression", CAPABILITY_PROBE}});
  if (!main_frame) return;
  page_loaded_ = true;
  if (opt_.mode == ShellMode::offscreen && !screencast_on_) asio::co_spawn(io_, start_screencast(), asio::detached);
  if (!gpu_reported_) page_detached("Runtime.evaluate", Json{{"expression", RENDERER_PROBE}});
  // The view size is read from the page as it is now, before "ready" is written.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        if (opt_.mode != ShellMode::offscreen) {
          try {
            Json expr{{"expression", "[innerWidth, innerHeight, devicePixelRatio]"}, {"returnByValue", true}};
            const Json r = co_await page("Runtime.evaluate", std::move(expr));
            const Json v = r["result"]["value"];
            page_w_ = v.at(0).get<int>();
            page_h_ = v.at(1).get<int>();
            page_scale_ = v.at(2).get<double>();
            // The window's frame may be laid out only after the blank page was measured (a
            // loaded desktop): fit again while the client area is still off.
            if (fit_attempts_ < 3 && fit_wanted_ && (page_w_ != opt_.width || page_h_ != opt_.height)) {
              ++fit_attempts_;
              co_await fit_client_area();
            }
            // A window drops input that comes before its first frame at the current size: "ready"
            // waits for two animation frames, so the main program's first click counts.
            Json painted{{"expression", "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"},
                         {"awaitPromise", true}};
            co_await client_->call("Runtime.evaluate", std::move(painted), session_id_, std::chrono::seconds(3));
          } catch (const std::exception&) {
            // a page that does not answer keeps the last known size
          }
        }
        const auto [w, h] = view_size();
        write_event("ready", Json{{"width", w}, {"height", h}, {"scale", device_scale()}, {"url", main_url_}});
      },
      asio::detached);
}

void Shell::on_console(const Json& params) {
  const std::string message = console_text(params.value("args", Json::array()));
  const std::string gpu = GPU_MARKER, caps = CAPS_MARKER;
  if (message.compare(0, gpu.size(), gpu) == 0) {
    gpu_reported_ = true;
    write_event("gpu", Json{{"renderer", message.substr(gpu.size())}});
    return;
  }
  if (message.compare(0, caps.size(), caps) == 0) {
    pdf_pages_ = message.find("pdf=1") != std::string::npos;
    write_event("capabilities", Json{{"pdf", pdf_pages_}});
    return;
  }
  std::string source;
  int line = 0;
  const Json frames = params.contains("stackTrace") ? params["stackTrace"].value("callFrames", Json::array())
                                                    : Json::array();
  if (!frames.empty()) {
    source = frames[0].value("url", "");
    line = frames[0].value("lineNumber", 0) + 1;
  }
  write_event("console", Json{{"level", console_level(params.value("type", "log"))},
                              {"text", message},
                              {"source", source},
                              {"line", line}});
}

void Shell::on_binding(const Json& params) {
  if (params.value("name", "") != BRIDGE_BINDING) return;
  const Json r = Json::parse(params.value("payload", ""), nullptr, false);
  if (!r.is_object()) return;
  const std::string kind = r.value("kind", "");
  if (kind == "viewport") {
    if (r.value("width", 0) > 0 && r.value("height", 0) > 0) {
      page_w_ = r.value("width", 0);
      page_h_ = r.value("height", 0);
      page_scale_ = r.value("scale", 0.0);
    }
  } else if (kind == "media" || kind == "prompt") {
    write_event("permission",
                Json{{"kind", kind},
                     {"origin", r.value("origin", "")},
                     {"requested", r.value("requested", 0)},
                     {"granted", false},
                     {"why", kind == "media" ? "refused: devices are opened by the app, not the page"
                                             : "refused: no permission prompt can be answered here"}});
  }
}

void Shell::on_popup(const Json& info, bool created) {
  if (info.value("type", "") != "page") return;
  const std::string id = info.value("targetId", "");
  if (id.empty() || id == target_id_) return;
  if (created) {
    if (info.value("openerId", "") != target_id_) return;
    popups_.insert(id);
  } else if (!popups_.count(id)) {
    return;
  }
  // No popup window is ever shown: its address loads in the page instead.
  const std::string url = info.value("url", "");
  const bool known = !url.empty() && url != "about:blank";
  if (!known && created) {
    // window.open() without an address: refused; one with an address reports it shortly.
    auto timer = std::make_shared<asio::steady_timer>(io_, 2s);
    timer->async_wait([this, timer, id](const boost::system::error_code&) {
      if (popups_.erase(id) && client_) {
        asio::co_spawn(io_, client_->call("Target.closeTarget", Json{{"targetId", id}}, {}, CALL_LIMIT),
                       asio::detached);
      }
    });
    return;
  }
  if (!known) return;
  popups_.erase(id);
  asio::co_spawn(io_, client_->call("Target.closeTarget", Json{{"targetId", id}}, {}, CALL_LIMIT), asio::detached);
  page_detached("Page.navigate", Json{{"url", url}});
}

void Shell::browser_gone() {
  if (closing_ || !browser_) {
    if (!closing_ && !browser_) io_.stop();  // the engine ended before the browser was set up
    return;
  }
  // The window was closed (or the engine ended) without a quit: the operator's close.
  if (report_close_) write_event("closed");
  asio::co_spawn(io_, close_browser(), asio::detached);
}

// ---- commands ----

void Shell::enqueue(Json command) {
  asio::post(io_, [this, command = std::move(command)]() mutable {
    queue_.push_back(std::move(command));
    if (!draining_) {
      draining_ = true;
      asio::co_spawn(io_, drain(), asio::detached);
    }
  });
}

asio::awaitable<void> Shell::drain() {
  while (!queue_.empty()) {
    const Json command = std::move(queue_.front());
    queue_.pop_front();
    try {
      co_await execute(command);
    } catch (const std::exception& e) {
      // The engine failed the op (a hung page, a closed connection): the op's own refusal.
      write_reply(command_id(command), false, std::string(text(command, "op")) + " failed: " + e.what());
    }
  }
  draining_ = false;
}

asio::awaitable<void> Shell::navigate(std::string url) {
  try {
    Json params{{"url", url}};
    const Json r = co_await page("Page.navigate", std::move(params));
    const std::string error = r.value("errorText", "");
    if (!error.empty() && error != "net::ERR_ABORTED") {
      write_event("load_error", Json{{"code", net_error_code(error)}, {"error", error}, {"url", url}});
    }
  } catch (const DevToolsError& e) {
    write_event("load_error", Json{{"code", -2}, {"error", e.what()}, {"url", url}});
  }
}

asio::awaitable<std::optional<Json>> Shell::window_info() {
  if (opt_.mode == ShellMode::offscreen || !client_) co_return std::nullopt;
  try {
    Json params{{"targetId", target_id_}};
    const Json w = co_await client_->call("Browser.getWindowForTarget", std::move(params), {}, CALL_LIMIT);
    co_return w;
  } catch (const DevToolsError&) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> Shell::execute(const Json& c) {
  const std::int64_t id = command_id(c);
  const std::string op = text(c, "op");
  if (!browser_ || closing_) {
    write_reply(id, false, "no browser");
    co_return;
  }
  if (op == "navigate") {
    page_loaded_ = pdf_pages_ = gpu_reported_ = false;
    write_reply(id, true);
    asio::co_spawn(io_, navigate(text(c, "url")), asio::detached);
  } else if (op == "move" || op == "click") {
    const auto [w, h] = view_size();
    const int px = clamp_point(number(c, "x"), w), py = clamp_point(number(c, "y"), h);
    Json move{{"type", "mouseMoved"}, {"x", px}, {"y", py}};
    co_await page("Input.dispatchMouseEvent", std::move(move));
    if (op == "click") {
      static constexpr const char* BUTTON_EVENTS[] = {"mousePressed", "mouseReleased"};
      for (const char* type : BUTTON_EVENTS) {
        Json button{{"type", type}, {"x", px}, {"y", py}, {"button", "left"}, {"clickCount", 1}};
        co_await page("Input.dispatchMouseEvent", std::move(button));
      }
    }
    write_reply(id, true, std::nullopt, Json{{"x", px}, {"y", py}});
  } else if (op == "gesture") {
    const std::string action = text(c, "action");
    const GestureKey* g = nullptr;
    for (const auto& k : GESTURE_KEYS) {
      if (action == k.action) g = &k;
    }
    if (!g) {
      write_reply(id, false, "unknown gesture action: " + action);
      co_return;
    }
    if (pdf_pages_ && (action == "navigate_forward" || action == "navigate_back")) {
      const std::string js = std::string("document.getElementById('contentFrame').contentWindow.") +
                             (action == "navigate_forward" ? "nextPage" : "prevPage") + "()";
      page_detached("Runtime.evaluate", Json{{"expression", js}});
      write_reply(id, true, std::nullopt, Json{{"via", "pdf"}});
      co_return;
    }
    const auto spec = shellctl::gesture_key(g->key);
    // rawKeyDown with the virtual key code runs the key's default action (an arrow scrolls).
    static constexpr const char* KEY_EVENTS[] = {"rawKeyDown", "keyUp"};
    for (const char* type : KEY_EVENTS) {
      Json key{{"type", type},
               {"key", spec->key},
               {"code", spec->code},
               {"windowsVirtualKeyCode", spec->windows_virtual_key_code},
               {"nativeVirtualKeyCode", spec->windows_virtual_key_code}};
      co_await page("Input.dispatchKeyEvent", std::move(key));
    }
    write_reply(id, true, std::nullopt, Json{{"via", "key"}});
  } else if (op == "eval") {
    page_detached("Runtime.evaluate", Json{{"expression", text(c, "js")}});
    write_reply(id, true);
  } else if (op == "ping") {
    write_reply(id, true, std::nullopt, Json{{"loaded", page_loaded_}});
  } else if (op == "bounds") {
    const auto w = co_await window_info();
    if (!w) {
      write_reply(id, false, "no window");
      co_return;
    }
    const Json b = (*w)["bounds"];
    std::string state = b.value("windowState", "normal");
    if (state != "minimized" && fullscreen_) state = "fullscreen";
    write_reply(id, true, std::nullopt,
                Json{{"left", b.value("left", 0)},
                     {"top", b.value("top", 0)},
                     {"width", b.value("width", 0)},
                     {"height", b.value("height", 0)},
                     {"windowState", state}});
  } else if (op == "shot") {
    if (!opt_.shot) {
      write_reply(id, false, "not started with --shot");
      co_return;
    }
    const std::string path = text(c, "path");
    if (path.empty()) {
      write_reply(id, false, "shot needs a path");
      co_return;
    }
    if (opt_.mode != ShellMode::offscreen) {
      write_reply(id, false, "no client");  // window shells render no offscreen frames
      co_return;
    }
    pending_shot_ = PendingShot{path, id};  // replaces a shot still waiting for its paint
    if (!shot_capturing_) asio::co_spawn(io_, shot_capture(), asio::detached);
  } else if (op == "minimize" || op == "restore") {
    const auto w = co_await window_info();
    if (w) {
      Json params{{"windowId", (*w)["windowId"]},
                  {"bounds", {{"windowState", op == "minimize" ? "minimized" : (fullscreen_ ? "fullscreen" : "normal")}}}};
      try {
        co_await client_->call("Browser.setWindowBounds", std::move(params), {}, CALL_LIMIT);
      } catch (const DevToolsError&) {
        // the window manager decides; the answer only says whether there is a window
      }
    }
    write_reply(id, w.has_value());
  } else if (op == "front") {
    const auto w = co_await window_info();
    if (!w) {
      write_reply(id, false, "no window");
      co_return;
    }
    if ((*w)["bounds"].value("windowState", "") == "minimized") {
      Json params{{"windowId", (*w)["windowId"]}, {"bounds", {{"windowState", "normal"}}}};
      co_await client_->call("Browser.setWindowBounds", std::move(params), {}, CALL_LIMIT);
    }
    co_await page("Page.bringToFront");
    Json focus{{"expression", "document.hasFocus()"}, {"returnByValue", true}};
    const Json r = co_await page("Runtime.evaluate", std::move(focus));
    write_reply(id, true, std::nullopt, Json{{"front", r["result"].value("value", false)}});
  } else if (op == "open") {
    std::string path = text(c, "path");
    if (path.empty()) {
      write_reply(id, false, "open needs a path");
      co_return;
    }
    // A path that starts with "-" would read as an option of the opener.
    if (path[0] == '-') path = "./" + path;
    const std::string opener = platform::find_program("xdg-open");
    std::thread([id, path, opener] {
      bool ok = false;
      if (!opener.empty()) {
        try {
          ok = platform::run_command({opener, path}, 60s).exit_status == 0;
        } catch (const std::exception&) {
          ok = false;
        }
      }
      if (ok) write_reply(id, true);
      else write_reply(id, false, "the shell would not open that path");
    }).detach();
  } else if (op == "pickfile") {
    const std::string zenity = platform::find_program("zenity");
    if (opt_.mode == ShellMode::offscreen) {
      write_reply(id, false, "no window to own the dialog");
      co_return;
    }
    if (zenity.empty()) {
      write_reply(id, false, "the file dialog could not be shown or returned no file");
      co_return;
    }
    std::vector<std::string> argv{zenity, "--file-selection"};
    if (!text(c, "title").empty()) argv.push_back("--title=" + text(c, "title"));
    if (!text(c, "folder").empty()) argv.push_back("--filename=" + text(c, "folder") + "/");
    if (!text(c, "filter").empty()) {
      std::string patterns = text(c, "filter");
      std::replace(patterns.begin(), patterns.end(), ';', ' ');
      const std::string label = text(c, "filter_label").empty() ? text(c, "filter") : text(c, "filter_label");
      argv.push_back("--file-filter=" + label + " | " + patterns);
    }
    std::thread([id, argv] {
      try {
        const auto r = platform::run_command(argv, std::chrono::hours(1));
        std::string path = r.out;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        if (r.exit_status == 0 && !path.empty()) write_reply(id, true, std::nullopt, Json{{"path", path}});
        else if (r.exit_status == 1) write_reply(id, true, std::nullopt, Json{{"cancelled", true}});
        else write_reply(id, false, "the file dialog could not be shown or returned no file");
      } catch (const std::exception&) {
        write_reply(id, false, "the file dialog could not be shown or returned no file");
      }
    }).detach();
  } else if (op == "quit") {
    write_reply(id, true);
    report_close_ = false;
    asio::co_spawn(io_, close_browser(), asio::detached);
  } else {
    write_reply(id, false, "unknown op: " + op);
  }
}

asio::awaitable<void> Shell::fit_client_area() {
  // --width and --height give a titled window's client area; Chromium's window size is the
  // outer one, so the frame it draws is added once the page shows how much it takes.
  fit_client_ = false;
  const auto w = co_await window_info();
  if (!w) co_return;
  const Json b = (*w)["bounds"];
  Json params{{"windowId", (*w)["windowId"]},
              {"bounds",
               {{"width", b.value("width", opt_.width) + opt_.width - page_w_},
                {"height", b.value("height", opt_.height) + opt_.height - page_h_}}}};
  co_await client_->call("Browser.setWindowBounds", std::move(params), {}, CALL_LIMIT);
  Json expr{{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}};
  const Json r = co_await page("Runtime.evaluate", std::move(expr));
  page_w_ = r["result"]["value"].at(0).get<int>();
  page_h_ = r["result"]["value"].at(1).get<int>();
}

std::pair<int, int> Shell::view_size() const {
  if (opt_.mode == ShellMode::offscreen) return {opt_.width, opt_.height};
  if (page_w_ > 0 && page_h_ > 0) return {page_w_, page_h_};
  return {opt_.width, opt_.height};
}

double Shell::device_scale() const {
  if (opt_.scale > 0) return opt_.scale;
  if (opt_.mode != ShellMode::offscreen && page_scale_ > 0) return page_scale_;
  return 1.0;
}

// ---- stopping ----

void Shell::quit_task() {
  report_close_ = false;
  if (!browser_) {
    io_.stop();  // no browser (yet, or any more): the loop ends at once
    return;
  }
  asio::co_spawn(io_, close_browser(), asio::detached);
}

asio::awaitable<void> Shell::close_browser() {
  if (closing_) co_return;  // the close already under way ends the process
  closing_ = true;
  if (client_ && client_->connected()) {
    if (opt_.mode == ShellMode::offscreen) page_detached("Page.stopScreencast");
    try {
      co_await client_->call("Browser.close", Json::object(), {}, 3s);
    } catch (const DevToolsError&) {
      // Chromium often ends before it answers; the exit wait decides
    }
  }
  if (client_) co_await client_->wait_for_exit(5s);
  before_close();
}

void Shell::before_close() {
  browser_ = false;
  stop_frames();  // the frame thread is the sender's only other user
  if (sender_) sender_->release();
  io_.stop();
}

void Shell::start_parent_watch() {
  const std::uint32_t pid = opt_.parent_pid;
  std::thread([this, pid] {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      if (errno == ESRCH) {
        // Already gone before the watch began: the same as ending now.
        std::fprintf(stderr, "parent pid %u exited; shutting down\n", pid);
        post_quit();
        return;
      }
      std::fprintf(stderr, "cannot open parent pid %u (error %d); not watching it\n", pid, errno);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    std::fprintf(stderr, "parent pid %u exited; shutting down\n", pid);
    post_quit();
  }).detach();
}

// ---- offscreen frames ----

void Shell::on_screencast_frame(const Json& params) {
  const int cast_session = params.value("sessionId", 0);
  const double ts = params.contains("metadata") ? params["metadata"].value("timestamp", 0.0) : 0.0;
  FrameJob job;
  job.png_base64 = params.value("data", "");
  job.timestamp_us = ts > 0 ? static_cast<std::int64_t>(ts * 1e6) : wall_us();
  if (pending_shot_) {
    job.shot = std::move(pending_shot_);
    pending_shot_.reset();
  }
  submit(std::move(job));
  // The engine sends the next frame only after this one is acknowledged: the acknowledgement
  // waits out the rest of the frame interval, which holds the rate at --fps at most.
  const auto interval = std::chrono::microseconds(opt_.fps > 0 ? 1000000 / opt_.fps : 0);
  const auto now = std::chrono::steady_clock::now();
  const auto due = std::max(now, last_ack_ + interval);
  last_ack_ = due;
  if (!ack_timer_) ack_timer_ = std::make_unique<asio::steady_timer>(io_);
  ack_timer_->expires_at(due);
  ack_timer_->async_wait([this, cast_session](const boost::system::error_code& ec) {
    if (!ec && browser_ && !closing_) page_detached("Page.screencastFrameAck", Json{{"sessionId", cast_session}});
  });
}

asio::awaitable<void> Shell::shot_capture() {
  // A still page paints nothing: capture the view once so that the pending shot has its paint.
  shot_capturing_ = true;
  try {
    Json params{{"format", "png"}};
    const Json r = co_await page("Page.captureScreenshot", std::move(params));
    if (pending_shot_) {
      FrameJob job;
      job.png_base64 = r.value("data", "");
      job.timestamp_us = wall_us();
      job.shot = std::move(pending_shot_);
      job.counted = false;
      pending_shot_.reset();
      submit(std::move(job));
    }
  } catch (const std::exception&) {
    if (pending_shot_) {
      write_reply(pending_shot_->id, false, "AddBitmap failed");
      pending_shot_.reset();
    }
  }
  shot_capturing_ = false;
}

void Shell::submit(FrameJob job) {
  {
    std::lock_guard lock(frame_mutex_);
    // Newest wins; a shot waiting in the replaced frame moves to the newer one.
    if (frame_slot_ && frame_slot_->shot && !job.shot) job.shot = std::move(frame_slot_->shot);
    frame_slot_ = std::move(job);
  }
  frame_ready_.notify_one();
}

void Shell::count_frame() {
  // Every frame here came through CPU memory (decoded from the engine's screencast).
  if (const auto r = stats_.count(true, tick_ms())) write_event("stats", Json{{"fps", r->fps}, {"path", r->path}});
}

void Shell::frame_worker() {
  for (;;) {
    FrameJob job;
    {
      std::unique_lock lock(frame_mutex_);
      frame_ready_.wait(lock, [this] { return frame_stop_ || frame_slot_.has_value(); });
      if (frame_stop_) return;
      job = std::move(*frame_slot_);
      frame_slot_.reset();
    }
    try {
      std::string png = base64_decode(job.png_base64, Base64::standard).value_or(std::string());
      cv::Mat decoded = png.empty() ? cv::Mat()
                                    : cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, png.data()),
                                                   cv::IMREAD_UNCHANGED);
      if (job.shot) {
        if (decoded.empty()) {
          write_reply(job.shot->id, false, "AddBitmap failed");
        } else {
          std::ofstream out(job.shot->path, std::ios::binary | std::ios::trunc);
          if (!out) {
            write_reply(job.shot->id, false, "cannot open the output file");
          } else {
            out.write(png.data(), static_cast<std::streamsize>(png.size()));
            out.close();
            write_reply(job.shot->id, true, std::nullopt,
                        Json{{"width", decoded.cols}, {"height", decoded.rows}, {"bytes", png.size()}});
          }
        }
      }
      if (decoded.empty()) continue;
      if (sender_ && job.counted) {
        cv::Mat bgra;
        if (decoded.channels() == 4) bgra = decoded;
        else if (decoded.channels() == 3) cv::cvtColor(decoded, bgra, cv::COLOR_BGR2BGRA);
        else cv::cvtColor(decoded, bgra, cv::COLOR_GRAY2BGRA);
        if (!bgra.isContinuous()) bgra = bgra.clone();
        sender_->publish(bgra.data, static_cast<std::uint32_t>(bgra.cols), static_cast<std::uint32_t>(bgra.rows),
                         job.timestamp_us);
      }
      if (job.counted) asio::post(io_, [this] { count_frame(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "frame dropped: %s\n", e.what());
    }
  }
}

}  // namespace velmora::shell
