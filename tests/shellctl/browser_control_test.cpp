// The Linux window controller on the real Debian Chromium: headless for the page operations
// (input, gesture keys, zoom, the key handler's posts, health), under a private Xvfb for the
// titled app window and its window operations, against loopback test pages.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/monitors.h"
#include "shellctl/browser_control.h"
#include "support/browser_loop.h"
#include "support/page_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace velmora::shellctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::PageServer;

const char* const CONTENT_PAGE = R"(<!doctype html><html><head><style>
body { margin: 0; height: 6000px; }
</style></head><body>
<iframe id="contentFrame" srcdoc="<p>inner</p>" style="width:200px;height:100px;border:0"></iframe>
<script>
window.events = [];
window.turned = [];
for (const type of ['pointermove', 'pointerdown', 'click', 'keydown']) {
  addEventListener(type, (e) => events.push({type: e.type, x: e.clientX ?? null, y: e.clientY ?? null,
      key: e.key ?? null, code: e.code ?? null, keyCode: e.keyCode ?? null, trusted: e.isTrusted}), true);
}
const frame = document.getElementById('contentFrame');
frame.addEventListener('load', () => {
  frame.contentWindow.nextPage = () => turned.push('next');
  frame.contentWindow.addEventListener('keydown', (e) => turned.push('key:' + e.key));
});
</script></body></html>)";

const char* const HANG_PAGE = R"(<!doctype html><html><body><script>
window.hang = () => setTimeout(() => { while (true) {} }, 0);
</script></body></html>)";

class BrowserControlTest : public velmora::testing::BrowserTest {
 protected:
  // Evaluates `expression` in the window's page until it is true (scrolling may animate).
  bool eventually(BrowserControl& control, const std::string& expression) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(control.devtools().evaluate(expression)) == Json(true)) return true;
      io_.restart();
      io_.run_for(20ms);
    }
    return false;
  }

  // Waits until the page server has had `line` at least `times` times.
  bool server_got(const std::string& line, long times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = pages_.requests();
      if (std::count(r.begin(), r.end(), line) >= times) return true;
      io_.restart();
      io_.run_for(20ms);
    }
    return false;
  }

  BrowserControlOptions options(bool headless = true) {
    BrowserControlOptions o;
    o.install_root = dir_.path();
    o.headless = headless;
    return o;
  }

  StartRequest kiosk(const std::string& path) {
    StartRequest r;
    r.content_url = pages_.url(path);
    r.window_size = std::pair{1000, 700};
    return r;
  }

  PageServer pages_{{{"/content", CONTENT_PAGE}, {"/kiosk", CONTENT_PAGE}, {"/hang", HANG_PAGE}}};
  velmora::testing::TempDir dir_;
};

TEST(BrowserControlTables, GestureActionsAndPageTurns) {
  struct Case {
    const char* action;
    std::optional<std::string> key, pdf;
  };
  const Case cases[] = {{"navigate_forward", "ArrowRight", "nextPage"},
                        {"navigate_back", "ArrowLeft", "prevPage"},
                        {"next_slide", "ArrowRight", std::nullopt},
                        {"prev_slide", "ArrowLeft", std::nullopt},
                        {"escape", "Escape", std::nullopt},
                        {"dial_up", "ArrowUp", std::nullopt},
                        {"dial_down", "ArrowDown", std::nullopt},
                        {"Dial_Up", std::nullopt, std::nullopt},
                        {"zoom_in", std::nullopt, std::nullopt},
                        {"", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(gesture_action_key(c.action), c.key);
    EXPECT_EQ(pdf_method(c.action), c.pdf);
  }
  EXPECT_NE(key_handler_script(true).find("const VQ_ZOOM_KEYS = true;"), std::string::npos);
  EXPECT_NE(key_handler_script(false).find("const VQ_ZOOM_KEYS = false;"), std::string::npos);
}

TEST_F(BrowserControlTest, NeverStartedControlAnswersNeutrally) {
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "content_profile", options());
  EXPECT_FALSE(control.is_running());
  EXPECT_TRUE(control.is_kiosk());
  EXPECT_EQ(control.viewport(), (std::pair{1920, 1080}));
  EXPECT_FALSE(run(control.navigate(pages_.url("/content"))));
  EXPECT_FALSE(run(control.is_healthy()));
  EXPECT_FALSE(run(control.minimize_os_window()));
  EXPECT_EQ(run(control.window_bounds()), std::nullopt);
  EXPECT_EQ(run(control.window_monitor()), std::nullopt);
  run(control.click(0.5, 0.5));
  run(control.execute_gesture_action("dial_down"));
  EXPECT_DOUBLE_EQ(run(control.zoom_in()), 1.1);
  for (double expected : {1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.5}) EXPECT_EQ(run(control.zoom_out()), expected);
  EXPECT_TRUE(logs.messages().empty()) << logs.text();
  run(control.stop());
  run(control.stop());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Browser stopped", "Browser stopped"}));
}

TEST_F(BrowserControlTest, KioskWindowTakesInputGestureKeysAndZoom) {
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "content_profile", options());
  StartRequest request = kiosk("/content");
  request.zoom_level = 1.234;
  run(control.start(request));
  ASSERT_TRUE(control.is_running());
  EXPECT_EQ(control.zoom_level(), 1.23);
  // Headless Chromium keeps its own window size; the fractions map onto whatever the page has.
  const auto [w, h] = control.viewport();
  EXPECT_EQ(run(control.devtools().evaluate("[innerWidth, innerHeight]")), Json::array({w, h}));
  const std::string at = std::to_string(w / 2) + ", " + std::to_string(h / 2);
  EXPECT_EQ(run(control.devtools().evaluate("document.documentElement.style.zoom")), Json("1.23"));

  // A trusted click at the pixel the fractions name, and a pointer move without a press.
  run(control.click(0.5, 0.5));
  EXPECT_TRUE(eventually(control, "events.some(e => e.type === 'click' && [e.x, e.y].join(', ') === '" + at +
                                      "' && e.trusted)"));
  run(control.move_cursor(0.25, 0.75));
  EXPECT_TRUE(eventually(control, "events.some(e => e.type === 'pointermove' && e.x === " + std::to_string(w / 4) +
                                      " && e.y === " + std::to_string(h * 3 / 4) + ")"));

  // dial_down is a real ArrowDown (key, code and key code): the page scrolls.
  run(control.execute_gesture_action("dial_down"));
  EXPECT_TRUE(eventually(control, "events.some(e => e.key === 'ArrowDown' && e.code === 'ArrowDown' && "
                                  "e.keyCode === 40 && e.trusted)"));
  EXPECT_TRUE(eventually(control, "window.scrollY > 0"));

  // navigate_forward turns the content frame's page and sends no key; next_slide is the key.
  run(control.execute_gesture_action("navigate_forward"));
  EXPECT_TRUE(eventually(control, "turned.includes('next')"));
  EXPECT_EQ(run(control.devtools().evaluate("events.filter(e => e.key === 'ArrowRight').length")), Json(0));
  run(control.execute_gesture_action("next_slide"));
  // The key handler passes the arrow from the top page into the content frame.
  EXPECT_TRUE(eventually(control, "turned.includes('key:ArrowRight')"));

  run(control.execute_gesture_action("zoom_in"));
  const auto messages = logs.messages();
  // The graphics devices are named as they are, a software renderer as one.
  const auto devices = std::find_if(messages.begin(), messages.end(),
                                    [](const std::string& m) { return m.rfind("GPU devices: ", 0) == 0; });
  ASSERT_NE(devices, messages.end());
  EXPECT_EQ(devices->find("('"), std::string::npos) << *devices;
  if (ascii_lower(*devices).find("swiftshader") != std::string::npos) {
    EXPECT_NE(devices->find("(a software renderer, not a graphics card)"), std::string::npos) << *devices;
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Unknown gesture action: zoom_in"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "PDF nextPage() (action=navigate_forward)"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Click at (" + at + ") [norm: 0.500, 0.500]"), messages.end());

  // Escape on a content page asks the server to close the show; pressed inside a nested frame,
  // it travels up to the top page, which alone talks to the server.
  run(control.execute_gesture_action("escape"));
  EXPECT_TRUE(server_got("POST /api/kiosk/exit", 1));
  run(control.devtools().evaluate("document.getElementById('contentFrame').contentWindow.focus(), true"));
  run(control.execute_gesture_action("escape"));
  EXPECT_TRUE(eventually(control, "turned.includes('key:Escape')")) << "the key did not reach the frame";
  EXPECT_TRUE(server_got("POST /api/kiosk/exit", 2));

  EXPECT_DOUBLE_EQ(run(control.zoom_in()), 1.33);
  EXPECT_EQ(run(control.devtools().evaluate("document.documentElement.style.zoom")), Json("1.33"));
  // The dashboard fits itself: no zoom there, and Escape minimises it instead.
  EXPECT_TRUE(run(control.navigate(pages_.url("/kiosk"))));
  EXPECT_EQ(run(control.devtools().evaluate("document.documentElement.style.zoom")), Json(""));
  run(control.execute_gesture_action("escape"));
  EXPECT_TRUE(server_got("POST /api/browser/minimize"));

  EXPECT_FALSE(run(control.navigate("http://127.0.0.1:1/unreachable")));
  EXPECT_TRUE(control.is_running());
  EXPECT_TRUE(run(control.is_healthy()));

  const pid_t pid = control.process_id();
  run(control.stop());
  EXPECT_FALSE(control.is_running());
  EXPECT_NE(::kill(pid, 0), 0) << "Chromium still runs after stop";
  const auto after = logs.messages();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& m) { return m.find("closed by operator") != std::string::npos; }),
            0);
}

TEST_F(BrowserControlTest, HungPageIsUnhealthyAndClosedWindowIsReportedOnce) {
  BrowserControlOptions o = options();
  o.limits.health = 1000ms;
  BrowserControl control(io_.get_executor(), "content_profile", o);
  run(control.start(kiosk("/hang")));
  run(control.devtools().evaluate("hang()"));
  EXPECT_FALSE(run(control.is_healthy()));
  EXPECT_FALSE(control.is_running());
  run(control.stop());

  // A browser that ends on its own counts as an operator close: the handler runs once.
  int closes = 0;
  control.set_user_close_handler([&closes] { ++closes; });
  run(control.start(kiosk("/content")));
  ::kill(control.process_id(), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (control.is_running() && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(20ms);
  }
  EXPECT_FALSE(control.is_running());
  EXPECT_EQ(closes, 1);
  run(control.stop());
  EXPECT_EQ(closes, 1);
}

TEST_F(BrowserControlTest, TitledWindowNeedsItsTheme) {
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "dashboard_profile", options());
  StartRequest request = kiosk("/kiosk");
  request.kiosk_mode = false;
  EXPECT_THROW(run(control.start(request)), FileNotFoundError);
  EXPECT_FALSE(control.is_running());
  EXPECT_FALSE(control.is_kiosk());
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_EQ(logs.messages().back().rfind("Browser start failed: Title bar theme missing: ", 0), 0u);
  EXPECT_EQ(control.process_id(), -1) << "Chromium must not be launched without the theme";
}

// The titled dashboard window on a real X display: the app window opens where it was asked,
// the screens unit finds it by the browser's process id, and the window state changes.
TEST_F(BrowserControlTest, TitledWindowUnderXvfb) {
  velmora::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::EnvVar display("DISPLAY", xvfb.display().c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  fs::create_directories(dir_.path() / "ui" / "chrome_theme");
  fs::copy_file(fs::path(VELMORA_SOURCE_DIR) / "ui" / "chrome_theme" / "manifest.json",
                dir_.path() / "ui" / "chrome_theme" / "manifest.json");

  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "dashboard_profile", options(false));
  StartRequest request = kiosk("/kiosk");
  request.kiosk_mode = false;
  request.screen_position = std::pair{40, 30};
  request.window_size = std::pair{800, 600};
  run(control.start(request));
  ASSERT_TRUE(control.is_running());
  EXPECT_FALSE(control.is_kiosk());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "dashboard_profile"));
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "GPU info query failed: skip GPU probe on the app-window path"),
            messages.end());

  // The app window is the window's one page: no second, ordinary browser window beside it.
  const Json targets = run(control.devtools().client()->call("Target.getTargets"));
  int pages = 0;
  for (const auto& t : targets.at("targetInfos")) pages += t.value("type", "") == "page";
  EXPECT_EQ(pages, 1) << targets.dump();

  const auto bounds = run(control.window_bounds());
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->width, 800);
  EXPECT_EQ(bounds->height, 600);
  EXPECT_EQ(bounds->windowState, "normal");
  // Xvfb's one screen is the only answer the screens unit can give for the window.
  const auto monitors = platform::list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<std::string> screen;
  while (!screen && std::chrono::steady_clock::now() < deadline) screen = run(control.window_monitor());
  EXPECT_EQ(screen, monitors[0].device);

  run(control.fullscreen());
  const auto full = run(control.window_bounds());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->windowState, "fullscreen");
  run(control.bring_to_front());
  run(control.stop());
  EXPECT_FALSE(control.is_running());
}

}  // namespace
}  // namespace velmora::shellctl
