/*
 * Turns the display settings into concrete browser window starts and runs the dashboard and
 * content windows from them. The plan functions compute a start from the settings without touching
 * a window; the coroutines then stop, start, navigate or raise windows through the two
 * WindowControl objects of the ServerContext. browser_window_operations ties it together: it wraps
 * the coroutines in callbacks that share one pair of locks, and hooks up what happens when a
 * window reopens or is given up. A polling coroutine writes the dashboard's place into the
 * configuration, where the next dashboard plan finds it.
 */
#include "main/window_operations.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/steady_timer.hpp>

#include "core/logging.h"
#include "core/pyround.h"
#include "core/printed.h"

namespace velmora::server {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// A whole decimal number with white space allowed around it, as the windowed size is written.
std::optional<int> whole_number(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  // Signs and inner spaces fail the digit test. The limit of nine digits keeps stoi inside int:
  // 999999999 still fits, while a longer number gives none instead of an exception.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoi(text);
}

// Splits at the one 'x': "1280x720" gives {1280, 720}, and " 1280 x 720 " does too, since
// whole_number trims each half. "1280", "1280x" and "1280x720x2" all throw the same error, which
// is built first so that it can quote the value.
std::pair<int, int> window_size_setting(const Json& value) {
  const ValueError bad("public_display_window_size must look like 1280x720, got " + printed(value));
  if (!value.is_string()) throw bad;
  const std::string text = value.get<std::string>();
  const auto x = text.find('x');
  if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) throw bad;
  const auto w = whole_number(text.substr(0, x)), h = whole_number(text.substr(x + 1));
  if (!w || !h) throw bad;
  return {*w, *h};
}

std::string dashboard_url(const ServerContext& ctx) { return "http://127.0.0.1:" + std::to_string(ctx.port) + "/kiosk"; }

// One opening of a window at a time: the start-up task and a route that open the same window at
// the same moment would otherwise start two browsers, or navigate a page that is still starting.
struct WindowLocks {
  explicit WindowLocks(const asio::any_io_executor& ex) : content(ex), dashboard(ex) {}
  AsyncMutex content;
  AsyncMutex dashboard;
};

// Calling this again is harmless: a healthy dashboard is left as it is, and one that runs but does
// not answer as healthy is stopped before a new start. The guard lives until the coroutine ends,
// so a second caller waits through the whole start and then finds the window running.
Task<void> launch_dashboard(ServerContext& ctx, std::shared_ptr<WindowLocks> locks) {
  const auto guard = co_await locks->dashboard.lock();
  WindowControl& dash = *ctx.dashboard_ctrl;
  if (dash.is_running()) {
    const bool healthy = co_await dash.is_healthy();
    if (healthy) co_return;
    co_await dash.stop();
  }
  co_await dash.start(plan_dashboard_window(*ctx.cfg_raw(), dashboard_url(ctx), ctx.content_zoom));
}

Task<void> launch_content(ServerContext& ctx, std::shared_ptr<WindowLocks> locks, std::string url,
                          std::function<std::vector<platform::MonitorEntry>()> list_screens) {
  const auto guard = co_await locks->content.lock();
  WindowControl& content = *ctx.content_ctrl;
  WindowControl& dash = *ctx.dashboard_ctrl;
  const auto raw = ctx.cfg_raw();
  const std::string where = ctx.cfg->config_path();
  // A mode that is not text becomes "" here and so passes the "off" branch; plan_content_window
  // then rejects it with an error that quotes the value.
  const Json& mode_value = json_at(*raw, "public_display_mode", where);
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
  if (mode == "off") {
    // The window is closed before the Spout setting is checked, so "off" takes effect even when
    // the error below is thrown.
    if (content.is_running()) co_await content.stop();
    const Json& output = json_at(*raw, "output", where);
    if (!json_bool(output, "spout_enabled", "section 'output'")) {
      throw ValueError(
          "Nowhere to show content: the content display is Off and the Spout video stream is off (both on the Output "
          "page). Set the display to Fullscreen or Windowed, or turn the Spout stream on.");
    }
    log()->info("Content display is off (Output page); the Spout stream carries the content");
    co_return;
  }
  const bool automatic = json_string(*raw, "public_display_monitor", where).empty();
  std::optional<std::string> dashboard_screen;
  // The dashboard's screen is asked for here only when it decides where the content goes. With a
  // monitor chosen in the settings the question waits until the minimising step.
  if (automatic && mode_value.is_string() && (mode == "fullscreen" || mode == "windowed")) {
    dashboard_screen = co_await dash.window_monitor();
  }
  // Planned before the running window is touched: a bad setting throws here and leaves the current
  // show up.
  const ContentPlan plan = plan_content_window(*raw, url, dashboard_screen, list_screens(), ctx.content_zoom);
  if (plan.screen) {
    log()->info("Content display screen: {} ({})", plan.screen->device,
                automatic ? "Automatic, the dashboard's screen" : "selected on the Output page");
  }
  bool reused = false;
  // A running window is reused only if its kiosk mode matches the plan; a change between
  // fullscreen and windowed needs a new start. Reuse passes on just the url, so the planned size,
  // position and scale apply only when a window is started. A navigate that returns false falls
  // through to stop and start.
  if (content.is_running() && content.is_kiosk() == plan.start.kiosk_mode) {
    reused = co_await content.navigate(url);
    if (reused) co_await content.bring_to_front();
  }
  if (!reused) {
    if (content.is_running()) co_await content.stop();
    co_await content.start(plan.start);
    co_await content.bring_to_front();
  }
  if (reused || mode != "fullscreen" || !plan.screen) co_return;
  if (!dashboard_screen) dashboard_screen = co_await dash.window_monitor();
  // An unknown dashboard screen is an empty optional, which never equals a device name, so the
  // dashboard is then left alone.
  if (dashboard_screen != plan.screen->device) co_return;
  const bool minimised = co_await dash.minimize_os_window();
  if (minimised) {
    log()->info("Dashboard minimised: the show is fullscreen on its screen ({})", plan.screen->device);
  } else {
    log()->warn("Could not minimise the dashboard; the show may be behind it");
  }
}

Task<void> show_dashboard(ServerContext& ctx, std::shared_ptr<WindowLocks> locks) {
  co_await launch_dashboard(ctx, locks);
  // launch_dashboard leaves a healthy window untouched, even one that launch_content minimised, so
  // it has to be restored before it can come to the front.
  co_await ctx.dashboard_ctrl->restore_os_window();
  co_await ctx.dashboard_ctrl->bring_to_front();
}

// A window that opened again by itself after a crash is stacked above the others with the
// focus: the show, when it runs, goes back in front of it (a recovered dashboard never covers
// the visitors' screen), and a recovered show takes the front and the focus again.
Task<void> keep_show_in_front(ServerContext& ctx) {
  if (ctx.shutting_down || !ctx.content_ctrl->is_running()) co_return;
  co_await ctx.content_ctrl->bring_to_front();
}

Task<void> hand_screen_to_dashboard(ServerContext& ctx) {
  if (ctx.shutting_down || !ctx.dashboard_ctrl->is_running()) co_return;
  co_await ctx.dashboard_ctrl->bring_to_front();
}

Task<bool> refresh_content_window(ServerContext& ctx, std::shared_ptr<WindowLocks> locks) {
  // Shares the content lock with launch_content, so the page is not navigated while that window is
  // being stopped or started.
  const auto guard = co_await locks->content.lock();
  const bool loaded = co_await ctx.content_ctrl->navigate(content_public_url(*ctx.cfg_raw(), ctx.port));
  co_return loaded;
}

Task<void> remember_dashboard_window(ServerContext& ctx, std::chrono::milliseconds every) {
  // Seeded from the saved configuration, so a dashboard that reopens in its old place causes no
  // write after a restart.
  std::optional<Json> last;
  {
    const auto raw = ctx.cfg_raw();
    if (raw->contains("dashboard_window")) last = (*raw)["dashboard_window"];
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!ctx.shutting_down) {
    timer.expires_after(every);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Shutdown can begin during the wait, so the flag is checked again before the window is asked
    // anything.
    if (ec || ctx.shutting_down) co_return;
    if (!ctx.dashboard_ctrl->is_running()) continue;
    const auto place = co_await ctx.dashboard_ctrl->window_bounds();
    if (!place) continue;
    const auto record = dashboard_place_record(*place);
    // A minimised window yields no record, which keeps the last useful place. An unchanged place
    // is skipped too, so the configuration is not saved at every tick.
    if (!record || record == last || place->width == 0) continue;
    ctx.cfg->update([&](Json& j) { j["dashboard_window"] = *record; });
    co_await ctx.cfg->save_async();
    last = record;
  }
}

}  // namespace

// The shorter side counts, so portrait and landscape screens scale alike: 3840x2160 and 2160x3840
// give 2.0, and 2560x1440 gives 1.3333. A 1366x768 screen would give 0.7111 and is held at 1.0.
double hd_device_scale(int width, int height) {
  return std::max(1.0, py_round(static_cast<double>(std::min(width, height)) / 1080.0, 4));
}

ContentPlan plan_content_window(const Json& raw, const std::string& url,
                                const std::optional<std::string>& dashboard_screen,
                                const std::vector<platform::MonitorEntry>& attached, double zoom_level) {
  ContentPlan plan;
  const Json& mode = json_at(raw, "public_display_mode");
  if (!mode.is_string() || (mode != "fullscreen" && mode != "windowed" && mode != "off")) {
    throw ValueError("public_display_mode must be 'fullscreen', 'windowed' or 'off', got " + printed(mode));
  }
  plan.mode = mode.get<std::string>();
  plan.start.url = url;
  plan.start.kiosk_mode = plan.mode == "fullscreen";
  plan.start.zoom_level = zoom_level;
  // Off needs no placement, so the monitor, resolution and size settings are not read and cannot
  // make this plan fail.
  if (plan.mode == "off") return plan;
  plan.screen = platform::choose_screen(json_string(raw, "public_display_monitor"), dashboard_screen, attached);
  if (plan.screen) {
    plan.start.screen_position = std::pair{plan.screen->x, plan.screen->y};
    plan.start.window_size = std::pair{plan.screen->width, plan.screen->height};
    const Json& resolution = json_at(raw, "public_display_resolution");
    if (resolution == "hd") {
      plan.start.device_scale = hd_device_scale(plan.screen->width, plan.screen->height);
    } else if (resolution == "native") {
      plan.start.device_scale = 1.0;
    } else {
      throw ValueError("public_display_resolution must be 'hd' or 'native', got " + printed(resolution));
    }
  }
  // Overrides the screen's size and scale but keeps its position. On a 1920x1080 screen at x 1920,
  // y 0, "1280x720" gives a 1280x720 window at (1920, 0) with scale 1.0.
  if (plan.mode == "windowed") {
    plan.start.window_size = window_size_setting(json_at(raw, "public_display_window_size"));
    plan.start.device_scale = 1.0;
  }
  return plan;
}

WindowStart plan_dashboard_window(const Json& raw, const std::string& url, double zoom_level) {
  WindowStart start;
  start.url = url;
  start.kiosk_mode = false;
  start.zoom_level = zoom_level;
  start.window_size = std::pair{static_cast<int>(json_int(raw, "kiosk_manager_design_width_px")),
                                static_cast<int>(json_int(raw, "kiosk_manager_design_height_px"))};
  const Json remembered = raw.value("dashboard_window", Json());
  if (!remembered.is_object()) return start;
  // A missing or non-numeric field counts as 0 and a fraction is cut off, so 812.7 becomes 812.
  const auto number = [&remembered](const char* key) {
    const Json v = remembered.value(key, Json(0));
    return v.is_number() ? static_cast<int>(v.get<double>()) : 0;
  };
  // Anything narrower than 400 or lower than 300 is ignored, as is a record without a size, and
  // the dashboard opens with the design size alone. Exactly 400x300 is accepted.
  if (number("width") < 400 || number("height") < 300) return start;
  start.placement = std::array<int, 4>{number("x"), number("y"), number("width"), number("height")};
  const Json state = remembered.value("state", Json());
  if (state == "maximized" || state == "fullscreen") start.window_state = state.get<std::string>();
  return start;
}

// The keys written here are the ones plan_dashboard_window reads back, so the two must change
// together. An empty state counts as "normal".
std::optional<Json> dashboard_place_record(const WindowPlace& place) {
  const std::string state = place.window_state.empty() ? "normal" : place.window_state;
  if (state == "minimized") return std::nullopt;
  Json record = Json::object();
  record["x"] = place.left;
  record["y"] = place.top;
  record["width"] = place.width;
  record["height"] = place.height;
  record["state"] = state;
  return record;
}

// Both window controls must already exist in the context, since handlers are set on them here. The
// callbacks keep a plain pointer to the context, which must outlive them and the coroutines they
// start. The locks are shared, so a coroutine still running keeps them alive by itself.
WindowOperations browser_window_operations(ServerContext& ctx,
                                           std::function<std::vector<platform::MonitorEntry>()> list_screens,
                                           std::chrono::milliseconds placement_every) {
  if (!list_screens) list_screens = [] { return platform::list_monitors(); };
  // The lambdas only hand over to coroutines of their own: a coroutine lambda's captures would
  // live in the std::function, not in the coroutine's frame.
  ServerContext* c = &ctx;
  WindowOperations w;
  auto locks = std::make_shared<WindowLocks>(ctx.loop.get_executor());
  w.launch_dashboard = [c, locks] { return launch_dashboard(*c, locks); };
  w.launch_content = [c, locks, list_screens](std::string url) {
    return launch_content(*c, locks, std::move(url), list_screens);
  };
  w.show_dashboard = [c, locks] { return show_dashboard(*c, locks); };
  w.remember_dashboard_window = [c, placement_every] { return remember_dashboard_window(*c, placement_every); };
  w.refresh_content_window = [c, locks] { return refresh_content_window(*c, locks); };
  for (WindowControl* window : {ctx.dashboard_ctrl.get(), ctx.content_ctrl.get()}) {
    window->set_reopened_handler([c] {
      // The handler is a plain function and cannot await, so the work is spawned on the server's
      // loop. The completion handler logs a failure, which otherwise would go unnoticed.
      asio::co_spawn(c->loop, keep_show_in_front(*c), [](std::exception_ptr e) {
        if (e) log()->warn("Could not bring the show back to the front: {}", error_text(e));
      });
    });
  }
  // A dashboard that opens again during a show opens behind it. A show given up for good leaves
  // the screen to the operator's window, which takes the front and the focus.
  ctx.dashboard_ctrl->open_behind(ctx.content_ctrl.get());
  ctx.content_ctrl->set_given_up_handler([c] {
    asio::co_spawn(c->loop, hand_screen_to_dashboard(*c), [](std::exception_ptr e) {
      if (e) log()->warn("Could not bring the dashboard to the front: {}", error_text(e));
    });
  });
  return w;
}

}  // namespace velmora::server
