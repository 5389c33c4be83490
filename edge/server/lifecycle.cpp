#include "server/lifecycle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/errors.h"
#include "core/logging.h"
#include "core/printed.h"
#include "platform/desktop.h"
#include "server/pipeline_wiring.h"
#include "settings/config.h"

namespace velmora::server {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// Content window first, then the dashboard; awaited one after the other.
Task<void> stop_windows(ServerContext& ctx, bool log_failures) {
  for (WindowControl* w : {ctx.content_ctrl.get(), ctx.dashboard_ctrl.get()}) {
    if (!w->is_running()) continue;
    if (!log_failures) {
      co_await w->stop();
      continue;
    }
    std::exception_ptr failure;
    try {
      co_await w->stop();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) log()->error("Browser did not close cleanly; exiting anyway\n{}", error_text(failure));
  }
}

Task<void> shutdown_watcher(ServerContext& ctx) {
  co_await ctx.shutdown_event.wait();
  if (ctx.watcher_cancelled || !ctx.shutdown_event.is_set()) co_return;
  log()->info("Shutdown event received, stopping server...");
  begin_shutdown(ctx);
  ctx.pipeline->stop();
  ctx.spout->stop();
  co_await stop_windows(ctx, true);
  log()->info("Stopped. Exiting.");
  flush_logs();
  ctx.exit_process(0);
}

// The pauses between two tries to open the windows while the display does not accept
// connections: doubled from the first up to the most.
constexpr std::chrono::milliseconds DISPLAY_RETRY_FIRST{500};
constexpr std::chrono::milliseconds DISPLAY_RETRY_MOST{5000};

// The dashboard, then the show in startup_mode "public". A window that runs already is kept.
Task<void> open_windows(ServerContext& ctx, const std::string& startup_mode) {
  co_await ctx.windows.launch_dashboard();
  log()->info("Auto-launched dashboard window");
  if (startup_mode == "public") {
    const std::string url = content_public_url(*ctx.cfg_raw(), ctx.port);
    co_await ctx.windows.launch_content(url);
    log()->info("Auto Start Output: content window launched");
  }
}

// One try at the windows: the display it waits for when that is not up yet, or none. Any other
// failure, a window whose controller logged its own line included, is the start-up's
// "Auto-launch browser failed" line: the start-up says its windows did not open.
Task<std::optional<platform::SessionDisplay>> try_open_windows(ServerContext& ctx, const std::string& startup_mode) {
  std::optional<platform::SessionDisplay> waiting_for;
  std::exception_ptr failure;
  try {
    co_await open_windows(ctx, startup_mode);
  } catch (const platform::DisplayNotReady& e) {
    waiting_for = e.display();
  } catch (...) {
    failure = std::current_exception();
  }
  // A launch cut short by the program's own stop is no failure of the windows.
  if (failure && !ctx.shutting_down) log()->error("Auto-launch browser failed: {}", error_text(failure));
  co_return waiting_for;
}

Task<void> apply_spout_at_startup(ServerContext& ctx) {
  std::string error;
  try {
    co_await apply_spout(ctx);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) log()->error("Spout output at startup: {}", error);
}

Task<void> auto_launch_browser(ServerContext& ctx, std::string startup_mode) {
  auto ex = co_await asio::this_coro::executor;
  bool listening = false;
  for (int attempt = 0; attempt < 600 && !listening; ++attempt) {
    asio::ip::tcp::socket probe(ex);
    boost::system::error_code ec;
    co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), ctx.port},
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      probe.close(ec);
      listening = true;
      break;
    }
    if (ec != asio::error::connection_refused && ec != asio::error::connection_reset &&
        ec != asio::error::network_unreachable && ec != asio::error::host_unreachable) {
      co_return;
    }
    asio::steady_timer pause(ex, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx.shutting_down) co_return;
  }
  if (!listening) {
    log()->error("HTTP server not listening on :{} after wait; launching browser anyway", ctx.port);
  }
  // A display that does not accept connections yet (a display manager that starts after the
  // service) is waited for: the windows open when it does. The Spout output needs no display and
  // is not held up by it.
  std::optional<platform::SessionDisplay> waiting_for = co_await try_open_windows(ctx, startup_mode);
  if (waiting_for) {
    log()->warn("Waiting for the display {} ({}): it does not accept connections yet; the windows open when it does",
                waiting_for->name, waiting_for->variable);
  }
  co_await apply_spout_at_startup(ctx);
  for (auto pause = DISPLAY_RETRY_FIRST; waiting_for; pause = std::min(pause * 2, DISPLAY_RETRY_MOST)) {
    asio::steady_timer timer(ex, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx.shutting_down) co_return;
    waiting_for = co_await try_open_windows(ctx, startup_mode);
  }
}

void log_task_end(std::exception_ptr e, const char* what) {
  if (e) log()->error("{} failed: {}", what, error_text(e));
}

}  // namespace

Task<void> on_startup(ServerContext& ctx) {
  ctx.pipeline->start();
  asio::co_spawn(ctx.loop, shutdown_watcher(ctx), [](std::exception_ptr e) { log_task_end(e, "Shutdown watcher"); });
  log()->info("Server ready. Open http://127.0.0.1:{} for public UI, /kiosk for config.", ctx.port);

  // The same rule the settings write applies, so a value the dashboard stored never stops a
  // start; a file written otherwise (an older version, a copy from elsewhere) still can, and the
  // failure says what the operator can do about it.
  const auto raw = ctx.cfg_raw();
  const auto mode = raw->find("startup_mode");
  if (mode == raw->end()) {
    throw ConfigError(settings::startup_mode_failure("startup_mode is missing from the operator settings",
                                                     ctx.cfg->config_path()));
  }
  if (const auto why = settings::startup_mode_refusal(*mode)) {
    throw ValueError(settings::startup_mode_failure(*why, ctx.cfg->config_path()));
  }
  const std::string text = mode->get<std::string>();
  asio::co_spawn(ctx.loop, auto_launch_browser(ctx, text), [](std::exception_ptr e) { log_task_end(e, "Auto-launch"); });
  asio::co_spawn(ctx.loop, ctx.windows.remember_dashboard_window(),
                 [](std::exception_ptr e) { log_task_end(e, "Dashboard placement memory"); });
  co_return;
}

Task<void> on_shutdown(ServerContext& ctx) {
  if (!ctx.shutdown_event.is_set()) {
    ctx.watcher_cancelled = true;
    ctx.shutdown_event.pulse();
  }
  begin_shutdown(ctx);
  ctx.pipeline->stop();
  ctx.spout->stop();
  co_await stop_windows(ctx, false);
}

}  // namespace velmora::server
