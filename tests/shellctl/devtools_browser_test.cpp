// The DevTools layer against the real Debian Chromium, headless, on a page served from loopback
// that records the pointer and key events it receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "shellctl/devtools_browser.h"
#include "support/browser_loop.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace velmora::shellctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const TEST_PAGE = R"(<!doctype html><html><head><style>
body { margin: 0; height: 6000px; }
#hang { position: absolute; left: 0; top: 0; width: 120px; height: 40px; }
</style></head><body><button id="hang">hang</button><script>
window.events = [];
for (const type of ['pointerdown', 'click', 'keydown']) {
  addEventListener(type, (e) => events.push({type: e.type, x: e.clientX ?? null, y: e.clientY ?? null,
                                            key: e.key ?? null, trusted: e.isTrusted}), true);
}
document.getElementById('hang').addEventListener('click', () => { while (true) {} });
</script></body></html>)";

// Processes whose command line names `needle` (the test's own profile folder).
int processes_naming(const std::string& needle) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(needle) != std::string::npos) ++count;
  }
  return count;
}

class DevToolsBrowserTest : public velmora::testing::BrowserTest {
 protected:
  // Evaluates `expression` until it is true, up to a generous deadline (scrolling may animate).
  bool eventually(DevToolsBrowser& browser, const std::string& expression) {
    return loop_until([&] { return run(browser.evaluate(expression)) == Json(true); }, 20s);
  }

  void launch(DevToolsBrowser& browser) {
    run(browser.launch({"--window-size=1000,700"}, profile(), server_.url("/page"), true));
  }
  fs::path profile() const { return dir_.path() / "data" / "test_profile"; }

  velmora::testing::PageServer server_{{{"/page", TEST_PAGE}, {"/kiosk", TEST_PAGE}}};
  velmora::testing::TempDir dir_;
};

TEST_F(DevToolsBrowserTest, DrivesThePageThroughThePipe) {
  DevToolsBrowser browser(io_.get_executor());
  launch(browser);
  // A listener that fails on every event costs that listener only: every answer below arrives.
  browser.client()->add_event_handler([](const std::string&, const Json&, const std::string&) {
    throw std::runtime_error("a listener's fault");
  });
  const auto [w, h] = browser.viewport();
  ASSERT_GT(w, 100);
  ASSERT_GT(h, 100);
  EXPECT_EQ(run(browser.evaluate("location.href")), Json(server_.url("/page")));
  EXPECT_EQ(run(browser.evaluate("Promise.resolve(6 * 7)")), Json(42));
  EXPECT_THROW(run(browser.evaluate("nope.nope")), DevToolsError);
  EXPECT_THROW(run(browser.client()->call("No.suchMethod")), DevToolsError);

  // A trusted click lands on the computed pixel.
  const auto [x, y] = run(browser.click(0.5, 0.5));
  EXPECT_EQ(x, w / 2);
  EXPECT_EQ(y, h / 2);
  const Json clicks = run(browser.evaluate("events.filter(e => e.type === 'click')"));
  ASSERT_EQ(clicks.size(), 1u) << clicks.dump();
  EXPECT_EQ(clicks[0]["x"], x);
  EXPECT_EQ(clicks[0]["y"], y);
  EXPECT_EQ(clicks[0]["trusted"], true);
  EXPECT_EQ(run(browser.click(2.0, -0.001)), (std::pair{w - 1, 0}));

  // ArrowDown reaches the page as a key and scrolls it.
  run(browser.press_key("ArrowDown"));
  EXPECT_TRUE(eventually(browser, "window.scrollY > 0"));
  EXPECT_TRUE(eventually(browser, "events.some(e => e.type === 'keydown' && e.key === 'ArrowDown' && e.trusted)"));
  EXPECT_THROW(run(browser.press_key("Tab")), Error);

  // CSS zoom leaves the inner size (and so the click mapping) as it was; the dashboard stays unzoomed.
  run(browser.apply_zoom(1.5));
  EXPECT_EQ(run(browser.evaluate("document.documentElement.style.zoom")), Json("1.5"));
  EXPECT_EQ(run(browser.evaluate("[innerWidth, innerHeight]")), Json({w, h}));
  run(browser.navigate(server_.url("/kiosk")));
  run(browser.apply_zoom(1.5));
  EXPECT_EQ(run(browser.evaluate("document.documentElement.style.zoom")), Json(""));

  const BrowserWindowBounds bounds = run(browser.window_bounds());
  EXPECT_GT(bounds.width, 0);
  EXPECT_EQ(bounds.window_state, "normal");
  run(browser.set_window_state("fullscreen"));
  EXPECT_EQ(run(browser.window_bounds()).window_state, "fullscreen");
  run(browser.set_window_state("normal"));
  EXPECT_EQ(run(browser.browser_pid()), browser.process_id());
  EXPECT_NO_THROW(run(browser.activate()));

  EXPECT_THROW(run(browser.navigate("http://127.0.0.1:1/")), DevToolsError);
  EXPECT_TRUE(run(browser.is_healthy()));
  run(browser.stop());
}

TEST_F(DevToolsBrowserTest, HungPageIsUnhealthyInTimeAndStopEndsTheBrowser) {
  DevToolsLimits limits;
  limits.health = 1500ms;
  limits.call = 3000ms;
  DevToolsBrowser browser(io_.get_executor(), limits);
  int closes = 0;
  browser.set_close_handler([&](const BrowserEnd&) { ++closes; });
  launch(browser);
  const pid_t pid = browser.process_id();
  ASSERT_GT(pid, 0);
  ASSERT_GT(processes_naming(profile().string()), 0);
  EXPECT_TRUE(run(browser.is_healthy()));

  // The button's handler loops for ever. Chromium answers the button's release only once the
  // page has handled it, so the click itself ends with its time limit instead of hanging.
  EXPECT_THROW(run(browser.click(0.01, 0.01)), DevToolsError);
  EXPECT_FALSE(run(browser.is_healthy()));

  run(browser.stop());
  EXPECT_FALSE(browser.connected());
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(processes_naming(profile().string()), 0);
  EXPECT_FALSE(run(browser.is_healthy()));
  run(browser.stop());  // idempotent
  EXPECT_EQ(closes, 0) << "a stop is not a close by the operator";
}

TEST_F(DevToolsBrowserTest, PageClosedFromOutsideIsReportedOnce) {
  DevToolsBrowser browser(io_.get_executor());
  int closes = 0;
  std::optional<BrowserEnd> end;
  browser.set_close_handler([&](const BrowserEnd& e) {
    ++closes;
    end = e;
  });
  launch(browser);
  const Json targets = run(browser.client()->call("Target.getTargets"));
  for (const auto& t : targets["targetInfos"]) {
    if (t["type"] == "page") run(browser.client()->call("Target.closeTarget", {{"targetId", t["targetId"]}}));
  }
  loop_until([&] { return closes != 0; }, 20s);
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, BrowserEnd::Kind::page_closed);
  EXPECT_FALSE(run(browser.is_healthy()));
  EXPECT_THROW(run(browser.click(0.5, 0.5)), DevToolsError);
  run(browser.stop());
  EXPECT_EQ(closes, 1);
}

TEST_F(DevToolsBrowserTest, BrowserThatDiesFailsWaitingCallsAndIsReportedOnce) {
  DevToolsBrowser browser(io_.get_executor());
  int closes = 0;
  std::optional<BrowserEnd> end;
  browser.set_close_handler([&](const BrowserEnd& e) {
    ++closes;
    end = e;
  });
  launch(browser);
  ::kill(browser.process_id(), SIGKILL);
  // A call already on its way learns of the end from the closed pipe, long before its limit.
  EXPECT_THROW(run(browser.evaluate("new Promise(() => {})")), DevToolsError);
  // The report follows with the browser's exit code.
  loop_until([&] { return closes != 0; }, 20s);
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, BrowserEnd::Kind::connection_ended);
  EXPECT_EQ(end->exit_code, 128 + SIGKILL);
  EXPECT_FALSE(browser.connected());
  EXPECT_FALSE(run(browser.is_healthy()));
  run(browser.stop());
  EXPECT_EQ(processes_naming(profile().string()), 0);
  EXPECT_EQ(closes, 1);
}

// A browser that ends before it opens its page fails the launch with its own reason, taken from
// its log, rather than the closed pipe's: here a window on an X display that does not exist.
TEST_F(DevToolsBrowserTest, ABrowserThatEndsWhileStartingSaysWhy) {
  const std::string unused = ":" + std::to_string(velmora::testing::unused_display_number());
  velmora::testing::EnvVar display("DISPLAY", unused.c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  DevToolsBrowser browser(io_.get_executor());
  try {
    run(browser.launch({"--window-size=1000,700"}, profile(), server_.url("/page"), false));
    ADD_FAILURE() << "Chromium started without its display";
  } catch (const DevToolsError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Chromium ended while starting (exit code 1): ", 0), 0u) << text;
    EXPECT_NE(text.find("Missing X server or $DISPLAY"), std::string::npos) << text;
    EXPECT_EQ(text.find("dbus"), std::string::npos) << text;
    EXPECT_NE(text.find("(its log: " + (profile() / "chromium.log").string() + ")"), std::string::npos) << text;
  }
  run(browser.stop());
}

// Chromium on a missing display: the session bus complains first, then the cause, then the
// browser's end; its zygotes log broken pipes after that, and the cause must outlast them.
TEST(ChromiumErrors, TheCauseOutlastsWhatFollowsTheEnd) {
  velmora::testing::TempDir dir;
  const fs::path log = dir.path() / "chromium.log";
  std::ofstream(log)
      << "[1715:1740:0100/000000.040001:ERROR:dbus/bus.cc:408] Failed to connect to the bus: no address\n"
      << "[1715:1715:0100/000000.041002:ERROR:ui/ozone/platform/x11/ozone_platform_x11.cc:257] "
         "Missing X server or $DISPLAY\n"
      << "[1715:1715:0100/000000.041103:ERROR:ui/aura/env.cc:253] The platform failed to initialize.  Exiting.\n"
      << "[1736:1736:0100/000000.050426:ERROR:content/zygote/zygote_linux.cc:662] write: Broken pipe (32)\n"
      << "[1737:1737:0100/000000.050511:ERROR:content/zygote/zygote_linux.cc:662] write: Broken pipe (32)\n";
  EXPECT_EQ(chromium_errors(log), "Missing X server or $DISPLAY; The platform failed to initialize.  Exiting.");
}

TEST(DevToolsClientLaunch, MissingBrowserProgramIsAClearError) {
  asio::io_context io;
  velmora::testing::TempDir dir;
  DevToolsClient client(io.get_executor());
  BrowserProcessOptions options;
  options.program = "velmora-no-such-browser";
  options.user_data_dir = dir.path() / "profile";
  try {
    client.launch(options);
    FAIL() << "launch succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("not found: velmora-no-such-browser"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(client.connected());
}

TEST(DevToolsSwitches, WindowLaunchSwitches) {
  const auto& base = base_switches();
  auto tail = [&](const WindowLaunch& l, bool wayland) {
    const auto all = window_switches(l, wayland);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), all.begin()));
    return std::vector<std::string>(all.begin() + static_cast<long>(base.size()), all.end());
  };
  struct Case {
    const char* name;
    WindowLaunch launch;
    bool wayland;
    std::vector<std::string> expected;
  };
  WindowLaunch kiosk;
  kiosk.content_url = "http://x/";
  WindowLaunch second_screen = kiosk;
  second_screen.screen_position = std::pair{1920, 0};
  second_screen.device_scale = 1.5;
  WindowLaunch app;
  app.content_url = "http://x/kiosk";
  app.kiosk_mode = false;
  app.window_size = std::pair{1280, 720};
  app.device_scale = 2.0;
  app.window_state = "maximized";
  app.theme_dir = fs::path("/opt/v/ui/chrome_theme");
  const std::vector<Case> cases{
      {"kiosk defaults, X11", kiosk, false,
       {"--kiosk", "--start-fullscreen", "--window-size=1920,1080", "--window-position=0,0"}},
      {"kiosk on the second screen, Wayland", second_screen, true,
       {"--ozone-platform=wayland", "--use-angle=gl", "--window-position=1920,0",
        "--force-device-scale-factor=1.5", "--kiosk", "--start-fullscreen", "--window-size=1920,1080"}},
      {"app window, maximised", app, false,
       {"--force-device-scale-factor=2.0", "--window-size=1280,720", "--start-maximized",
        "--app=http://x/kiosk", "--load-extension=/opt/v/ui/chrome_theme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail(c.launch, c.wayland), c.expected);
  }
}

}  // namespace
}  // namespace velmora::shellctl
