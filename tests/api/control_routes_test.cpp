// The window, PTZ and help routes against the real server, with recorded window controllers,
// pipeline and browser opener.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "support/log_capture.h"
#include "main/server_main.h"

namespace velmora::api::testing {
namespace {

TEST(WindowRoutes, LaunchChecksThePageAndOpensThePublicAddress) {
  ApiServer s([](Json& j) { j["kiosk_content_url"] = "https://x.example/a b"; });
  const auto no_body = s.post("/api/kiosk/launch");
  EXPECT_EQ(no_body.status, 400u);
  EXPECT_EQ(json_of(no_body), Json({{"ok", false}, {"error", "request body must include 'page'"}}));
  const auto test_page = s.post("/api/kiosk/launch", R"({"page": "test.html"})");
  EXPECT_EQ(test_page.status, 400u);
  EXPECT_EQ(json_of(test_page)["error"], "'page' must be one of ('public.html',), got 'test.html'");
  EXPECT_TRUE(s.ops().empty());

  const auto ok = s.post("/api/kiosk/launch", R"({"page": "public.html"})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(json_of(ok), Json({{"ok", true}, {"message", "Launched public.html"}}));
  const std::string expected = "launch_content http://127.0.0.1:" + std::to_string(s.port()) +
                               "/edge/public.html?content_url=https%3A%2F%2Fx.example%2Fa%20b";
  EXPECT_EQ(s.ops(), std::vector<std::string>{expected});

  // The route logs its own line also when the window controller has logged why.
  s.launch_error = "The selected public display screen (HDMI-2) is not attached. Pick another screen on the Output page.";
  velmora::testing::LogCapture logs;
  const auto failed = s.post("/api/kiosk/launch", R"({"page": "public.html"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(json_of(failed)["error"], *s.launch_error);
  EXPECT_EQ(logs.count(spdlog::level::err, "Launch failed: " + *s.launch_error), 1);
}

TEST(WindowRoutes, ExitShowAndMinimize) {
  ApiServer s;
  // Exit with no content window: the dashboard is shown.
  auto a = s.post("/api/kiosk/exit");
  EXPECT_EQ(json_of(a), Json({{"ok", true}, {"redirect", "/kiosk"}}));
  EXPECT_TRUE(s.content->log().empty());
  // With a content window: it is stopped first.
  s.content->running = true;
  a = s.post("/api/kiosk/exit");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(s.content->log(), std::vector<std::string>{"stop"});
  EXPECT_EQ(s.ops(), (std::vector<std::string>{"show_dashboard", "show_dashboard"}));
  // A second start of the install posts this; the content window is left alone.
  s.content->running = true;
  EXPECT_EQ(json_of(s.post("/api/kiosk/show")), Json({{"ok", true}}));
  EXPECT_EQ(s.content->log().size(), 1u);
  EXPECT_EQ(s.ops().size(), 3u);
  // Minimise with no dashboard window answers ok and asks nothing; with one it minimises.
  EXPECT_EQ(json_of(s.post("/api/browser/minimize")), Json({{"ok", true}}));
  EXPECT_TRUE(s.dashboard->log().empty());
  s.dashboard->running = true;
  EXPECT_EQ(json_of(s.post("/api/browser/minimize")), Json({{"ok", true}}));
  EXPECT_EQ(s.dashboard->log(), std::vector<std::string>{"minimize"});
}

// A second start of this install against the running server hands over (its dashboard is asked
// to show itself) also when the server cannot read the machine's identity.
TEST(WindowRoutes, ASecondStartHandsOverWhenTheDeviceIdCannotBeRead) {
  ApiServer s({}, [](server::ServerOptions& o) {
    o.device_identity = std::make_shared<device::DeviceIdentity>(
        []() -> std::string { throw OsError("dmidecode not installed. Fix: sudo apt install dmidecode"); });
  });
  EXPECT_EQ(server::check_port_free(s.port(), s.install.paths.project_root.string()), server::PortCheck::HANDED_OVER);
  EXPECT_EQ(s.ops(), std::vector<std::string>{"show_dashboard"});
}

TEST(WindowRoutes, BrowserShowRaisesAHealthyWindowAndReplacesAHangingOne) {
  ApiServer s;
  s.content->running = true;
  s.content->healthy = true;
  auto a = s.post("/api/browser/show");
  EXPECT_EQ(json_of(a), Json({{"ok", true}, {"action", "restored"}}));
  EXPECT_EQ(s.content->log(), (std::vector<std::string>{"is_healthy", "fullscreen", "bring_to_front"}));
  EXPECT_TRUE(s.ops().empty());

  s.content->healthy = false;  // runs but does not answer
  a = s.post("/api/browser/show");
  EXPECT_EQ(json_of(a), Json({{"ok", true}, {"action", "launched"}}));
  ASSERT_EQ(s.ops().size(), 1u);
  EXPECT_EQ(s.ops()[0].rfind("launch_content http://127.0.0.1:", 0), 0u);

  s.launch_error = "velmora-shell exited while loading the page";
  a = s.post("/api/browser/show");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(json_of(a), Json({{"ok", false}, {"error", *s.launch_error}}));
}

TEST(WindowRoutes, AControllerWithoutAnOperationAnswersItsFailure) {
  // The window controllers of a build without browser control know no health check.
  struct Bare : server::WindowControl {
    bool is_running() const override { return true; }
    Task<void> stop() override { co_return; }
    Task<void> click(double, double) override { co_return; }
    Task<void> move_cursor(double, double) override { co_return; }
    Task<void> execute_gesture_action(std::string) override { co_return; }
    void set_user_close_handler(std::function<void()>) override {}
  };
  ApiServer s({}, [](server::ServerOptions& o) {
    o.window_factory = [](const std::string&) { return std::make_unique<Bare>(); };
  });
  const auto a = s.post("/api/browser/show");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(json_of(a)["error"], "The window controller of this build cannot check the window's health");
  EXPECT_EQ(json_of(s.post("/api/browser/minimize")), Json({{"ok", true}}));  // refused, only logged
}

TEST(PtzRoutes, NumbersArePassedOnAndRefusalsAnswered) {
  const std::string GENERIC_500 = "500 Internal Server Error\n\nServer got itself in trouble";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    unsigned status;
    std::string error_or_call;
  };
  const Case cases[] = {
      {"aim", "/api/ptz/aim", R"({"pan_deg": 10, "tilt_deg": -5.5})", 200, "aim 10.0 -5.5"},
      {"aim without tilt", "/api/ptz/aim", R"({"pan_deg": 10})", 400, "tilt_deg must be a number, got None"},
      {"first bad field decides", "/api/ptz/aim", R"({"pan_deg": true, "tilt_deg": "x"})", 400,
       "pan_deg must be a number, got True"},
      {"text number", "/api/ptz/aim", R"({"pan_deg": "10", "tilt_deg": 0})", 400,
       "pan_deg must be a number, got '10'"},
      {"center passes out-of-range on", "/api/ptz/center", R"({"x": 1.5, "y": 0.5})", 200, "center 1.5 0.5"},
      {"velocity stop", "/api/ptz/velocity", R"({"x": 0, "y": 0})", 200, "velocity 0.0 0.0"},
      {"zoom", "/api/ptz/zoom", R"({"zoom": 120})", 200, "zoom 120.0"},
      {"zoom array", "/api/ptz/zoom", R"({"zoom": [1]})", 400, "zoom must be a number, got [1]"},
      // JSON that is not an object is no request of the route: the server's generic answer.
      {"an array", "/api/ptz/zoom", "[1]", 500, GENERIC_500},
      {"a text", "/api/ptz/aim", R"("x")", 500, GENERIC_500},
      {"null", "/api/ptz/center", "null", 500, GENERIC_500},
  };
  ApiServer s;
  auto p = s.pipeline(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(p->mu);
      p->ptz_calls.clear();
    }
    const auto a = s.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    std::lock_guard lock(p->mu);
    if (c.status == 200) {
      EXPECT_EQ(json_of(a), Json({{"ok", true}}));
      EXPECT_EQ(p->ptz_calls, std::vector<std::string>{c.error_or_call});
    } else {
      EXPECT_EQ(a.body, c.error_or_call);  // a plain-text refusal
      EXPECT_EQ(a.header(http::field::content_type).rfind("text/plain", 0), 0u);
      EXPECT_TRUE(p->ptz_calls.empty());
    }
  }
  // The pipeline's refusal: 409 with its text; home and resume answer ok whatever it says.
  {
    std::lock_guard lock(p->mu);
    p->ptz_refusal = "the camera is re-centering; try again in a moment";
  }
  const auto refused = s.post("/api/ptz/zoom", R"({"zoom": 130})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, "the camera is re-centering; try again in a moment");
  EXPECT_EQ(refused.header(http::field::content_type).rfind("text/plain", 0), 0u);
  EXPECT_EQ(json_of(s.post("/api/ptz/home")), Json({{"ok", true}}));
  EXPECT_EQ(json_of(s.post("/api/ptz/resume")), Json({{"ok", true}}));
  {
    std::lock_guard lock(p->mu);
    EXPECT_EQ(p->ptz_calls.back(), "resume");
    // A camera that cannot be aimed now: the re-centre is asked for (and ends at once), and the
    // answer says why instead of ok.
    p->home_refusal = "no camera is open";
  }
  const auto home = s.post("/api/ptz/home");
  EXPECT_EQ(home.status, 409u);
  EXPECT_EQ(home.body, "no camera is open");
  std::lock_guard lock(p->mu);
  EXPECT_EQ(p->ptz_calls.back(), "home");
}

TEST(HelpRoute, OpensTheManualPageOrASiteThroughTheOpener) {
  ApiServer s;
  struct Case {
    const char* name;
    std::string target;
    std::string url;  // empty: refused
  };
  const Case cases[] = {
      {"manual", "/api/help", HELP_URL},
      {"page", "/api/help?page=setup", std::string(HELP_URL) + "#/setup"},
      {"page as it came", "/api/help?page=guide/camera%3Fx", std::string(HELP_URL) + "#/guide/camera?x"},
      {"site wins over page", "/api/help?site=resources&page=setup", HELP_RESOURCES_URL},
      {"empty site counts as absent", "/api/help?site=", HELP_URL},
      {"unknown site", "/api/help?site=nonsense", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = s.opened_urls().size();
    const auto a = s.post(c.target);
    if (c.url.empty()) {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(json_of(a), Json({{"ok", false}, {"error", "unknown help site: 'nonsense'"}}));
      EXPECT_EQ(s.opened_urls().size(), before);
    } else {
      EXPECT_EQ(json_of(a), Json({{"ok", true}, {"url", c.url}}));
      const auto urls = s.opened_urls();
      ASSERT_EQ(urls.size(), before + 1);
      EXPECT_EQ(urls.back(), c.url);
    }
  }
}

TEST(HelpRoute, XdgOpenGetsTheAddressAsOneArgument) {
  // A stand-in xdg-open on PATH that writes its arguments, one a line.
  TempDir bin;
  const auto out = bin.path() / "args.txt";
  bin.write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n");
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  {
    boost::asio::io_context loop;
    xdg_open_opener(loop.get_executor())("https://help.example/#/a%20b;$(touch x)");
    loop.run();  // until the child is reaped
  }
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(TempDir::read(out), "https://help.example/#/a%20b;$(touch x)\n");
}

}  // namespace
}  // namespace velmora::api::testing
