// The browser windows end to end: the real server with the real frame pipeline and models, the
// bench file camera playing a video of a pointing hand that slides left and right, and the
// program's own window controllers driving Debian's Chromium (headless). At start-up the server
// opens the dashboard and the content window by itself; the content window is then pointed at a
// loopback test page, which must receive trusted pointer moves that follow the hand, and the
// dial_down gesture, sent through the pipeline's own dispatch path, must scroll it.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "main/browser_windows.h"
#include "main/window_operations.h"
#include "server/pipeline_wiring.h"
#include "server/server_fixture.h"
#include "support/hand_scene.h"

namespace velmora::server::testing {
namespace {

const fs::path REPO = VELMORA_SOURCE_DIR;

// Records every pointer move with its position and whether the browser marked it trusted.
const char* const TEST_PAGE = R"(<!doctype html><html><head><style>
body { margin: 0; height: 8000px; background: #123; }
</style></head><body><script>
window.moves = [];
addEventListener('pointermove', (e) => moves.push([e.clientX, e.clientY, e.isTrusted]), true);
</script></body></html>)";

class WindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* m :
         {"models/pose_landmarker_lite.task", "models/hand_landmarker.task", "models/face_landmarker.task"}) {
      if (!fs::exists(REPO / m)) GTEST_SKIP() << "no " << m << " (run the install script)";
    }
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
    if (velmora::testing::hand_scene(true).empty()) GTEST_SKIP() << "opencv-doc's photos are not installed";
  }
};

// Runs a task on the server's loop and waits for its value.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
T on_loop_task(RunningServer& server, Task<T> task) {
  auto done = asio::co_spawn(server.loop(), std::move(task), asio::use_future);
  if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) throw std::runtime_error("loop task hung");
  return done.get();
}

Task<Json> evaluate_in(BrowserWindow* window, std::string expression) {
  const Json value = co_await window->control()->devtools().evaluate(expression);
  co_return value;
}

Task<bool> launch_content(ServerContext* ctx, std::string url) {
  co_await ctx->windows.launch_content(std::move(url));
  co_return true;
}

TEST_F(WindowsEndToEnd, ThePointingHandMovesTheContentPageAndDialDownScrollsIt) {
  // The bench build's file camera: read once, when the pipeline's dependencies are first made.
  ::setenv("VELMORA_MAIN", "1", 1);
  const cv::Mat base = velmora::testing::hand_scene(true);
  InstallTree install;
  install.dir.write("edge/public.html", read_text(REPO / "edge" / "public.html"));
  const fs::path video = install.root / "bench" / "hand.avi";
  fs::create_directories(video.parent_path());
  ASSERT_TRUE(velmora::testing::write_scene_video(base, video, 120));
  fs::create_directory_symlink(REPO / "models", install.root / "models");
  install.dir.write("ui/chrome_theme/manifest.json", R"({"manifest_version": 3, "version": "1.0", "name": "t"})");
  install.dir.write("data/e2e.html", TEST_PAGE);
  install.edit_settings([&](Json& s) {
    s["camera"]["width"] = base.cols;
    s["camera"]["height"] = base.rows;
    s["body_landmarks_enabled"] = false;
    s["ptz_follow_enabled"] = false;
    s["startup_mode"] = "public";
    s["public_display_mode"] = "fullscreen";
    s["public_display_monitor"] = "";
    s["exit_on_browser_close"] = false;
  });
  ::setenv("VELMORA_CAMERA_FILE", video.c_str(), 1);  // the bench file camera

  shellctl::BrowserControlOptions browser;
  browser.headless = true;
  RunningServer server(install, [&](ServerOptions& o) {
    o.pipeline_factory = default_pipeline_factory();
    o.window_factory = browser_window_factory(install.paths, browser);
    o.window_operations = [](ServerContext& ctx) {
      // No screens in a headless run: the content window gets no position, as on a machine
      // without a display.
      return browser_window_operations(ctx, [] { return std::vector<platform::MonitorEntry>{}; });
    };
  });
  ASSERT_TRUE(server.ready());
  ServerContext& ctx = server.ctx();

  // The start-up task opens both windows by itself, the content window on the public page.
  auto* content = static_cast<BrowserWindow*>(ctx.content_ctrl.get());
  const auto evaluate = [&](const std::string& expression) {
    return on_loop_task(server, evaluate_in(content, expression));
  };
  // The same while the page may still be loading: an evaluation that a navigation cuts off is
  // answered null, and the wait goes on.
  const auto poll = [&](const std::string& expression) {
    try {
      return evaluate(expression);
    } catch (const std::exception&) {
      return Json();
    }
  };
  ASSERT_TRUE(eventually(
      [&] {
        return ctx.dashboard_ctrl->is_running() && ctx.content_ctrl->is_running() &&
               poll("document.readyState === 'complete' && location.pathname") == Json("/edge/public.html");
      },
      std::chrono::seconds(120)));

  // The same launch the window routes use: the running kiosk window is reused and navigates.
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/data/e2e.html";
  on_loop_task(server, launch_content(&ctx, page));
  ASSERT_EQ(evaluate("location.href"), Json(page));

  // Trusted pointer moves that sweep with the hand both ways.
  std::vector<double> xs;
  std::vector<std::pair<double, double>> points;
  const bool swept = eventually(
      [&] {
        const Json moves = poll("moves");
        if (!moves.is_array()) return false;
        xs.clear();
        points.clear();
        for (const auto& m : moves) {
          const double x = m.at(0).get<double>(), y = m.at(1).get<double>();
          // Headless Chromium gives the page a trusted move of its own to (0, 0) when the window
          // is brought to the front (now and then it lands after the navigation): not ours, as
          // the hand never points at the corner in this scene.
          if (m.at(2) != true || (x == 0 && y == 0)) continue;
          xs.push_back(x);
          points.emplace_back(x, y);
        }
        if (xs.size() < 20) return false;
        int right = 0, left = 0;
        for (std::size_t i = 1; i < xs.size(); ++i) {
          right += xs[i] > xs[i - 1];
          left += xs[i] < xs[i - 1];
        }
        return right > 3 && left > 3;
      },
      std::chrono::seconds(180));
  ASSERT_TRUE(swept) << xs.size() << " trusted moves";
  const auto [w, h] = content->control()->viewport();
  const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  EXPECT_GE(*lo, 0.0);
  EXPECT_LT(*hi, w);
  // The hand sweeps a small part of the picture: the pointer follows it, it does not jump
  // across the page.
  EXPECT_LT(*hi - *lo, 0.3 * w) << "the pointer, move by move: " << ::testing::PrintToString(points);
  (void)h;

  // The gesture road of the pipeline: its callback, the loop, the content window, ArrowDown.
  const PipelineCallbacks callbacks = make_pipeline_callbacks(ctx);
  callbacks.on_gesture("dial_down");
  EXPECT_TRUE(eventually([&] { return evaluate("window.scrollY").get<double>() > 0; }, std::chrono::seconds(30)));

  server.stop();
  EXPECT_FALSE(ctx.content_ctrl->is_running());
  EXPECT_FALSE(ctx.dashboard_ctrl->is_running());
}

}  // namespace
}  // namespace velmora::server::testing
