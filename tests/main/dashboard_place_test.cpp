// The dashboard's placement memory end to end: the real server opens its dashboard as a titled
// Chromium window on a real X server (Xvfb); the window system moves and resizes that window
// again and again, and each new place reaches the operator settings, as a later start reads it.
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "main/browser_windows.h"
#include "main/window_operations.h"
#include "server/server_fixture.h"
#include "settings/config.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

namespace velmora::server::testing {
namespace {

template <class T>
T on_loop_task(RunningServer& server, Task<T> task) {
  auto done = asio::co_spawn(server.loop(), std::move(task), asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("loop task hung");
  return done.get();
}

TEST(DashboardPlace, EveryMoveAndResizeOfTheRealWindowIsRemembered) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  velmora::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::EnvVar display("DISPLAY", xvfb.display().c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  InstallTree install;
  install.dir.write("ui/chrome_theme/manifest.json", R"({"manifest_version": 3, "version": "1.0", "name": "t"})");
  install.edit_settings([](Json& s) {
    s["startup_mode"] = "kiosk";  // the start-up task opens the dashboard alone
    s["exit_on_browser_close"] = false;
  });
  shellctl::BrowserControlOptions browser;
  browser.headless = false;
  RunningServer server(install, [&](ServerOptions& o) {
    o.window_factory = browser_window_factory(install.paths, browser);
    o.window_operations = [](ServerContext& ctx) {
      return browser_window_operations(ctx, {}, std::chrono::milliseconds(100));
    };
  });
  ASSERT_TRUE(server.ready());
  ServerContext& ctx = server.ctx();
  ASSERT_TRUE(eventually([&] { return ctx.dashboard_ctrl->is_running(); }, std::chrono::seconds(60)));
  std::optional<std::uint64_t> window;
  ASSERT_TRUE(eventually([&] {
    window = on_loop_task(server, ctx.dashboard_ctrl->os_window());
    return window.has_value();
  }, std::chrono::seconds(30)));

  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const auto remembered = [&] {
    return server.on_loop([&] { return ctx.cfg_raw()->value("dashboard_window", Json()); });
  };
  for (int k = 1; k <= 3; ++k) {
    const int x = 60 * k, y = 40 * k, w = 800 + 20 * k, h = 600 + 10 * k;
    SCOPED_TRACE(k);
    XMoveResizeWindow(dpy, static_cast<Window>(*window), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy, False);
    const Json expected{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"state", "normal"}};
    EXPECT_TRUE(eventually([&] { return remembered() == expected; }, std::chrono::seconds(30))) << remembered();
    settings::EdgeConfig saved(install.paths);
    EXPECT_EQ(saved.raw()->value("dashboard_window", Json()), expected);
  }
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace velmora::server::testing
