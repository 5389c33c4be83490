// The window operations on the real server (its context, configuration and loop) over scripted
// window controllers: which controller calls a content launch makes (reuse, replace, stop for
// "off"), the dashboard moved out of a full-screen show's way, the dashboard's relaunch when it
// hangs, and the placement memory that saves every new place of the dashboard.
#include <gtest/gtest.h>

#include "main/window_operations.h"
#include "server/server_fixture.h"

namespace velmora::server::testing {
namespace {

// A window that does what it is told and records every call (on the loop thread).
struct ScriptedWindow : WindowControl {
  explicit ScriptedWindow(std::string n) : name(std::move(n)) {}
  bool is_running() const override { return running; }
  Task<void> stop() override {
    calls.push_back("stop");
    running = false;
    co_return;
  }
  Task<void> click(double, double) override { co_return; }
  Task<void> move_cursor(double, double) override { co_return; }
  Task<void> execute_gesture_action(std::string) override { co_return; }
  void set_user_close_handler(std::function<void()>) override {}
  Task<void> start(WindowStart r) override {
    calls.push_back(std::string("start ") + (r.kiosk_mode ? "kiosk" : "titled"));
    started.push_back(r);
    running = true;
    kiosk = r.kiosk_mode;
    co_return;
  }
  Task<bool> navigate(std::string url) override {
    calls.push_back("navigate " + url);
    co_return navigates;
  }
  Task<bool> is_healthy() override {
    calls.push_back("healthy?");
    co_return healthy;
  }
  bool is_kiosk() const override { return kiosk; }
  Task<std::optional<std::string>> window_monitor() override {
    calls.push_back("monitor?");
    co_return screen;
  }
  Task<std::optional<WindowPlace>> window_bounds() override {
    ++looks;
    co_return place;
  }
  Task<bool> minimize_os_window() override {
    calls.push_back("minimise");
    co_return true;
  }
  Task<bool> restore_os_window() override {
    calls.push_back("restore");
    co_return true;
  }
  Task<void> bring_to_front() override {
    calls.push_back("front");
    co_return;
  }

  std::string name;
  std::atomic<bool> running{false};
  bool kiosk = true, navigates = true, healthy = true;
  std::optional<std::string> screen;
  std::optional<WindowPlace> place;
  std::vector<std::string> calls;
  std::vector<WindowStart> started;
  std::atomic<int> looks{0};
};

const std::vector<platform::MonitorEntry> SCREENS = {{"HDMI-1", 0, 0, 1920, 1080, true, "landscape"},
                                                     {"DP-1", 1920, 0, 3840, 2160, false, "landscape"}};

class WindowLaunch : public ::testing::Test {
 protected:
  void start_server(std::function<void(Json&)> settings = {}) {
    install.edit_settings([&](Json& s) {
      s["startup_mode"] = "kiosk";
      s["public_display_mode"] = "fullscreen";
      s["public_display_resolution"] = "hd";
      s["public_display_monitor"] = "";
      if (settings) settings(s);
    });
    server = std::make_unique<RunningServer>(install, [this](ServerOptions& o) {
      o.window_factory = [this](const std::string& profile) -> std::unique_ptr<WindowControl> {
        auto w = std::make_unique<ScriptedWindow>(profile);
        (profile == "dashboard_profile" ? dashboard : content) = w.get();
        return w;
      };
      o.window_operations = [](ServerContext& ctx) {
        return browser_window_operations(ctx, [] { return SCREENS; }, std::chrono::milliseconds(20));
      };
    });
    ASSERT_TRUE(server->ready());
    // The start-up task opens the dashboard by itself; the tests start from there.
    ASSERT_TRUE(eventually([&] { return dashboard->running.load(); }));
    server->on_loop([&] {
      dashboard->calls.clear();
      return 0;
    });
  }

  // Runs one window operation on the loop; the text of its failure, empty when it succeeded.
  // The failure is caught on the loop and only its text crosses to the test's thread: an
  // exception object handed between threads is released by whichever lets go last, through
  // reference counts the thread checker cannot see.
  std::string run(std::function<Task<void>()> op) {
    auto done = asio::co_spawn(
        server->loop(),
        [op]() -> Task<std::string> {
          try {
            co_await op();
          } catch (const std::exception& e) {
            co_return std::string(e.what());
          }
          co_return std::string();
        },
        asio::use_future);
    return done.get();
  }

  InstallTree install;
  std::unique_ptr<RunningServer> server;
  ScriptedWindow* dashboard = nullptr;
  ScriptedWindow* content = nullptr;
};

TEST_F(WindowLaunch, AFullScreenShowOnTheDashboardsScreenMinimisesTheDashboard) {
  start_server();
  dashboard->screen = "DP-1";
  auto& w = server->ctx().windows;
  EXPECT_EQ(run([&] { return w.launch_content("http://a/"); }), "");
  EXPECT_EQ(content->calls, (std::vector<std::string>{"start kiosk", "front"}));
  ASSERT_EQ(content->started.size(), 1u);
  EXPECT_EQ(content->started[0].screen_position, (std::pair{1920, 0}));
  EXPECT_EQ(content->started[0].window_size, (std::pair{3840, 2160}));
  EXPECT_EQ(content->started[0].device_scale, 2.0);
  EXPECT_EQ(dashboard->calls, (std::vector<std::string>{"monitor?", "minimise"}));

  // The same form again: the running window only navigates and comes to the front.
  content->calls.clear();
  EXPECT_EQ(run([&] { return w.launch_content("http://b/"); }), "");
  EXPECT_EQ(content->calls, (std::vector<std::string>{"navigate http://b/", "front"}));

  // A window that no longer loads is replaced.
  content->calls.clear();
  content->navigates = false;
  EXPECT_EQ(run([&] { return w.launch_content("http://c/"); }), "");
  EXPECT_EQ(content->calls, (std::vector<std::string>{"navigate http://c/", "stop", "start kiosk", "front"}));
}

TEST_F(WindowLaunch, AnotherFormReplacesTheWindowAndOffStopsIt) {
  start_server();
  auto& w = server->ctx().windows;
  EXPECT_EQ(run([&] { return w.launch_content("http://a/"); }), "");
  server->ctx().cfg->update([](Json& s) { s["public_display_mode"] = "windowed"; });
  content->calls.clear();
  EXPECT_EQ(run([&] { return w.launch_content("http://a/"); }), "");
  EXPECT_EQ(content->calls, (std::vector<std::string>{"stop", "start titled", "front"}));
  EXPECT_EQ(content->started.back().window_size, (std::pair{1280, 720}));
  EXPECT_EQ(content->started.back().device_scale, 1.0);

  // A bad setting leaves the running window as it was.
  server->ctx().cfg->update([](Json& s) { s["public_display_window_size"] = "1280X720"; });
  content->calls.clear();
  EXPECT_EQ(run([&] { return w.launch_content("http://a/"); }),
            "public_display_window_size must look like 1280x720, got '1280X720'");
  EXPECT_TRUE(content->calls.empty());

  server->ctx().cfg->update([](Json& s) {
    s["public_display_mode"] = "off";
    s["output"]["spout_enabled"] = false;
  });
  EXPECT_EQ(run([&] { return w.launch_content("http://a/"); }).rfind("Nowhere to show content", 0), 0u);
  EXPECT_FALSE(content->running);
  EXPECT_EQ(content->calls, (std::vector<std::string>{"stop"}));
}

TEST_F(WindowLaunch, AHangingDashboardIsOpenedAnewAndShowRaisesIt) {
  start_server([](Json& s) {
    s["dashboard_window"] = Json{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}, {"state", "maximized"}};
  });
  auto& w = server->ctx().windows;
  EXPECT_EQ(run([&] { return w.launch_dashboard(); }), "");
  EXPECT_EQ(dashboard->calls, (std::vector<std::string>{"healthy?"}));
  dashboard->healthy = false;
  dashboard->calls.clear();
  EXPECT_EQ(run([&] { return w.show_dashboard(); }), "");
  EXPECT_EQ(dashboard->calls, (std::vector<std::string>{"healthy?", "stop", "start titled", "restore", "front"}));
  EXPECT_EQ(dashboard->started.back().placement, (std::array<int, 4>{10, 20, 800, 600}));
  EXPECT_EQ(dashboard->started.back().window_state, "maximized");
  EXPECT_EQ(dashboard->started.back().url, "http://127.0.0.1:" + std::to_string(server->port()) + "/kiosk");
}

TEST_F(WindowLaunch, ThePlacementMemorySavesEveryNewPlaceAndOnlyThose) {
  start_server();
  const auto saved = [&] {
    return server->on_loop([&] { return server->ctx().cfg_raw()->value("dashboard_window", Json()); });
  };
  const auto place = [&](WindowPlace p) {
    return server->on_loop([&] {
      dashboard->place = p;
      return dashboard->looks.load();
    });
  };
  const auto record = [](int x, int y, int w, int h, const char* state) {
    return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"state", state}};
  };
  // The first place, then a move, a resize and a maximise: each is remembered.
  struct Step {
    WindowPlace place;
    Json remembered;
  };
  const Step steps[] = {{{100, 50, 1024, 768, "normal"}, record(100, 50, 1024, 768, "normal")},
                        {{300, 80, 1024, 768, "normal"}, record(300, 80, 1024, 768, "normal")},
                        {{300, 80, 1280, 900, ""}, record(300, 80, 1280, 900, "normal")},
                        {{300, 80, 1280, 900, "maximized"}, record(300, 80, 1280, 900, "maximized")}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.remembered.dump());
    place(step.place);
    ASSERT_TRUE(eventually([&] { return saved() == step.remembered; }));
    settings::EdgeConfig reloaded(install.paths);  // in the operator file too
    EXPECT_EQ(reloaded.raw()->at("dashboard_window"), step.remembered);
  }
  // The same place look after look: the file is not written again.
  const auto file = fs::path(server->ctx().cfg->config_path());
  const auto written = fs::last_write_time(file);
  int looks = place({300, 80, 1280, 900, "maximized"});
  ASSERT_TRUE(eventually([&] { return dashboard->looks > looks + 3; }));
  EXPECT_EQ(fs::last_write_time(file), written);
  // Minimised is a parking state, and a width of 0 no place: the last place stays.
  for (const WindowPlace& p : {WindowPlace{-32000, -32000, 160, 28, "minimized"}, WindowPlace{5, 5, 0, 0, "normal"}}) {
    looks = place(p);
    ASSERT_TRUE(eventually([&] { return dashboard->looks > looks + 3; }));
    EXPECT_EQ(saved(), steps[3].remembered);
  }
}

}  // namespace
}  // namespace velmora::server::testing
