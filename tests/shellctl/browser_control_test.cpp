// The Linux window controller on the real Debian Chromium: headless for the page operations
// (input, gesture keys, zoom, the key handler's posts, health), under a private Xvfb for the
// titled app window and its window operations, against loopback test pages.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/monitors.h"
#include "shellctl/browser_control.h"
#include "shellctl/logged_text.h"
#include "shellctl/show_guard.h"
#include "support/browser_loop.h"
#include "support/page_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/window_manager.h"
#include "support/xvfb.h"
#include "support/x_screen.h"
#include "support/x_windows.h"
#include "x_input.h"

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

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

// A page whose load ends only once its picture has come (a test holds the picture back).
const char* const SLOW_PAGE = R"(<!doctype html><html><body><img src="/picture"></body></html>)";

class BrowserControlTest : public velmora::testing::BrowserTest {
 protected:
  // Evaluates `expression` in the window's page until it is true (scrolling may animate).
  bool eventually(BrowserControl& control, const std::string& expression) {
    return loop_until([&] { return run(control.devtools().evaluate(expression)) == Json(true); }, 20s);
  }

  // Waits until the page server has had `line` at least `times` times.
  bool server_got(const std::string& line, long times = 1) {
    return loop_until([&] {
      const auto r = pages_.requests();
      return std::count(r.begin(), r.end(), line) >= times;
    }, 20s);
  }

  // Whether Chromium shows its print preview now (its page "chrome://print/" is a target).
  bool print_preview_open(BrowserControl& control) {
    const Json targets = run(control.devtools().client()->call("Target.getTargets", Json::object()));
    for (const auto& t : targets.value("targetInfos", Json::array())) {
      if (t.value("url", "").starts_with("chrome://print")) return true;
    }
    return false;
  }

  // A private X display of 1280 x 720 for the windows of one test.
  struct PrivateDisplay {
    velmora::testing::Xvfb xvfb;
    velmora::testing::EnvVar display{"DISPLAY", xvfb.display().c_str()};
    velmora::testing::EnvVar wayland{"WAYLAND_DISPLAY", nullptr};
  };

  // The show's window on `path`, covering the private display's screen.
  std::unique_ptr<BrowserControl> start_show(const std::string& path, ShowPageLimits limits = {}) {
    BrowserControlOptions o = options(false);
    o.show_window = true;
    o.show_pages = limits;
    auto control = std::make_unique<BrowserControl>(io_.get_executor(), "content_profile", o);
    StartRequest request = kiosk(path);
    request.window_size = std::pair{1280, 720};  // Xvfb's screen
    run(control->start(request));
    return control;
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

  PageServer pages_{{{"/content", CONTENT_PAGE},
                     {"/kiosk", CONTENT_PAGE},
                     {"/ui/pages/content.html", CONTENT_PAGE},
                     {"/hang", HANG_PAGE},
                     {"/slow", SLOW_PAGE},
                     {"/picture", "not a picture"}}};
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

// The dashboard's pages by their address, as the page scripts tell them.
TEST(BrowserControlTables, DashboardAddresses) {
  for (const char* url : {"http://127.0.0.1:8080/kiosk", "http://h/kiosk/", "http://h/kiosk?x=1", "http://h/ui/pages/a.html#b",
                          "/ui/"}) {
    EXPECT_TRUE(dashboard_address(url)) << url;
  }
  for (const char* url : {"http://h/", "http://h", "http://h/kiosk/x", "http://h/kiosks", "http://h/public?p=/ui/",
                          "http://h/uix/", "about:blank"}) {
    EXPECT_FALSE(dashboard_address(url)) << url;
  }
}

// How a window ended by itself -> open it again (a crash) or leave it closed (the operator's
// close, on which exit_on_browser_close acts).
TEST(BrowserControlTables, DialogsRepeatByTheirKindAndTheirPagesOrigin) {
  struct Case {
    const char* url;
    const char* origin;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/show?a=1#n3", "http://127.0.0.1:8080"},
                        Case{"https://example.test", "https://example.test"},
                        Case{"https://example.test#x", "https://example.test"},
                        Case{"data:text/html,<script>alert(1)</script>", "data:"},
                        Case{"about:srcdoc", "about:"}, Case{"", ""}}) {
    EXPECT_EQ(page_origin(c.url), c.origin) << c.url;
  }
  // One page whose address changes its fragment and query between alerts, then frames of ever
  // new origins: the page's first alert and the first of 31 origins at once, the rest together.
  boost::asio::io_context io;
  std::vector<std::pair<std::string, std::size_t>> lines;
  {
    DialogLog log(io.get_executor(), 20ms, [&](const Json& dialog, std::size_t more, std::chrono::milliseconds) {
      lines.emplace_back(dialog.value("url", ""), more);
    });
    for (int i = 0; i < 100; ++i) {
      log.answered(Json{{"type", "alert"}, {"message", "x"}, {"url", "http://a.test/p?q=" + std::to_string(i) + "#h" + std::to_string(i)}});
    }
    for (int i = 0; i < 100; ++i) {
      log.answered(Json{{"type", "alert"}, {"message", "x"}, {"url", "http://o" + std::to_string(i) + ".test/"}});
    }
    EXPECT_EQ(lines.size(), 33u);
    io.run();
  }
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines.front(), (std::pair<std::string, std::size_t>{"http://a.test/p?q=0#h0", 0}));
  std::size_t counted = 0;
  for (const auto& [url, more] : lines) counted += more;
  EXPECT_EQ(counted, 99u + 68u);
}

TEST(BrowserControlTables, HowAWindowEndedDecidesItsRecovery) {
  using Kind = BrowserEnd::Kind;
  struct Case {
    const char* name;
    BrowserEnd end;
    bool crash;
    std::string cause;
  };
  const Case cases[] = {
      {"closed through the window system: the page goes, then the browser exits in order",
       {Kind::page_closed, 0}, false, "the browser exited in order"},
      {"an orderly exit with the page still open: told to end from outside (SIGTERM)", {Kind::connection_ended, 0},
       true, "the browser was ended from outside (it exited in order with its page open)"},
      {"the page closed, the browser runs on", {Kind::page_closed, std::nullopt}, false,
       "its page was closed; the browser runs on"},
      {"SIGKILL", {Kind::connection_ended, 128 + SIGKILL}, true, "the browser was killed by signal 9 (SIGKILL)"},
      {"a segmentation fault", {Kind::connection_ended, 128 + SIGSEGV}, true,
       "the browser was killed by signal 11 (SIGSEGV)"},
      {"a non-zero exit", {Kind::connection_ended, 1}, true, "the browser exited with code 1"},
      {"a non-zero exit after the page went", {Kind::page_closed, 21}, true, "the browser exited with code 21"},
      {"the pipe ended, the browser still runs", {Kind::connection_ended, std::nullopt}, true,
       "the DevTools pipe ended while the browser still ran"},
      {"the page's renderer crashed", {Kind::renderer_crashed, std::nullopt}, true, "its page's renderer crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowEndDecision d = classify_browser_end(c.end);
    EXPECT_EQ(d.crash, c.crash);
    EXPECT_EQ(d.cause, c.cause);
  }
}

// At most one launch every min_interval, given up after max_failures failures in a row, a run of
// failures ended by a window that stayed up.
TEST(BrowserControlTables, RelaunchesAreSpacedAndBounded) {
  using Clock = RelaunchPolicy::Clock;
  const Clock::time_point t0{};
  RelaunchPolicy policy({.min_interval = 3s, .max_failures = 3, .stable = 60s});
  policy.launched(t0);
  EXPECT_EQ(policy.failed(t0 + 10s), t0 + 10s) << "long after the launch: at once";
  policy.launched(t0 + 10s);
  EXPECT_EQ(policy.failed(t0 + 11s), t0 + 13s) << "a second after the relaunch: 3 s after it";
  policy.launched(t0 + 13s);
  EXPECT_EQ(policy.failed(t0 + 14s), std::nullopt) << "the third failure in a row";
  EXPECT_EQ(policy.failures(), 3);

  RelaunchPolicy steady({.min_interval = 3s, .max_failures = 2, .stable = 60s});
  for (int i = 0; i < 5; ++i) {
    const auto launched = t0 + std::chrono::minutes(2 * i);
    steady.launched(launched);
    EXPECT_EQ(steady.failed(launched + 61s), launched + 61s) << "a crash after a minute up starts a new count";
    EXPECT_EQ(steady.failures(), 1);
  }
  RelaunchPolicy never_launched;
  EXPECT_EQ(never_launched.failed(t0 + 1s), t0 + 1s);
}

TEST(BrowserControlTables, OnlyStaleKioskProfilesOfOursAreRemoved) {
  velmora::testing::TempDir tmp;
  const auto profile = [&](const std::string& name) {
    tmp.write(name + "/Default/Preferences", "{}");
    return tmp / name;
  };
  const fs::path stale = profile("velmora-kiosk-AbC123");
  const fs::path in_use = profile("velmora-kiosk-XyZ789");
  const fs::path other_name = profile("velmora-kiosk-toolong");
  const fs::path not_ours = profile("chromium-kiosk-AbC123");
  const fs::path target = profile("elsewhere");
  fs::create_directory_symlink(target, tmp / "velmora-kiosk-Link12");
  fs::create_directory(tmp / "velmora-kiosk-new123");  // just made, not yet locked or filled
  tmp.write("velmora-kiosk-File12", "a file");
  // A running window holds its profile's lock.
  const int lock = ::open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(remove_stale_kiosk_profiles(tmp.path()), 1);
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& kept : {in_use, other_name, not_ours, tmp / "velmora-kiosk-new123", tmp / "velmora-kiosk-File12"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(tmp / "velmora-kiosk-Link12"));
  EXPECT_TRUE(fs::exists(target / "Default" / "Preferences")) << "a link's target is never touched";
  ::close(lock);
  EXPECT_EQ(remove_stale_kiosk_profiles(tmp.path()), 1) << "its window gone, the profile is stale";
  EXPECT_FALSE(fs::exists(in_use));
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
  // The dashboard (/kiosk, which the server sends on to its pages under /ui/) fits itself: no
  // zoom there, and Escape minimises it instead of ending a show.
  long minimised = 0;
  for (const char* dashboard : {"/kiosk", "/ui/pages/content.html"}) {
    SCOPED_TRACE(dashboard);
    EXPECT_TRUE(run(control.navigate(pages_.url(dashboard))));
    EXPECT_EQ(run(control.devtools().evaluate("document.documentElement.style.zoom")), Json(""));
    run(control.execute_gesture_action("escape"));
    EXPECT_TRUE(server_got("POST /api/browser/minimize", ++minimised));
  }
  EXPECT_EQ(pages_.count("POST /api/kiosk/exit"), 2);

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

// A content frame of another site runs in a renderer of its own: the key handler is there too,
// so with the focus in the frame the escape gesture still ends the show.
TEST_F(BrowserControlTest, EscapeInsideAFrameOfAnotherSite) {
  velmora::testing::serve_cross_site_pages(pages_);
  BrowserControl control(io_.get_executor(), "content_profile", options());
  run(control.start(kiosk("/cross")));
  ASSERT_TRUE(server_got("GET /report?inner-loaded"));
  // A click into the frame (it fills the page) puts the focus there once the frame is on screen,
  // and the browser learns of it from the frame's renderer a moment later: click and press a
  // harmless key until one lands there.
  bool focused = false;
  for (int i = 0; !focused && i < 300; ++i) {
    run(control.click(0.5, 0.5));
    run(control.execute_gesture_action("dial_down"));
    focused = pages_.wait_request("GET /report?inner-key=ArrowDown", 200ms);
  }
  ASSERT_TRUE(focused) << "no key reached the frame; the server saw:\n"
                       << ::testing::PrintToString(pages_.requests());
  run(control.execute_gesture_action("escape"));
  EXPECT_TRUE(server_got("GET /report?inner-key=Escape")) << "the key did not land in the frame";
  EXPECT_TRUE(server_got("POST /api/kiosk/exit"));
  run(control.stop());
}

TEST_F(BrowserControlTest, HungPageIsUnhealthy) {
  BrowserControlOptions o = options();
  o.limits.health = 1000ms;
  BrowserControl control(io_.get_executor(), "content_profile", o);
  run(control.start(kiosk("/hang")));
  run(control.devtools().evaluate("hang()"));
  EXPECT_FALSE(run(control.is_healthy()));
  EXPECT_FALSE(control.is_running());
  run(control.stop());
}

// The kiosk profiles in `folder` (the temporary folder of a test).
std::vector<fs::path> kiosk_profiles(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("velmora-kiosk-", 0) == 0) found.push_back(e.path());
  }
  return found;
}

// A browser that dies is not an operator who closed it: a killed browser, a crashed renderer
// and a browser told to end from outside (SIGTERM) open the window again on the page it showed,
// without the close handler. The fifth failure in a row gives the window up and closes what is
// left of it (a renderer's crash page). A kiosk profile that a killed run left behind goes at the
// next start.
TEST_F(BrowserControlTest, ACrashedWindowOpensAgainUntilItFailsFiveTimesInARow) {
  velmora::testing::TempDir tmp;
  velmora::testing::EnvVar tmpdir("TMPDIR", tmp.path().c_str());
  tmp.write("velmora-kiosk-Killed/Default/Preferences", "{}");
  velmora::testing::LogCapture logs;
  BrowserControlOptions o = options();
  o.recovery.min_interval = 500ms;
  o.recovery.stable = std::chrono::minutes(30);  // no window stays up long enough to end the run
  BrowserControl control(io_.get_executor(), "content_profile", o);
  int closes = 0, reopened = 0;
  control.set_user_close_handler([&closes] { ++closes; });
  control.set_reopened_handler([&reopened] { ++reopened; });
  run(control.start(kiosk("/content")));
  EXPECT_FALSE(fs::exists(tmp / "velmora-kiosk-Killed"));
  ASSERT_TRUE(run(control.navigate(pages_.url("/slow"))));
  EXPECT_EQ(kiosk_profiles(tmp.path()).size(), 1u) << "the window's own profile";

  // The window's browser is another one than `pid` and shows its page again.
  const auto back_on_its_page = [&](pid_t pid, int times) {
    return loop_until([&] {
             return control.process_id() > 0 && control.process_id() != pid && reopened == times;
           }) &&
           run(control.devtools().evaluate("location.pathname")) == Json("/slow");
  };
  const auto crash_renderer = [&] {
    try {
      run(control.devtools().client()->call("Page.crash", Json::object(), control.devtools().session_id(), 2000ms));
    } catch (const DevToolsError&) {
      // the renderer may go before it answers
    }
  };

  // The first four failures in a row: each kind opens the window again.
  struct Kind {
    const char* name;
    std::function<void(pid_t)> end;
    const char* logged;
  };
  const Kind sigkill{"SIGKILL", [](pid_t pid) { ::kill(pid, SIGKILL); },
                     "WARNING: Browser window (content_profile) crashed: the browser was killed by signal 9 (SIGKILL); "
                     "opening it again"};
  const Kind kinds[] = {
      sigkill,
      {"renderer crash", [&](pid_t) { crash_renderer(); }, "crashed: its page's renderer crashed; opening it again"},
      {"SIGTERM", [](pid_t pid) { ::kill(pid, SIGTERM); },
       "crashed: the browser was ended from outside (it exited in order with its page open); opening it again"},
      sigkill,
  };
  int times = 0;
  pid_t pid = -1;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    logs.clear();
    pid = control.process_id();
    kind.end(pid);
    ASSERT_TRUE(back_on_its_page(pid, ++times)) << logs.text();
    EXPECT_TRUE(control.is_running());
    EXPECT_TRUE(logs.has(kind.logged)) << logs.text();
    EXPECT_EQ(kiosk_profiles(tmp.path()).size(), 1u) << "the crashed window's profile went with it";
  }

  // The fifth: the window stays closed, and the browser whose renderer crashed goes with it.
  logs.clear();
  pid = control.process_id();
  crash_renderer();
  ASSERT_TRUE(loop_until([&] { return !control.is_running(); }));
  EXPECT_TRUE(logs.has("ERROR: Browser window (content_profile) stays closed after 5 failures in a row; the last: "
                       "crashed: its page's renderer crashed"))
      << logs.text();
  // Closed in the background: the browser ends, then its profile goes.
  EXPECT_TRUE(loop_until([&] { return ::kill(pid, 0) != 0 && kiosk_profiles(tmp.path()).empty(); }))
      << (::kill(pid, 0) == 0 ? "the crash page's browser still runs" : "the given-up window's profile stays");
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(reopened, times);
  run(control.stop());
}

// A browser that crashes (a segmentation fault, the browser's and a renderer's) leaves no
// minidump: not in the home's Chromium folder, and not in the window's profile once it has gone.
TEST_F(BrowserControlTest, ACrashLeavesNoMinidumpBehind) {
  velmora::testing::TempDir tmp;
  velmora::testing::EnvVar tmpdir("TMPDIR", tmp.path().c_str());
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  velmora::testing::EnvVar home_var("HOME", home.c_str());
  velmora::testing::EnvVar config("XDG_CONFIG_HOME", nullptr);
  BrowserControlOptions o = options();
  o.recovery.min_interval = 100ms;
  BrowserControl control(io_.get_executor(), "content_profile", o);
  int reopened = 0;
  control.set_reopened_handler([&reopened] { ++reopened; });
  run(control.start(kiosk("/content")));
  const auto dumps = [&] {
    std::vector<fs::path> found;
    for (const fs::path& where : {home, tmp.path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(where, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().extension() == ".dmp") found.push_back(it->path());
      }
    }
    return found;
  };
  // The renderers of the window's browser: the processes of its group that say so.
  const auto renderers = [&] {
    std::vector<pid_t> found;
    const pid_t group = control.process_id();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      std::ifstream in(entry.path() / "cmdline");
      const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (::getpgid(pid) == group && args.find("--type=renderer") != std::string::npos) found.push_back(pid);
    }
    return found;
  };
  const std::function<void()> crashes[] = {
      [&] { ::kill(control.process_id(), SIGSEGV); },
      [&] {
        const auto found = renderers();
        ASSERT_FALSE(found.empty());
        for (const pid_t r : found) ::kill(r, SIGSEGV);
      },
  };
  for (const auto& crash : crashes) {
    const int before = reopened;
    crash();
    ASSERT_TRUE(loop_until([&] { return reopened > before; }, 60s));
  }
  run(control.stop());
  EXPECT_EQ(dumps(), std::vector<fs::path>{});
}

// A browser killed while it opens the window again (here while its page loads) is one failure:
// its launch failed, and its end is not counted a second time when it is reported later, while
// the next launch waits its turn. With three failures allowed, two kills leave the window open.
TEST_F(BrowserControlTest, AKillWhileTheWindowOpensAgainCountsOnce) {
  velmora::testing::LogCapture logs;
  BrowserControlOptions o = options();
  o.recovery.min_interval = 15s;  // the end of the killed launch is reported long before the next
  o.recovery.max_failures = 3;
  o.recovery.stable = std::chrono::minutes(30);
  BrowserControl control(io_.get_executor(), "content_profile", o);
  int reopened = 0;
  control.set_reopened_handler([&reopened] { ++reopened; });
  run(control.start(kiosk("/slow")));
  pages_.hold("/picture");
  const long pictures = pages_.count("GET /picture");
  const pid_t first = control.process_id();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(loop_until([&] { return pages_.count("GET /picture") > pictures; }, 120s)) << logs.text();
  const pid_t second = control.process_id();
  ASSERT_NE(second, first);
  ::kill(second, SIGKILL);
  ASSERT_TRUE(loop_until([&] { return logs.has("did not open again"); }, 60s)) << logs.text();
  pages_.release("/picture");
  ASSERT_TRUE(loop_until([&] { return reopened == 1 || !control.is_running(); }, 120s)) << logs.text();
  EXPECT_EQ(reopened, 1) << logs.text();
  EXPECT_TRUE(control.is_running());
  EXPECT_EQ(logs.count("did not open again") + logs.count("crashed:"), 2) << logs.text();
  EXPECT_EQ(run(control.devtools().evaluate("location.pathname")), Json("/slow"));
  run(control.stop());
}

// A stop that comes while the window is still opening ends the start: the caller hears of it,
// but the log does not call it a failure of the browser.
TEST_F(BrowserControlTest, AStopWhileTheWindowOpensIsNoStartFailure) {
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "content_profile", options());
  pages_.hold("/picture");
  bool ended = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io_, control.start(kiosk("/slow")), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  ASSERT_TRUE(loop_until([&] { return pages_.count("GET /picture") > 0; }, 120s)) << logs.text();
  ASSERT_FALSE(ended) << "the page's load waits for its picture";
  bool stopped = false;
  boost::asio::co_spawn(io_, control.stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(loop_until([&] { return ended && stopped; }, 60s)) << logs.text();
  pages_.release("/picture");
  EXPECT_TRUE(failure) << "the start was cut short";
  EXPECT_FALSE(control.is_running());
  EXPECT_EQ(logs.count("Browser start failed"), 0) << logs.text();
  EXPECT_EQ(logs.count("Browser start cut short by a stop"), 1) << logs.text();
}

// The browser's orderly exit after its page closed (Browser.close, as the window system's close
// does) is the operator's close: the handler runs once, nothing reopens, and the kiosk profile
// goes at once, not at the next start.
TEST_F(BrowserControlTest, TheOperatorsCloseEndsTheWindowAndItsProfile) {
  velmora::testing::TempDir tmp;
  velmora::testing::EnvVar tmpdir("TMPDIR", tmp.path().c_str());
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "content_profile", options());
  int closes = 0;
  control.set_user_close_handler([&closes] { ++closes; });
  run(control.start(kiosk("/content")));
  ASSERT_EQ(kiosk_profiles(tmp.path()).size(), 1u);
  try {
    run(control.devtools().client()->call("Browser.close", Json::object(), {}, 2000ms));
  } catch (const DevToolsError&) {
    // Chromium often ends before it answers
  }
  loop_until([&] { return closes != 0 && kiosk_profiles(tmp.path()).empty(); });
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(control.is_running());
  EXPECT_TRUE(kiosk_profiles(tmp.path()).empty()) << "the closed window's profile stays until the next start";
  EXPECT_EQ(logs.count("opening it again"), 0) << logs.text();
  EXPECT_EQ(logs.count("Browser window closed by operator - shutting down"), 1) << logs.text();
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

  // Chromium writes its cache of the theme into the folder it loads the theme from: that is the
  // window's own copy, never the install's files (which a package owns).
  const fs::path installed = dir_.path() / "ui" / "chrome_theme", copy = dir_.path() / "data" / "dashboard_profile" / "chrome_theme";
  const auto cached = [](const fs::path& folder) { return fs::exists(folder / "Cached Theme.pak"); };
  const auto written = std::chrono::steady_clock::now() + 30s;
  while (!cached(installed) && !cached(copy) && std::chrono::steady_clock::now() < written) {
    io_.restart();
    io_.run_for(50ms);
  }
  EXPECT_TRUE(cached(copy));
  EXPECT_FALSE(cached(installed)) << "Chromium wrote into the install's theme folder";
  run(control.stop());
  EXPECT_FALSE(control.is_running());
}

// Splits the X display's screen into RandR monitors, as a desktop with several screens
// reports them.
struct Monitor {
  const char* name;
  platform::Rect rect;
  bool primary;
};
void set_monitors(const std::vector<Monitor>& monitors) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  ASSERT_NE(res, nullptr);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
    m->name = XInternAtom(dpy, monitors[i].name, False);
    m->primary = monitors[i].primary;
    m->x = monitors[i].rect.x;
    m->y = monitors[i].rect.y;
    m->width = monitors[i].rect.width;
    m->height = monitors[i].rect.height;
    m->mwidth = m->width / 4;
    m->mheight = m->height / 4;
    if (i == 0) m->outputs[0] = res->outputs[0];  // the first takes over the screen's one output
    XRRSetMonitor(dpy, root, m);
    XRRFreeMonitors(m);
  }
  XRRFreeScreenResources(res);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// A kiosk window covers its screen exactly, on one screen and on the second of two: neither a
// pixel short (Chromium alone leaves the last column and row to what is behind it) nor across
// its neighbour. The screens are RandR's monitors, as the desktop shows them.
TEST_F(BrowserControlTest, AKioskWindowCoversItsScreenExactly) {
  struct Case {
    const char* name;
    const char* framebuffer;
    std::vector<Monitor> monitors;  // none: the screen's own
    platform::Rect screen;          // the one the window opens on
  };
  const Case cases[] = {
      {"one screen", "1920x1080x24", {}, {0, 0, 1920, 1080}},
      {"the second of two", "3200x1080x24",
       {{"LEFT", {0, 0, 1920, 1080}, true}, {"RIGHT", {1920, 0, 1280, 1024}, false}}, {1920, 0, 1280, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::XvfbOptions server;
    server.screen = c.framebuffer;
    velmora::testing::Xvfb xvfb(server);
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    velmora::testing::EnvVar display("DISPLAY", xvfb.display().c_str());
    velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
    if (!c.monitors.empty()) set_monitors(c.monitors);
    const auto screens = platform::list_monitors();
    ASSERT_EQ(screens.size(), c.monitors.empty() ? 1u : c.monitors.size());
    for (std::size_t i = 0; i < c.monitors.size(); ++i) {
      EXPECT_EQ(screens[i], (platform::MonitorEntry{c.monitors[i].name, c.monitors[i].rect.x, c.monitors[i].rect.y,
                                                    c.monitors[i].rect.width, c.monitors[i].rect.height,
                                                    c.monitors[i].primary, "landscape"}));
    }

    BrowserControl control(io_.get_executor(), "content_profile", options(false));
    StartRequest request = kiosk("/content");
    request.screen_position = std::pair{c.screen.x, c.screen.y};
    request.window_size = std::pair{c.screen.width, c.screen.height};
    run(control.start(request));
    EXPECT_EQ(velmora::testing::window_rect(control.process_id()), c.screen);
    EXPECT_EQ(control.viewport(), (std::pair{c.screen.width, c.screen.height}));
    // Full screen again (the show route does it): still the whole screen.
    run(control.fullscreen());
    EXPECT_EQ(velmora::testing::window_rect(control.process_id()), c.screen);
    run(control.stop());
  }
}

// The show's page in an embedded frame of another site: each of its dialogs is answered at
// once (its next line runs), print opens no preview and its download is refused, so the screen
// shows the page alone and nothing reaches the downloads folder; its question before leaving
// lets the next page come at once. Each dialog and the download are logged once.
TEST_F(BrowserControlTest, TheShowsPageOpensNothingOverTheShow) {
  pages_.page("/show", R"(<!doctype html><html><body style="margin:0;overflow:hidden;background:#ffffff">
<iframe id="contentFrame" src=")" + pages_.other_site("/embedded") +
                           R"(" style="display:block;border:0;width:100vw;height:100vh"></iframe></body></html>)");
  pages_.page("/embedded", R"(<!doctype html><html><body style="margin:0;background:#ffffff"><a id="file" href="/file.bin"></a>
<script>
const step = (s) => fetch('/report?' + s);
alert('Hello from the embedded page'); step('after-alert');
step('confirm=' + confirm('Leave the show?'));
step('prompt=' + prompt('Your name?', 'visitor'));
print(); step('after-print');
document.getElementById('file').click();
addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'Stay?'; });
document.body.style.background = '#10a050';
step('done');
</script></body></html>)");
  pages_.attachment("/file.bin", "a file the page wants on the kiosk's disk");
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  velmora::testing::EnvVar home_var("HOME", home.c_str());
  velmora::testing::LogCapture logs;
  const auto show = start_show("/show");
  BrowserControl& control = *show;

  for (const char* step : {"after-alert", "confirm=false", "prompt=null", "after-print", "done"}) {
    EXPECT_TRUE(server_got(std::string("GET /report?") + step)) << step;
  }
  const std::string embedded = pages_.other_site("/embedded");
  EXPECT_TRUE(loop_until([&] { return logs.has("Download refused: file.bin from " + pages_.other_site("/file.bin")); }, 20s));
  velmora::testing::ScreenShot shot;
  EXPECT_TRUE(loop_until([&] {
    shot = velmora::testing::grab_screen();
    return shot.share_of(0x10a050) > 0.99;
  }, 20s)) << "something covers the page (see show_after_dialogs.ppm): " << shot.share_of(0x10a050);
  shot.save_ppm("show_after_dialogs.ppm");
  EXPECT_EQ(run(control.devtools().evaluate("Object.getOwnPropertyDescriptor(window, 'print').writable")), Json(false));

  // A visitor's click gives the page the right to ask before it is left; the next page comes.
  run(control.click(0.5, 0.5));
  EXPECT_TRUE(run(control.navigate(pages_.url("/content"))));
  EXPECT_EQ(run(control.devtools().evaluate("location.pathname")), Json("/content"));
  // The frame's report of its question before leaving comes as the frame goes.
  EXPECT_TRUE(loop_until([&] { return logs.has("(beforeunload, left)"); }, 20s));
  for (const std::string& line :
       {"(alert, accepted) on " + embedded + ": \"Hello from the embedded page\"",
        "(confirm, declined) on " + embedded + ": \"Leave the show?\"",
        "(prompt, declined) on " + embedded + ": \"Your name?\"", "(beforeunload, left) on " + embedded + ": "}) {
    EXPECT_EQ(logs.count("WARNING: Page dialog answered at once " + line), 1) << line << "\n" << logs.text();
  }
  EXPECT_EQ(logs.count("Download refused: "), 1);
  run(control.stop());
  EXPECT_FALSE(fs::exists(home / "Downloads") && !fs::is_empty(home / "Downloads")) << "a file was saved";
}

// No road of a show's page to printing opens the print preview: each page below tries one and
// then reports (a preview would hold its script and stay over the show). The dashboard's window
// on the same display still prints.
TEST_F(BrowserControlTest, NoRoadOfTheShowsPagesOpensThePrintPreview) {
  const std::string green = "<body style=\"margin:0;background:#10a050\">";
  const std::string report = "const step = (s) => fetch('" + pages_.url("/report") + "?' + s);";
  // A frame of another origin (a data: frame, a cross-site one) hands its report to the top page.
  const std::string relay =
      "<script>" + report + "addEventListener('message', (m) => step(m.data));</script>";
  struct Road {
    const char* name;
    std::string body;
  };
  const Road roads[] = {
      {"exec-top", "<script>" + report + "document.execCommand('print'); step('exec-top');</script>"},
      {"exec-cross-site", relay + "<iframe src=\"" + pages_.other_site("/exec-frame") + "\"></iframe>"},
      {"exec-blank-frame", "<script>" + report +
                               "const f = document.body.appendChild(document.createElement('iframe'));"
                               "f.contentDocument.execCommand('print'); step('exec-blank-frame');</script>"},
      {"print-blank-frame", "<script>" + report +
                                "const f = document.body.appendChild(document.createElement('iframe'));"
                                "f.contentWindow.print(); step('print-blank-frame');</script>"},
      {"fresh-print-on-top", "<script>" + report +
                                 "const f = document.body.appendChild(document.createElement('iframe'));"
                                 "f.contentWindow.print.call(window); step('fresh-print-on-top');</script>"},
      {"exec-srcdoc", relay + "<iframe srcdoc=\"<script>document.execCommand('print');"
                              "parent.postMessage('exec-srcdoc', '*');</script>\"></iframe>"},
      {"exec-data", relay + "<iframe src=\"data:text/html,<script>document.execCommand('print');"
                            "parent.postMessage('exec-data', '*');</script>\"></iframe>"},
  };
  pages_.page("/exec-frame", "<!doctype html><script>document.execCommand('print'); "
                             "parent.postMessage('exec-cross-site', '*');</script>");
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string path = std::string("/road-") + road.name;
    pages_.page(path, "<!doctype html><html>" + green + road.body + "</body></html>");
    EXPECT_TRUE(run(control.navigate(pages_.url(path))));
    EXPECT_TRUE(server_got(std::string("GET /report?") + road.name));
    EXPECT_FALSE(print_preview_open(control));
    velmora::testing::ScreenShot shot = velmora::testing::grab_screen();
    EXPECT_GT(shot.share_of(0x10a050), 0.99) << "something covers the page";
  }
  run(control.stop());

  // The operator's window keeps its print.
  BrowserControl dashboard(io_.get_executor(), "dashboard_profile", options(false));
  StartRequest at = kiosk("/kiosk");
  at.window_size = std::pair{1280, 720};
  run(dashboard.start(at));
  run(dashboard.devtools().evaluate("setTimeout(() => print(), 0), 1"));
  EXPECT_TRUE(loop_until([&] { return print_preview_open(dashboard); }, 20s));
  run(dashboard.stop());
}

// No page of the show can open a window of its browser's own over the show: each road below
// is a visitor's click (a real X click at the middle of the screen) on a page that asks for a
// file chooser or a save dialog, and the page learns at once that none came; a PDF shows no
// viewer (in the content frame the browser's placeholder, whose "Open" only loads the frame
// again; as the content itself a refused download), so its viewer's print button (clicked where
// it would stand) opens no print preview. After each, the screen shows the page alone, no
// other window of the show's browser is up, and the show has the focus.
TEST_F(BrowserControlTest, NoPageOfTheShowOpensAWindowOfTheBrowsersOwn) {
  const std::string green = "<body style=\"margin:0;background:#10a050\">";
  const std::string report = "const step = (s) => fetch('/report?' + s);";
  // A file input behind a label that covers the page: the click on the label opens its chooser.
  const auto input = [&](const std::string& road, const std::string& attributes) {
    return "<label for=\"f\" style=\"position:fixed;inset:0\"></label><input id=\"f\" type=\"file\" " + attributes +
           " style=\"position:fixed;left:-500px\"><script>" + report + "f.addEventListener('cancel', () => step('" +
           road + "=cancel')); f.addEventListener('change', () => step('" + road + "=change'));</script>";
  };
  // A picker of the file-system access functions, called from a click anywhere on the page.
  const auto picker = [&](const std::string& road, const std::string& call) {
    return "<script>" + report + "addEventListener('click', () => " + call + ".then(() => step('" + road +
           "=picked'), (e) => step('" + road + "=' + e.name)));</script>";
  };
  struct Road {
    std::string name;
    std::string body;
    std::string answer;  // what the page reports once the road is closed
  };
  const std::vector<Road> roads = {
      {"input", input("input", ""), "input=cancel"},
      {"directory", input("directory", "webkitdirectory"), "directory=cancel"},
      {"capture", input("capture", "accept=\"image/*\" capture=\"user\""), "capture=cancel"},
      {"open-picker", picker("open-picker", "showOpenFilePicker()"), "open-picker=AbortError"},
      {"save-picker", picker("save-picker", "showSaveFilePicker()"), "save-picker=AbortError"},
      {"directory-picker", picker("directory-picker", "showDirectoryPicker()"), "directory-picker=AbortError"},
      // A file input in a frame of another site (a process of its own).
      {"frame-input",
       "<iframe src=\"" + pages_.other_site("/frame-input") +
           "\" style=\"position:fixed;inset:0;border:0;width:100vw;height:100vh\"></iframe>",
       "frame-input=cancel"},
  };
  pages_.page("/frame-input", "<!doctype html><html>" + green + input("frame-input", "") + "</body></html>");
  pages_.page("/doc.pdf", velmora::testing::minimal_pdf());
  pages_.page("/pdf-frame", "<!doctype html><html>" + green +
                                "<iframe id=\"contentFrame\" src=\"/doc.pdf\" style=\"display:block;border:0;width:100vw;"
                                "height:100vh\"></iframe></body></html>");
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  velmora::testing::EnvVar home_var("HOME", home.c_str());
  velmora::testing::LogCapture logs;
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  const pid_t browser = control.devtools().process_id();
  // `coloured`: the page's own colour fills the screen (a frame that held a PDF shows the
  // browser's placeholder instead).
  const auto nothing_over_the_show = [&](const std::string& name, bool coloured) {
    velmora::testing::ScreenShot shot;
    EXPECT_TRUE(!coloured || loop_until([&] {
      shot = velmora::testing::grab_screen();
      return shot.share_of(0x10a050) > 0.99;
    }, 20s)) << "something covers the page (see " << name << ".ppm): " << shot.share_of(0x10a050);
    if (coloured && shot.share_of(0x10a050) <= 0.99) shot.save_ppm(name + ".ppm");
    EXPECT_EQ(velmora::testing::other_windows_of(browser), std::vector<std::string>{});
    EXPECT_FALSE(print_preview_open(control));
    EXPECT_TRUE(loop_until([&] { return velmora::testing::on_screen(browser).focused; }, 20s))
        << "the show lost the focus";
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string path = "/file-" + road.name;
    pages_.page(path, "<!doctype html><html>" + green + road.body + "</body></html>");
    EXPECT_TRUE(run(control.navigate(pages_.url(path))));
    // A frame of another site takes clicks once its own surface is on screen, a moment after
    // the load: the visitor clicks again until one lands.
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 360, 1));
      answered = loop_until([&] { return pages_.count("GET /report?" + road.answer) > 0; }, 1s);
    }
    EXPECT_TRUE(answered) << ::testing::PrintToString(pages_.requests());
    nothing_over_the_show(road.name, true);
  }

  // Where the PDF viewer's print button stood, at its toolbar's right end, clicked until a
  // preview shows or a few seconds have passed (the viewer's toolbar comes once the document is
  // open); then the placeholder's "Open", which asks for the file in a new window: the window
  // is refused and the address goes to the content frame, which shows the placeholder again.
  const int print_x = 1280 - 69, print_y = 28;
  const auto click_print = [&] {
    for (int i = 0; i < 30 && !print_preview_open(control); ++i) {
      EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), print_x, print_y, 1));
      std::this_thread::sleep_for(100ms);
    }
  };
  const std::string refused = "Download refused: doc.pdf from " + pages_.url("/doc.pdf");
  EXPECT_TRUE(run(control.navigate(pages_.url("/pdf-frame"))));
  click_print();
  nothing_over_the_show("pdf-frame", false);
  EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 401, 1));
  EXPECT_TRUE(loop_until([&] {
    return logs.has("New window refused; its address is loaded in the content frame: " + pages_.url("/doc.pdf"));
  }, 20s)) << logs.text();
  nothing_over_the_show("pdf-open", false);
  // The PDF as the content itself: refused, the show stays on its page. (The window that "Open"
  // asked for may have begun its download, refused as well, before it was closed: the refusals
  // are counted from here.)
  const auto refused_before = logs.count(refused);
  EXPECT_FALSE(run(control.navigate(pages_.url("/doc.pdf"))));
  EXPECT_TRUE(loop_until([&] { return logs.count(refused) > refused_before; }, 20s)) << logs.text();
  click_print();
  nothing_over_the_show("pdf-top", false);
  EXPECT_FALSE(logs.has("chrome-extension://")) << logs.text();
  run(control.stop());
  EXPECT_FALSE(fs::exists(home / "Downloads") && !fs::is_empty(home / "Downloads")) << "a file was saved";
}

// A program of the desktop that stands in for the real one first on PATH and writes each of its
// starts into `record`.
void fake_program(const fs::path& bin, const std::string& name, const fs::path& record) {
  fs::create_directories(bin);
  const fs::path file = bin / name;
  std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << record.string() << "'\n";
  fs::permissions(file, fs::perms::owner_all);
}

// No address of a scheme that is not a page's own opens anything from the show: the content
// frame (a frame of another site) goes to tel:, foo:bar and mailto: at load without a gesture,
// through a link to the top page and by a visitor's click. The show's screen, sampled after
// each, shows the page alone (no "Open xdg-open?" dialog dims it), no program of the desktop
// starts, and each refusal is logged once, also when the frame asks again and again.
TEST_F(BrowserControlTest, NoSchemeOfAPageOpensAnythingFromTheShow) {
  const fs::path bin = dir_ / "bin", launched = dir_ / "launched.txt";
  for (const char* program : {"xdg-open", "xdg-email", "gio", "sensible-browser"}) fake_program(bin, program, launched);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  velmora::testing::EnvVar path_var("PATH", path.c_str());
  struct Road {
    std::string name;
    std::string frame;    // the content frame's body
    bool click;           // a visitor's click asks for it
    std::string address;  // what the frame asks for
  };
  // A link that covers the frame and tells the server of the click it takes.
  const auto link = [](const std::string& road, const std::string& attributes) {
    return "<a " + attributes + " style=\"position:fixed;inset:0\" onclick=\"fetch('/report?clicked-" + road +
           "', {keepalive: true})\"></a>";
  };
  // Each road asks for a scheme of its own: the repeats of one scheme from one origin are counted
  // into one line.
  const std::vector<Road> roads = {
      {"tel-location", "<script>location.href = 'tel:123';</script>", false, "tel:123"},
      {"foo-top-link", link("foo-top-link", "target=\"_top\" href=\"foo:bar\""), true, "foo:bar"},
      {"mailto-refresh", "<meta http-equiv=\"refresh\" content=\"0;url=mailto:visitor@example.org\">", false,
       "mailto:visitor@example.org"},
      {"sms-click", link("sms-click", "href=\"sms:+4912345\""), true, "sms:+4912345"},
      {"callto-again-and-again",
       "<script>let n = 0; const t = setInterval(() => { location.href = 'callto:' + n; if (++n === 20) clearInterval(t); }, 20);"
       "</script>",
       false, "callto:0"},
  };
  const std::string green = "<!doctype html><html><body style=\"margin:0;background:#10a050\">";
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::LogCapture logs;
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  const std::string line = "Address of the page opened by no program: ";
  // The lines of the first refusals that start with `text` (not the counts of those that followed).
  const auto firsts = [&](const std::string& text) {
    const auto all = logs.messages();
    return std::count_if(all.begin(), all.end(), [&](const std::string& m) {
      return m.starts_with(line + text) && m.find("more like it") == std::string::npos;
    });
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    pages_.page("/frame-" + road.name, green + road.frame + "</body></html>");
    pages_.page("/schemes-" + road.name, green + "<iframe id=\"contentFrame\" src=\"" +
                                             pages_.other_site("/frame-" + road.name) +
                                             "\" style=\"display:block;border:0;width:100vw;height:100vh\"></iframe>"
                                             "</body></html>");
    EXPECT_TRUE(run(control.navigate(pages_.url("/schemes-" + road.name))));
    const auto refused = [&] { return logs.has(line + road.address); };
    if (road.click) {
      // A frame of another site takes clicks once its own surface is on screen.
      const auto clicked = [&] { return pages_.count("GET /report?clicked-" + road.name) > 0; };
      for (int i = 0; i < 20 && !clicked(); ++i) {
        EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 360, 1));
        loop_until(clicked, 1s);
      }
    }
    EXPECT_TRUE(loop_until(refused, 20s)) << logs.text();
    // The browser's dialog would come moments after the request and stay: the screen is sampled
    // for a while after it.
    int samples = 0, dimmed = 0;
    for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until; ++samples) {
      const velmora::testing::ScreenShot shot = velmora::testing::grab_screen();
      if (shot.share_of(0x10a050) < 0.99 && dimmed++ == 0) shot.save_ppm("show_scheme_" + road.name + ".ppm");
    }
    EXPECT_EQ(dimmed, 0) << "of " << samples << " samples (see show_scheme_" << road.name << ".ppm)";
    EXPECT_EQ(firsts(road.address), 1) << logs.text();
  }
  EXPECT_EQ(firsts("callto:"), 1) << "the frame that asks again and again is logged once\n" << logs.text();
  EXPECT_TRUE(logs.has(line + "tel:123 (asked by " + pages_.other_site("/frame-tel-location") + ")")) << logs.text();
  run(control.stop());
  EXPECT_FALSE(fs::exists(launched)) << velmora::testing::TempDir::read(launched);
}

// No page of the show gets a dialog of the browser's own over the show: a page behind HTTP Basic
// (the content itself, and in the content frame) shows its own page, a security key's create and
// a device chooser asked on a visitor's click get their answer at once, and the developer tools'
// key opens nothing. The screen, sampled after each, shows the page alone.
TEST_F(BrowserControlTest, NoPageOfTheShowGetsADialogOfTheBrowsersOwn) {
  const std::string green = "<!doctype html><html><body style=\"margin:0;background:#10a050\">";
  pages_.sign_in("/sign-in", green + "for visitors who sign in</body></html>");
  pages_.page("/framed-sign-in", green + "<iframe id=\"contentFrame\" src=\"" + pages_.other_site("/sign-in") +
                                     "\" style=\"display:block;border:0;width:100vw;height:100vh\"></iframe></body></html>");
  const auto ask = [&](const std::string& road, const std::string& request) {
    pages_.page("/ask-" + road, green + "<script>addEventListener('click', () => { " + request +
                                    ".then(() => fetch('/report?" + road + "=answered'), (e) => fetch('/report?" + road +
                                    "=' + e.name)); });</script></body></html>");
  };
  ask("security-key",
      "navigator.credentials.create({publicKey: {challenge: new Uint8Array(16), rp: {name: 'show'}, user: {id: new "
      "Uint8Array(8), name: 'v', displayName: 'v'}, pubKeyCredParams: [{type: 'public-key', alg: -7}]}})");
  ask("usb", "navigator.usb.requestDevice({filters: []})");
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  const auto nothing_over_the_show = [&](const std::string& name) {
    int samples = 0, dimmed = 0;
    for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until; ++samples) {
      const velmora::testing::ScreenShot shot = velmora::testing::grab_screen();
      if (shot.share_of(0x10a050) < 0.99 && dimmed++ == 0) shot.save_ppm("show_dialog_" + name + ".ppm");
    }
    EXPECT_EQ(dimmed, 0) << "of " << samples << " samples (see show_dialog_" << name << ".ppm)";
  };
  for (const std::string& path : {pages_.other_site("/sign-in"), pages_.url("/framed-sign-in")}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(run(control.navigate(path)));
    EXPECT_TRUE(loop_until([&] { return velmora::testing::grab_screen().share_of(0x10a050) > 0.99; }, 20s));
    nothing_over_the_show("sign-in");
  }
  for (const char* road : {"security-key", "usb"}) {
    SCOPED_TRACE(road);
    EXPECT_TRUE(run(control.navigate(pages_.other_site(std::string("/ask-") + road))));
    const auto answered = [&] { return pages_.count(std::string("GET /report?") + road + "=") > 0; };
    for (int i = 0; i < 20 && !answered(); ++i) {
      EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 360, 1));
      loop_until(answered, 1s);
    }
    EXPECT_TRUE(answered()) << ::testing::PrintToString(pages_.requests());
    nothing_over_the_show(road);
  }
  EXPECT_TRUE(velmora::shell::testing::press_x_key(screen.xvfb.display(), "F12"));
  nothing_over_the_show("devtools-key");
  run(control.stop());
}

// A page that raises huge alerts, each after a new fragment of its address, is one page: its
// first alert is logged cut short, the rest as one line with their count, and the whole storm
// writes a few hundred bytes, not the pages' megabytes.
TEST_F(BrowserControlTest, AStormOfHugeAlertsOverChangingFragmentsKeepsTheLogSmall) {
  pages_.page("/storm", R"(<!doctype html><html><body style="margin:0;background:#10a050"><script>
const huge = 'x'.repeat(1 << 20);
fetch('/report?storm-start');
for (let i = 0; i < 100; ++i) {
  location.hash = 'n' + i;
  alert(i + huge);
}
fetch('/report?storm-done');
</script></body></html>)");
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::LogCapture logs;
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  const std::size_t before = logs.text().size();
  EXPECT_TRUE(run(control.navigate(pages_.url("/storm"))));
  ASSERT_TRUE(server_got("GET /report?storm-done"));
  EXPECT_TRUE(loop_until([&] { return logs.has("; 99 more like it in the last 10 s"); }, 30s)) << logs.text().size();
  const std::size_t written = logs.text().size() - before;
  RecordProperty("storm_log_bytes", static_cast<int>(written));
  EXPECT_LT(written, 1000000u);
  EXPECT_LT(written, 4000u);
  EXPECT_EQ(logs.count("Page dialog answered at once"), 2);
  const std::string first = "WARNING: Page dialog answered at once (alert, accepted) on " + pages_.url("/storm#n0") + ": ";
  EXPECT_EQ(logs.count(first + "\"0" + std::string(LOGGED_TEXT_LIMIT - 1, 'x') + "...\""), 1) << logs.text().substr(0, 2000);
  run(control.stop());
}

// A show's page that asks alert() over and over never dims the show (the screen, sampled while
// the loop runs, shows the page alone), and the log has its first dialog and one line with the
// count of the rest, not a line per dialog.
TEST_F(BrowserControlTest, ADialogLoopNeitherDimsTheShowNorFloodsTheLog) {
  pages_.page("/loop", R"(<!doctype html><html><body style="margin:0;background:#10a050"><script>
let n = 0;
fetch('/report?loop-start');
const t = setInterval(() => {
  alert('LOOP ' + n++);
  if (n === 300) { clearInterval(t); fetch('/report?loop-done'); }
}, 10);
</script></body></html>)");
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::LogCapture logs;
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  EXPECT_TRUE(run(control.navigate(pages_.url("/loop"))));
  ASSERT_TRUE(server_got("GET /report?loop-start"));
  const auto done = [&] {
    const auto r = pages_.requests();
    return std::count(r.begin(), r.end(), "GET /report?loop-done") > 0;
  };
  int samples = 0, dimmed = 0;
  double darkest = 1.0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    const double share = velmora::testing::grab_screen().share_of(0x10a050);
    ++samples;
    darkest = std::min(darkest, share);
    if (share < 0.99) ++dimmed;
    std::this_thread::sleep_for(50ms);
  }
  RecordProperty("loop_samples", samples);
  RecordProperty("loop_samples_dimmed", dimmed);
  EXPECT_GT(samples, 0);
  EXPECT_EQ(dimmed, 0) << "of " << samples << " samples; the least of the page's colour: " << darkest;
  ASSERT_TRUE(done()) << "the loop did not end";
  const std::string first = "WARNING: Page dialog answered at once (alert, accepted) on " + pages_.url("/loop") + ": ";
  EXPECT_TRUE(loop_until([&] { return logs.has("; 299 more like it in the last 10 s"); }, 30s)) << logs.text();
  EXPECT_EQ(logs.count(first + "\"LOOP 0\""), 1);
  EXPECT_EQ(logs.count(first + "\"LOOP 299\"; 299 more like it in the last 10 s"), 1);
  EXPECT_EQ(logs.count("Page dialog answered at once"), 2) << logs.text();
  run(control.stop());
}

// Presses the keys named by their X keysym names together, in their order, and lets them go in
// the other order, as a person does a chord such as Ctrl+T (XTest: real key input).
bool press_x_chord(const std::string& display, const std::vector<std::string>& keysyms) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) {
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) {
      XCloseDisplay(d);
      return false;
    }
    codes.push_back(code);
  }
  for (const KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  for (auto c = codes.rbegin(); c != codes.rend(); ++c) XTestFakeKeyEvent(d, *c, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// The show's page of the page tests: a content frame of another site over the whole screen and,
// over it, a blue square in the top left corner that only the show's own page draws (as it
// draws the hand cursor): the square on screen means the show's page is the visible one.
std::string show_with_frame(const std::string& frame_url, const std::string& allow = "") {
  return R"(<!doctype html><html><body style="margin:0;overflow:hidden;background:#ffffff">
<iframe id="contentFrame" allow=")" + allow + R"(" src=")" + frame_url + R"(" style="position:absolute;inset:0;width:100%;height:100%;border:0"></iframe>
<div style="position:absolute;left:0;top:0;width:40px;height:40px;background:#2040c0;z-index:10"></div></body></html>)";
}

std::uint32_t pixel(const velmora::testing::ScreenShot& shot, int x, int y) {
  if (shot.rgb.empty()) return 0;
  return shot.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)];
}

// The show's browser holds its one page. Each road below is a visitor's real X click in the
// content frame (a frame of another site) that asks for a new page, or a key of an attached
// keyboard that opens one of the browser's own: the new page is closed, the show's page (its
// corner square) is the visible one again, and the browser has one page. Where the click asked
// for an http address, that address is now the content frame's (its colour fills the screen's
// middle) and the line says so; any other address, and every key's page, loads nothing.
TEST_F(BrowserControlTest, TheShowHoldsItsOnePage) {
  const std::string green = "<body style=\"margin:0;background:#10a050\">";
  const std::string linked = pages_.other_site("/linked");
  pages_.page("/linked", "<!doctype html><html><body style=\"margin:0;background:#a01050\"></body></html>");
  const auto clicked = [&](const std::string& call) {
    return "<div style=\"position:fixed;inset:0\"></div><script>addEventListener('click', () => { " + call +
           "; });</script>";
  };
  struct Road {
    std::string name;
    std::string frame_body;             // the content frame's page, for a click
    std::vector<std::string> keys;      // or a chord of keys
    bool loads = false;                 // the linked address comes into the content frame
    std::string line;                   // what the log says once
  };
  const std::string loaded = "New window refused; its address is loaded in the content frame: " + linked;
  const std::vector<Road> roads = {
      {"link", "<a href=\"" + linked + "\" target=\"_blank\" style=\"position:fixed;inset:0\"></a>", {}, true, loaded},
      {"window-open", clicked("window.open('" + linked + "')"), {}, true, loaded},
      {"sized-popup", clicked("window.open('" + linked + "', 'popup', 'width=600,height=400')"), {}, true, loaded},
      {"data-address", clicked("window.open('data:text/html,<p>x</p>')"), {}, false,
       "New window refused: data:text/html,<p>x</p> (only http and https addresses are loaded)"},
      {"new-tab", "", {"Control_L", "t"}, false, "A page of the browser's own was closed at once"},
      {"new-window", "", {"Control_L", "n"}, false, "A page of the browser's own was closed at once"},
      {"history", "", {"Control_L", "h"}, false, "A page of the browser's own was closed at once"},
      {"downloads", "", {"Control_L", "j"}, false, "A page of the browser's own was closed at once"},
  };
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::LogCapture logs;
  const auto show = start_show("/content");
  BrowserControl& control = *show;
  const pid_t browser = control.devtools().process_id();
  const auto page_targets = [&] {
    const Json targets = run(control.devtools().client()->call("Target.getTargets", Json::object()));
    std::vector<std::string> pages;
    for (const auto& t : targets.value("targetInfos", Json::array())) {
      if (t.value("type", "") == "page") pages.push_back(t.value("url", ""));
    }
    return pages;
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string frame = "/frame-" + road.name;
    pages_.page(frame, "<!doctype html><html>" + green + road.frame_body + "</body></html>");
    const std::string path = "/show-" + road.name;
    pages_.page(path, show_with_frame(pages_.other_site(frame)));
    EXPECT_TRUE(run(control.navigate(pages_.url(path))));
    const auto lines_before = logs.count(road.line);
    const auto landed = [&] {
      if (!road.loads) return logs.count(road.line) > lines_before;
      return run(control.devtools().evaluate("document.getElementById('contentFrame').src")) == Json(linked);
    };
    // The frame of another site shows (and takes clicks) a moment after the page's load.
    EXPECT_TRUE(loop_until([&] { return pixel(velmora::testing::grab_screen(), 640, 360) == 0x10a050; }, 20s));
    if (road.keys.empty()) {
      // The visitor clicks again until the click lands (the frame's surface takes clicks a
      // moment after it shows).
      for (int i = 0; i < 20 && !landed(); ++i) {
        EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 360, 1));
        loop_until(landed, 1s);
      }
    } else {
      EXPECT_TRUE(loop_until([&] { return velmora::testing::on_screen(browser).focused; }, 20s));
      EXPECT_TRUE(press_x_chord(screen.xvfb.display(), road.keys));
    }
    EXPECT_TRUE(loop_until(landed, 20s)) << logs.text();
    const std::uint32_t middle = road.loads ? 0xa01050 : 0x10a050;
    // The show's page is the visible one again, and stays so (the browser may still be busy
    // with the page that went: it holds for 2 s on end).
    velmora::testing::ScreenShot shot;
    std::optional<std::chrono::steady_clock::time_point> since;
    EXPECT_TRUE(loop_until([&] {
      shot = velmora::testing::grab_screen();
      const bool shown = pixel(shot, 20, 20) == 0x2040c0 && pixel(shot, 640, 360) == middle && page_targets().size() == 1;
      if (!shown) since.reset();
      else if (!since) since = std::chrono::steady_clock::now();
      return since && std::chrono::steady_clock::now() - *since >= 2s;
    }, 30s)) << "corner " << std::hex << pixel(shot, 20, 20) << ", middle " << pixel(shot, 640, 360)
             << ", pages " << ::testing::PrintToString(page_targets());
    if (pixel(shot, 20, 20) != 0x2040c0) shot.save_ppm("show_pages_" + road.name + ".ppm");
    EXPECT_EQ(velmora::testing::other_windows_of(browser), std::vector<std::string>{});
    EXPECT_TRUE(loop_until([&] { return velmora::testing::on_screen(browser).focused; }, 20s))
        << "the show lost the focus";
  }
  // The show's own page answers its health check.
  EXPECT_TRUE(run(control.is_healthy()));
  run(control.stop());
  // Each kind of refusal was logged, a repeated one with its count.
  for (const Road& road : roads) EXPECT_TRUE(logs.has(road.line)) << road.name;
  EXPECT_EQ(logs.count("New window refused: data:"), 1) << logs.text();
}

// Where a window manager (openbox) frames the windows, a visitor's click that asks for a sized
// popup opens no window over the show: the popup is closed, its address is the content frame's,
// the show's browser shows one window (the show's, on screen) and the show has the focus.
TEST_F(BrowserControlTest, UnderAWindowManagerASizedPopupOpensNoWindowOverTheShow) {
  const std::string linked = pages_.other_site("/linked");
  pages_.page("/linked", "<!doctype html><html><body style=\"margin:0;background:#a01050\"></body></html>");
  pages_.page("/popup-frame", "<!doctype html><html><body style=\"margin:0;background:#10a050\"><script>"
                              "addEventListener('click', () => window.open('" + linked +
                              "', 'popup', 'width=600,height=400'));</script></body></html>");
  pages_.page("/show-popup", show_with_frame(pages_.other_site("/popup-frame")));
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::WindowManager manager(screen.xvfb.display());
  ASSERT_TRUE(manager.ready()) << manager.why();
  velmora::testing::LogCapture logs;
  const auto show = start_show("/show-popup");
  BrowserControl& control = *show;
  const pid_t browser = control.devtools().process_id();
  // The windows of the show's browser that the window manager shows, and whether the focus is
  // on the show's.
  struct Look {
    int shown = 0;
    bool focused = false;
  };
  const auto look = [&] {
    Look out;
    Display* d = XOpenDisplay(screen.xvfb.display().c_str());
    if (!d) return out;
    const auto main = platform::window_for_pid(browser);
    for (const long w : velmora::testing::x_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
      XWindowAttributes a{};
      const auto pid = velmora::testing::x_property(d, static_cast<Window>(w), "_NET_WM_PID", XA_CARDINAL);
      if (XGetWindowAttributes(d, static_cast<Window>(w), &a) && a.map_state == IsViewable && !pid.empty() &&
          pid[0] == browser) {
        ++out.shown;
      }
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    out.focused = main && focus == *main;
    XCloseDisplay(d);
    return out;
  };
  EXPECT_TRUE(loop_until([&] { return pixel(velmora::testing::grab_screen(), 640, 360) == 0x10a050; }, 20s));
  const auto landed = [&] {
    return run(control.devtools().evaluate("document.getElementById('contentFrame').src")) == Json(linked);
  };
  for (int i = 0; i < 20 && !landed(); ++i) {
    EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 360, 1));
    loop_until(landed, 1s);
  }
  EXPECT_TRUE(landed());
  Look seen;
  velmora::testing::ScreenShot shot;
  EXPECT_TRUE(loop_until([&] {
    seen = look();
    shot = velmora::testing::grab_screen();
    return seen.shown == 1 && seen.focused && pixel(shot, 20, 20) == 0x2040c0 && pixel(shot, 640, 360) == 0xa01050;
  }, 20s)) << seen.shown << " windows shown, focused " << seen.focused << ", corner " << std::hex << pixel(shot, 20, 20)
           << ", middle " << pixel(shot, 640, 360);
  if (pixel(shot, 20, 20) != 0x2040c0) shot.save_ppm("show_popup_under_openbox.ppm");
  EXPECT_TRUE(logs.has("New window refused; its address is loaded in the content frame: " + linked)) << logs.text();
  run(control.stop());
}

// A visitor's click in the content frame whose page asks for the element full screen and the
// pointer lock (a show page that allows the frame full screen, the worst case) gets neither: the
// page learns both were refused and runs on, and nothing of the browser's (its "Press Esc"
// notice) stands over the show.
TEST_F(BrowserControlTest, NoFrameOfTheShowTakesTheFullScreenOrThePointer) {
  pages_.page("/grab", R"(<!doctype html><html><body style="margin:0;background:#10a050;height:100vh"><script>
const step = (s) => fetch('/report?' + s);
document.addEventListener('pointerlockerror', () => step('pointerlock=refused'));
document.addEventListener('pointerlockchange', () => step('pointerlock=' + (document.pointerLockElement ? 'granted' : 'none')));
addEventListener('click', () => {
  document.documentElement.requestFullscreen().then(() => step('fullscreen=granted'), (e) => step('fullscreen=' + e.name));
  const p = document.body.requestPointerLock();
  if (p && p.then) p.then(() => step('pointerlock-promise=granted'), (e) => step('pointerlock-promise=' + e.name));
});
</script></body></html>)");
  pages_.page("/show-grab", show_with_frame(pages_.other_site("/grab"), "fullscreen"));
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  const auto show = start_show("/show-grab");
  BrowserControl& control = *show;
  EXPECT_TRUE(loop_until([&] { return pixel(velmora::testing::grab_screen(), 640, 360) == 0x10a050; }, 20s));
  const auto answered = [&] { return pages_.count("GET /report?fullscreen=") > 0 && pages_.count("GET /report?pointerlock=") > 0; };
  for (int i = 0; i < 20 && !answered(); ++i) {
    EXPECT_TRUE(velmora::shell::testing::click_x(screen.xvfb.display(), 640, 360, 1));
    loop_until(answered, 1s);
  }
  ASSERT_TRUE(answered()) << ::testing::PrintToString(pages_.requests());
  EXPECT_EQ(pages_.count("GET /report?fullscreen=TypeError"), pages_.count("GET /report?fullscreen="));
  EXPECT_EQ(pages_.count("GET /report?pointerlock=refused"), pages_.count("GET /report?pointerlock="));
  EXPECT_EQ(pages_.count("GET /report?pointerlock-promise=granted"), 0);
  // The page runs on, and the screen shows it alone: the show's corner and the frame's colour.
  EXPECT_TRUE(server_got("GET /report?pointerlock-promise=NotSupportedError"));
  const velmora::testing::ScreenShot shot = velmora::testing::grab_screen();
  EXPECT_GT(shot.share_of(0x10a050), 0.99) << "something stands over the show";
  EXPECT_EQ(pixel(shot, 20, 20), 0x2040c0u);
  if (shot.share_of(0x10a050) <= 0.99) shot.save_ppm("show_bubbles.ppm");
  run(control.stop());
}

// A content frame that stops answering (an endless loop) and one whose renderer crashes are each
// noticed, logged once and loaded again within 10 s; a frame that keeps dying is loaded again
// after a growing pause, not in a loop.
TEST_F(BrowserControlTest, ADeadContentFrameIsLoadedAgain) {
  const auto frame_page = [](const std::string& then) {
    return "<!doctype html><html><body style=\"margin:0;background:#10a050\"><script>fetch('/report?frame-load');" +
           then + "</script></body></html>";
  };
  PrivateDisplay screen;
  ASSERT_FALSE(screen.xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::LogCapture logs;
  ShowPageLimits limits;
  limits.answer = 4s;  // the default 6 s noticed within 7 s; the test leaves room for a loaded machine
  const auto show = start_show("/content", limits);
  BrowserControl& control = *show;
  const std::string frame = pages_.other_site("/frame");
  pages_.page("/show-frame", show_with_frame(frame));

  // The frame's page loops forever a moment after its load; loaded again, it does not.
  pages_.page("/frame", frame_page("setTimeout(() => { fetch('/report?looping'); for (;;) {} }, 500);"));
  EXPECT_TRUE(run(control.navigate(pages_.url("/show-frame"))));
  ASSERT_TRUE(server_got("GET /report?looping"));
  const auto looped_at = std::chrono::steady_clock::now();
  pages_.page("/frame", frame_page(""));
  const std::string hung = "WARNING: The show's frame " + frame + " stopped answering for 4 s; it is loaded again now";
  EXPECT_TRUE(server_got("GET /report?frame-load", 2));
  const double reloaded_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - looped_at).count();
  RecordProperty("hung_frame_loaded_again_s", std::to_string(reloaded_after));
  EXPECT_LT(reloaded_after, 10.0);
  EXPECT_EQ(logs.count(hung), 1) << logs.text();
  EXPECT_TRUE(loop_until([&] { return pixel(velmora::testing::grab_screen(), 640, 360) == 0x10a050; }, 20s));

  // Its renderer crashes (ended through a session of the test's own, as a kill or an exhausted
  // memory end it): it keeps dying, and is loaded again after 1 s, then after 2 s.
  const auto crash_frame = [&] {
    const Json targets = run(control.devtools().client()->call("Target.getTargets", Json::object()));
    std::string id;
    for (const auto& t : targets.value("targetInfos", Json::array())) {
      if (t.value("type", "") == "iframe" && t.value("url", "") == frame) id = t.value("targetId", "");
    }
    if (id.empty()) return false;
    Json attach{{"targetId", id}, {"flatten", true}};
    const Json session = run(control.devtools().client()->call("Target.attachToTarget", attach));
    try {
      run(control.devtools().client()->call("Page.crash", Json::object(), session.value("sessionId", ""), 1000ms));
    } catch (const DevToolsError&) {
      // the renderer ends without an answer
    }
    return true;
  };
  const std::string crashed = "WARNING: The show's frame " + frame + " crashed (its renderer ended); it is loaded again ";
  long loads = pages_.count("GET /report?frame-load");
  for (const char* when : {"in 1 s (2 deaths in a row)", "in 2 s (3 deaths in a row)"}) {
    SCOPED_TRACE(when);
    bool ended = false;
    ASSERT_TRUE(loop_until([&] { return ended || (ended = crash_frame()); }, 20s));
    const auto at = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_got("GET /report?frame-load", ++loads));
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
    EXPECT_LT(after, 10.0);
    EXPECT_EQ(logs.count(crashed + when), 1) << logs.text();
  }
  EXPECT_EQ(logs.count("WARNING: The show's frame "), 3) << logs.text();
  EXPECT_TRUE(loop_until([&] { return pixel(velmora::testing::grab_screen(), 640, 360) == 0x10a050; }, 20s));
  EXPECT_TRUE(run(control.is_healthy()));
  run(control.stop());
}

// The dashboard's window keeps the browser's own dialogs (the operator answers them) and print.
TEST_F(BrowserControlTest, TheDashboardKeepsTheBrowsersOwnDialogs) {
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "dashboard_profile", options());
  run(control.start(kiosk("/kiosk")));
  DevToolsClient& client = *control.devtools().client();
  auto opened = client.arm_event("Page.javascriptDialogOpening", control.devtools().session_id());
  run(control.devtools().evaluate("setTimeout(() => { alert('For the operator'); fetch('/report?answered'); }, 0), 1"));
  EXPECT_EQ(run(client.wait_event(opened, 20s)).value("message", ""), "For the operator");
  // Still open: the operator's answer is the first.
  Json accept{{"accept", true}};
  EXPECT_NO_THROW(run(client.call("Page.handleJavaScriptDialog", accept, control.devtools().session_id())));
  EXPECT_TRUE(server_got("GET /report?answered"));
  EXPECT_EQ(run(control.devtools().evaluate("Object.getOwnPropertyDescriptor(window, 'print').writable")), Json(true));
  EXPECT_FALSE(logs.has("Page dialog answered"));
  run(control.stop());
}

// A display that is named but does not accept connections yet fails the start at once, before
// Chromium is launched, with the display's name; the caller decides to wait (no "Browser start
// failed" line: nothing failed yet).
TEST_F(BrowserControlTest, ADisplayThatIsNotUpYetFailsTheStartAtOnce) {
  const std::string number = std::to_string(velmora::testing::unused_display_number());
  velmora::testing::EnvVar display("DISPLAY", (":" + number).c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  velmora::testing::LogCapture logs;
  BrowserControl control(io_.get_executor(), "content_profile", options(false));
  try {
    run(control.start(kiosk("/content")));
    ADD_FAILURE() << "the start went ahead without a display";
  } catch (const platform::DisplayNotReady& e) {
    EXPECT_EQ(e.display().name, ":" + number);
    EXPECT_EQ(std::string(e.what()), "the display :" + number + " (DISPLAY) does not accept connections yet");
  }
  EXPECT_FALSE(control.is_running());
  EXPECT_EQ(control.process_id(), -1);
  EXPECT_EQ(logs.count("Browser start failed"), 0) << logs.text();
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry for display `number` (empty: any) of any
// host, in the file format Xlib and the X server read (each field length-prefixed, big-endian).
void write_xauthority(const fs::path& file, const std::string& number, const std::string& cookie) {
  std::string bytes;
  const auto u16 = [&bytes](std::size_t v) {
    bytes += static_cast<char>((v >> 8) & 0xff);
    bytes += static_cast<char>(v & 0xff);
  };
  u16(0xffff);  // FamilyWild: any address
  for (const std::string& field : {std::string(), number, std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
    u16(field.size());
    bytes += field;
  }
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The packaged service's display: the unit's Environment= lines, with the display number and the
// install folder that an operator's drop-in and the package give, reach the controller, which
// opens a visible window on a display that admits only clients with its cookie.
TEST_F(BrowserControlTest, TheServiceUnitsDisplayReachesTheController) {
  std::map<std::string, std::string> unit_env;
  std::ifstream unit(fs::path(VELMORA_SOURCE_DIR) / "tools" / "packaging" / "velmora.service.in");
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("Environment=", 0) != 0) continue;
    const std::string assignment = line.substr(std::string("Environment=").size());
    unit_env[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
  }
  ASSERT_EQ(unit_env["DISPLAY"], ":0");
  std::string xauthority = unit_env["XAUTHORITY"];
  const std::string prefix = "@VELMORA_PACKAGE_PREFIX@";
  ASSERT_EQ(xauthority.rfind(prefix, 0), 0u) << "the cookie file lies in the install folder: " << xauthority;
  xauthority.replace(0, prefix.size(), dir_.path().string());

  std::string cookie(16, '\0');
  std::random_device random;
  for (char& c : cookie) c = static_cast<char>(random());
  write_xauthority(dir_ / "server.auth", "", cookie);  // the server takes every cookie of its file
  velmora::testing::Xvfb xvfb({"-auth", (dir_ / "server.auth").string()});
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  write_xauthority(xauthority, xvfb.display().substr(1), cookie);
  velmora::testing::EnvVar display("DISPLAY", xvfb.display().c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  {
    velmora::testing::EnvVar no_cookie("XAUTHORITY", (dir_ / "no-such-file").c_str());
    EXPECT_TRUE(platform::list_monitors().empty()) << "the display must refuse a client without its cookie";
  }
  velmora::testing::EnvVar cookie_file("XAUTHORITY", xauthority.c_str());
  const auto monitors = platform::list_monitors();
  ASSERT_EQ(monitors.size(), 1u);

  BrowserControlOptions o = options();
  o.headless.reset();  // decided from the environment, as the server's windows are
  BrowserControl control(io_.get_executor(), "content_profile", o);
  run(control.start(kiosk("/content")));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<std::string> screen;
  while (!screen && std::chrono::steady_clock::now() < deadline) screen = run(control.window_monitor());
  EXPECT_EQ(screen, monitors[0].device) << "no window of the browser on the display";
  run(control.stop());
}

}  // namespace
}  // namespace velmora::shellctl
