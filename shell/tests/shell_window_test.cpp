// velmora-shell's windowed modes under an Xvfb display of the test's own, and the main
// program's shell controller (CefControl) driving the real shell end to end.
#include <stdlib.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/monitors.h"
#include "support/log_capture.h"
#include "shell_harness.h"
#include "support/browser_loop.h"
#include "shellctl/cef_control.h"
#include "shellctl/logged_text.h"
#include "x_input.h"

// Xlib's macros come after every other header.
#include "support/x_screen.h"
#include "support/x_windows.h"

namespace velmora::platform {
void PrintTo(const Rect& r, std::ostream* os) { *os << r.x << "," << r.y << " " << r.width << "x" << r.height; }
}  // namespace velmora::platform

namespace velmora::shell::testing {
namespace {

const char* const PAGE = R"(<!doctype html><html><head><title>window page</title></head>
<body style="margin:0;height:3000px"><h1>A page with something to paint</h1><script>
const report = (what) => fetch('/report?' + what).catch(() => {});
addEventListener('click', (e) => report('click=' + e.clientX + ',' + e.clientY + ',' + e.isTrusted), true);
addEventListener('keydown', (e) => report('key=' + e.key + ',' + e.keyCode));
</script></body></html>)";

class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XvfbOptions options;
    options.screen = "1920x1080x24";
    xvfb_ = new Xvfb(options);
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not report a display";
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);  // the test's own questions to the X server
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { server_.page("/page", PAGE); }
  std::map<std::string, std::string> display() const { return {{"DISPLAY", xvfb_->display()}}; }
  std::vector<std::string> args(const std::string& mode, std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"--mode=" + mode, "--url=" + server_.url("/page"), "--cache=" + (dir_ / "cache").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  static Xvfb* xvfb_;
  PageServer server_;
  velmora::testing::TempDir dir_;
};
Xvfb* ShellWindowTest::xvfb_ = nullptr;

// The engine a shell started: its child process.
pid_t browser_of(pid_t shell) {
  std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  pid_t browser = 0;
  children >> browser;
  return browser;
}

using velmora::testing::window_rect;
namespace fs = std::filesystem;

TEST_F(ShellWindowTest, TitledWindowOps) {
  ShellProcess shell(args("window", {"--width=800", "--height=600", "--x=40", "--y=30", "--app-id=Test.Velmora",
                                     "--relaunch-name=Velmora"}),
                     display());
  const auto started = shell.event("started");
  ASSERT_TRUE(started) << shell.err();
  EXPECT_EQ((*started)["mode"], "window");
  EXPECT_EQ((*started)["app_id"], "Test.Velmora");
  EXPECT_EQ((*started)["relaunch"], "");  // --app-id without --relaunch-cmd
  const auto ready = shell.event("ready");
  ASSERT_TRUE(ready) << shell.err();
  EXPECT_EQ((*ready)["width"], 800);  // the client area, the frame added outside
  EXPECT_EQ((*ready)["height"], 600);
  EXPECT_EQ((*ready)["scale"], 1.0);
  // An app window: above the page only the title bar, no tab strip and address bar (a tabbed
  // browser window puts about 140 pixels there).
  const pid_t browser = browser_of(shell.pid());
  ASSERT_GT(browser, 0);
  const auto window = window_rect(browser);
  ASSERT_TRUE(window);
  EXPECT_LT(window->height - 600, 80) << "the window is " << window->height << " pixels high";

  const Json bounds = shell.call(1, {{"op", "bounds"}});
  EXPECT_EQ(bounds["ok"], true);
  EXPECT_EQ(bounds["left"], 40);
  EXPECT_EQ(bounds["top"], 30);
  EXPECT_EQ(bounds["windowState"], "normal");
  EXPECT_EQ(shell.call(5, {{"op", "click"}, {"x", 0.25}, {"y", 0.5}}), Json::parse(R"({"id":5,"ok":true,"x":200,"y":300})"));
  EXPECT_TRUE(server_.wait_request("GET /report?click=200,300,true"));
  EXPECT_EQ(shell.call(2, {{"op", "minimize"}}), Json::parse(R"({"id":2,"ok":true})"));
  EXPECT_EQ(shell.call(3, {{"op", "restore"}}), Json::parse(R"({"id":3,"ok":true})"));
  {
    // Another window holds the keyboard: "front" takes it back, and says so only then.
    FocusThief thief(xvfb_->display());
    ASSERT_NE(focused_window_pid(xvfb_->display()), browser);
    EXPECT_EQ(shell.call(4, {{"op", "front"}}), Json::parse(R"({"front":true,"id":4,"ok":true})"));
    EXPECT_EQ(focused_window_pid(xvfb_->display()), browser);
  }
  EXPECT_EQ(shell.call(6, {{"op", "shot"}, {"path", "/tmp/x.png"}})["error"], "not started with --shot");
  shell.call(7, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

// The operator's close (the window manager asks the window to close) is one "closed" and an
// orderly end. Chromium ending under the shell (killed, crashed, or terminated by someone else)
// is none: no "closed", a line that says so, and exit code 3, so a controller can tell the two.
TEST_F(ShellWindowTest, TheOperatorsCloseAndChromiumEndingUnderTheShell) {
  struct Case {
    const char* name;
    int signal;  // 0: the operator's close
    int exit_code;
    int closed;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"the operator closes the window", 0, 0, 1, nullptr},
      {"Chromium is killed", SIGKILL, 3, 0, "FATAL: Chromium ended under the shell: it was killed by signal 9"},
      {"Chromium is terminated from outside", SIGTERM, 3, 0, "FATAL: Chromium ended under the shell: it "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellProcess shell(args("window", {"--width=640", "--height=400"}), display());
    ASSERT_TRUE(shell.event("ready")) << shell.err();
    const pid_t browser = browser_of(shell.pid());
    ASSERT_GT(browser, 0);
    if (c.signal == 0) {
      const auto window = platform::window_for_pid(browser);
      ASSERT_TRUE(window);
      ASSERT_TRUE(close_x_window(xvfb_->display(), *window));
    } else {
      ::kill(browser, c.signal);
    }
    EXPECT_EQ(shell.wait_exit(), c.exit_code) << shell.err();
    int closed = 0;
    for (const auto& r : shell.records()) closed += r.value("event", "") == "closed";
    EXPECT_EQ(closed, c.closed);
    if (c.line) {
      EXPECT_NE(shell.err().find(c.line), std::string::npos) << shell.err();
    }
  }
}

TEST_F(ShellWindowTest, KioskCoversTheMonitorAndQuitIsNoClose) {
  ShellProcess shell(args("kiosk"), display());
  const auto ready = shell.event("ready");
  ASSERT_TRUE(ready) << shell.err();
  const Json bounds = shell.call(1, {{"op", "bounds"}});
  EXPECT_EQ(bounds["windowState"], "fullscreen");
  // Exactly the Xvfb screen, 1920 x 1080 (Chromium alone leaves it a pixel short each way).
  EXPECT_EQ(bounds["left"], 0);
  EXPECT_EQ(bounds["top"], 0);
  EXPECT_EQ(bounds["width"], 1920);
  EXPECT_EQ(bounds["height"], 1080);
  EXPECT_EQ((*ready)["width"], 1920);
  EXPECT_EQ((*ready)["height"], 1080);
  EXPECT_EQ(window_rect(browser_of(shell.pid())), (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(shell.call(2, {{"op", "gesture"}, {"action", "escape"}})["via"], "key");
  EXPECT_TRUE(server_.wait_request("POST /api/kiosk/exit"));
  EXPECT_EQ(shell.call(3, {{"op", "quit"}}), Json::parse(R"({"id":3,"ok":true})"));
  EXPECT_EQ(shell.wait_exit(), 0);
  for (const auto& r : shell.records()) EXPECT_NE(r.value("event", ""), "closed");
}

// A kiosk's page cannot open the print preview by any road: execCommand('print') in the top
// page, in a frame of another site and in a data: frame each return (the page's next line runs)
// and the screen shows the page alone.
TEST_F(ShellWindowTest, AKiosksPageCannotPrint) {
  server_.page("/exec-frame", "<!doctype html><script>document.execCommand('print'); "
                              "parent.postMessage('exec-cross-site', '*');</script>");
  server_.page("/print", R"(<!doctype html><html><body style="margin:0;background:#10a050"><script>
const step = (s) => fetch('/report?' + s);
addEventListener('message', (m) => step(m.data));
document.execCommand('print');
step('exec-top');
</script><iframe src=")" + server_.other_site("/exec-frame") +
                             R"("></iframe><iframe src="data:text/html,<script>document.execCommand('print');parent.postMessage('exec-data', '*');</script>"></iframe></body></html>)");
  ShellProcess shell({"--mode=kiosk", "--url=" + server_.url("/print"), "--cache=" + (dir_ / "cache").string()},
                     display());
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  for (const char* road : {"exec-top", "exec-cross-site", "exec-data"}) {
    EXPECT_TRUE(server_.wait_request(std::string("GET /report?") + road)) << road;
  }
  velmora::testing::ScreenShot shot;
  EXPECT_TRUE(velmora::testing::eventually([&] {
    shot = velmora::testing::grab_screen();
    return shot.share_of(0x10a050) > 0.99;
  }, 20s)) << "something covers the page (see kiosk_print.ppm): " << shot.share_of(0x10a050);
  shot.save_ppm("kiosk_print.ppm");
  EXPECT_EQ(shell.call(1, {{"op", "quit"}}), Json::parse(R"({"id":1,"ok":true})"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A kiosk's page opens no window of the browser's own and writes nothing to the disk: a large
// download is refused and reported (no byte of it under $HOME, no save dialog), a click through
// the `click` op on a file input gets no chooser (the page learns it was cancelled), and a PDF
// in the content frame has no viewer whose print button could open anything (its placeholder's
// "Open" is a refused download). No other window of the browser is up after each.
TEST_F(ShellWindowTest, AKiosksPagesOpenNoWindowOfTheBrowsersOwnAndSaveNothing) {
  const std::string green = "<!doctype html><html><body style=\"margin:0;background:#10a050\">";
  const std::size_t size = 20 << 20;
  server_.attachment("/big.bin", std::string(size, 'x'));
  server_.page("/download", green + "<a id=\"a\" href=\"/big.bin\"></a><script>a.click();</script></body></html>");
  server_.page("/file", green + R"(<label for="f" style="position:fixed;inset:0"></label>
<input id="f" type="file" style="position:fixed;left:-500px"><script>
f.addEventListener('cancel', () => fetch('/report?file=cancel'));
f.addEventListener('change', () => fetch('/report?file=change'));
</script></body></html>)");
  server_.page("/doc.pdf", velmora::testing::minimal_pdf());
  server_.page("/pdf", green + "<iframe id=\"contentFrame\" src=\"/doc.pdf\" style=\"display:block;border:0;"
                               "width:100vw;height:100vh\"></iframe></body></html>");
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  auto env = display();
  env["HOME"] = home.string();
  ShellProcess shell({"--mode=kiosk", "--url=" + server_.url("/download"), "--cache=" + (dir_ / "cache").string()}, env);
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  const pid_t browser = browser_of(shell.pid());
  const auto nothing_over_the_page = [&](const std::string& name) {
    velmora::testing::ScreenShot shot;
    EXPECT_TRUE(velmora::testing::eventually([&] {
      shot = velmora::testing::grab_screen();
      return shot.share_of(0x10a050) > 0.99;
    }, 20s)) << "something covers the page (see kiosk_" << name << ".ppm): " << shot.share_of(0x10a050);
    if (shot.share_of(0x10a050) <= 0.99) shot.save_ppm("kiosk_" + name + ".ppm");
    EXPECT_EQ(velmora::testing::other_windows_of(browser), std::vector<std::string>{});
  };
  const auto download = shell.event("download");
  ASSERT_TRUE(download);
  EXPECT_EQ(*download, (Json{{"event", "download"}, {"url", server_.url("/big.bin")}, {"file", "big.bin"}}));
  nothing_over_the_page("download");

  std::size_t mark = shell.count();
  shell.call(1, {{"op", "navigate"}, {"url", server_.url("/file")}});
  ASSERT_TRUE(shell.event("ready", mark));
  shell.call(2, {{"op", "click"}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_TRUE(server_.wait_request("GET /report?file=cancel")) << ::testing::PrintToString(server_.requests());
  nothing_over_the_page("file");

  mark = shell.count();
  shell.call(3, {{"op", "navigate"}, {"url", server_.url("/pdf")}});
  ASSERT_TRUE(shell.event("ready", mark));
  // Where the viewer's print button stood, at the right end of its toolbar; then the
  // placeholder's "Open", which asks for the file.
  shell.call(4, {{"op", "click"}, {"x", (1920.0 - 69) / 1920}, {"y", 28.0 / 1080}});
  EXPECT_EQ(velmora::testing::other_windows_of(browser), std::vector<std::string>{});
  // The placeholder takes clicks once it is drawn: clicked again until one lands.
  bool opened = false;
  for (int id = 6; id < 26 && !opened; ++id) {
    shell.call(id, {{"op", "click"}, {"x", 0.5}, {"y", 581.0 / 1080}});
    opened = shell.wait([&](const Json& j) {
      return j.value("event", "") == "download" && j.value("url", "") == server_.url("/doc.pdf");
    }, mark, 1s).has_value();
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(velmora::testing::other_windows_of(browser), std::vector<std::string>{});

  EXPECT_EQ(shell.call(30, {{"op", "quit"}}), Json::parse(R"({"id":30,"ok":true})"));
  EXPECT_EQ(shell.wait_exit(), 0);
  // Nothing of the download anywhere under $HOME (Chromium's own small files may be there).
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) {
      EXPECT_LT(entry.file_size(), 100000u) << entry.path();
    }
  }
  EXPECT_FALSE(fs::exists(home / "Downloads") && !fs::is_empty(home / "Downloads")) << "a file was saved";
}

// A kiosk's page gets no dialog of the browser's own and hands no address to the desktop: a
// page behind HTTP Basic, a security key's create, the device choosers, a payment sheet, the
// permissions the prompt switch denies (MIDI, clipboard read, window management, idle
// detection), a tel: address and the developer tools' key each get an answer at once; the
// screen, sampled after each, shows the page alone; each refusal writes a "permission" event;
// no program of the desktop starts.
TEST_F(ShellWindowTest, AKiosksPageGetsNoDialogOfTheBrowsersOwnAndEachRefusalIsReported) {
  const fs::path bin = dir_ / "bin", launched = dir_ / "launched.txt";
  fs::create_directories(bin);
  for (const char* program : {"xdg-open", "xdg-email"}) {
    std::ofstream(bin / program) << "#!/bin/sh\necho \"$0 $*\" >> '" << launched.string() << "'\n";
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  auto env = display();
  env["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::string green = "<!doctype html><html><body style=\"margin:0;background:#10a050\">";
  struct Road {
    std::string name;
    std::string ask;          // the page's request, a promise, made on a click (empty: at load)
    std::uint32_t requested;  // the engine's bits its "permission" event carries
  };
  const std::vector<Road> roads = {
      {"security-key",
       "navigator.credentials.create({publicKey: {challenge: new Uint8Array(16), rp: {name: 'kiosk'}, user: {id: "
       "new Uint8Array(8), name: 'v', displayName: 'v'}, pubKeyCredParams: [{type: 'public-key', alg: -7}]}})",
       0},
      {"usb", "navigator.usb.requestDevice({filters: []})", 0},
      {"serial", "navigator.serial.requestPort()", 0},
      {"hid", "navigator.hid.requestDevice({filters: []})", 0},
      {"payment",
       "new PaymentRequest([{supportedMethods: 'secure-payment-confirmation', data: {credentialIds: [new "
       "Uint8Array(16)], challenge: new Uint8Array(16), instrument: {displayName: 'card', icon: "
       "'data:image/png;base64,iVBORw0KGgo='}, payeeOrigin: 'https://example.org', timeout: 60000}}], {total: {label: "
       "'t', amount: {currency: 'EUR', value: '1'}}}).show()",
       0},
      {"midi", "navigator.requestMIDIAccess({sysex: true})", 1u << 13},
      {"clipboard-read", "navigator.clipboard.readText()", 1u << 5},
      {"window-management", "getScreenDetails()", 1u << 22},
      {"idle-detection", "IdleDetector.requestPermission()", 1u << 11},
  };
  ShellProcess shell({"--mode=kiosk", "--url=" + server_.url("/page"), "--cache=" + (dir_ / "cache").string()}, env);
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  const std::string origin = server_.other_site("");
  const auto nothing_over_the_page = [&](const std::string& name) {
    int samples = 0, dimmed = 0;
    for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until; ++samples) {
      const velmora::testing::ScreenShot shot = velmora::testing::grab_screen();
      if (shot.share_of(0x10a050) < 0.99 && dimmed++ == 0) shot.save_ppm("kiosk_refused_" + name + ".ppm");
    }
    EXPECT_EQ(dimmed, 0) << "of " << samples << " samples (see kiosk_refused_" << name << ".ppm)";
  };
  const auto refusal = [&](std::size_t from, std::uint32_t requested) {
    return shell.wait([&](const Json& j) {
      return j.value("event", "") == "permission" && j.value("kind", "") == "prompt" && j.value("origin", "") == origin &&
             j.value("requested", -1) == static_cast<std::int64_t>(requested) && j.value("granted", true) == false;
    }, from, 20s);
  };
  int id = 1;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    server_.page("/ask-" + road.name, green + "<script>addEventListener('click', () => { " + road.ask +
                                          ".then(() => fetch('/report?" + road.name + "=answered'), (e) => fetch('/report?" +
                                          road.name + "=' + e.name)); });</script></body></html>");
    const std::size_t mark = shell.count();
    shell.call(id++, {{"op", "navigate"}, {"url", server_.other_site("/ask-" + road.name)}});
    ASSERT_TRUE(shell.event("ready", mark));
    shell.call(id++, {{"op", "click"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_TRUE(server_.wait_request("GET /report?" + road.name + "=", 20s)) << ::testing::PrintToString(server_.requests());
    EXPECT_TRUE(refusal(mark, road.requested)) << ::testing::PrintToString(shell.records());
    nothing_over_the_page(road.name);
  }

  // A page behind HTTP Basic shows its own page; a page that sends itself to tel:, and a
  // visitor's F12, open nothing.
  server_.sign_in("/sign-in", green + "for visitors who sign in</body></html>");
  server_.page("/tel", green + "<script>location.href = 'tel:123';</script></body></html>");
  for (const char* path : {"/sign-in", "/tel"}) {
    SCOPED_TRACE(path);
    const std::size_t mark = shell.count();
    shell.call(id++, {{"op", "navigate"}, {"url", server_.other_site(path)}});
    EXPECT_TRUE(refusal(mark, 0)) << ::testing::PrintToString(shell.records());
    nothing_over_the_page(path + 1);
  }
  EXPECT_TRUE(press_x_key(xvfb_->display(), "F12"));
  nothing_over_the_page("devtools-key");
  EXPECT_EQ(shell.call(id, {{"op", "quit"}}), Json({{"id", id}, {"ok", true}}));
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(launched)) << velmora::testing::TempDir::read(launched);
}

// A kiosk's page that raises alerts over and over (each of a megabyte, each after a new
// fragment of its address) never dims the kiosk (the screen, sampled while the storm runs,
// shows the page alone), and the shell reports the first alert, cut short, and one event with
// the count of the rest: a few hundred bytes, not the page's megabytes.
TEST_F(ShellWindowTest, AKiosksDialogStormNeitherDimsItNorFloodsItsEvents) {
  server_.page("/storm", R"(<!doctype html><html><body style="margin:0;background:#10a050"><script>
const huge = 'x'.repeat(1 << 20);
let n = 0;
fetch('/go').then(() => {
  const t = setInterval(() => {
    location.hash = 'n' + n;
    alert(n++ + huge);
    if (n === 100) { clearInterval(t); fetch('/report?storm-done'); }
  }, 20);
});
</script></body></html>)");
  // The storm begins once the kiosk covers its screen.
  server_.hold("/go");
  ShellProcess shell({"--mode=kiosk", "--url=" + server_.url("/storm"), "--cache=" + (dir_ / "cache").string()},
                     display());
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  ASSERT_TRUE(velmora::testing::eventually([&] { return velmora::testing::grab_screen().share_of(0x10a050) > 0.99; }, 20s));
  server_.release("/go");
  int samples = 0, dimmed = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!server_.has_request("GET /report?storm-done") && std::chrono::steady_clock::now() < until) {
    ++samples;
    const velmora::testing::ScreenShot shot = velmora::testing::grab_screen();
    if (shot.share_of(0x10a050) < 0.99 && dimmed++ == 0) shot.save_ppm("kiosk_storm_dimmed.ppm");
  }
  ASSERT_TRUE(server_.has_request("GET /report?storm-done"));
  EXPECT_EQ(dimmed, 0) << "of " << samples << " samples";
  const auto summary = shell.wait([](const Json& j) { return j.value("event", "") == "dialog" && j.contains("repeats"); });
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["repeats"], 99);
  std::size_t dialogs = 0, bytes = 0;
  for (const auto& r : shell.records()) {
    if (r.value("event", "") != "dialog") continue;
    ++dialogs;
    bytes += r.dump().size();
  }
  EXPECT_EQ(dialogs, 2u);
  EXPECT_LT(bytes, 2000u);
  const auto first = shell.event("dialog");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["url"], server_.url("/storm#n0"));
  EXPECT_EQ((*first)["text"], "0" + std::string(shellctl::LOGGED_TEXT_LIMIT - 1, 'x') + "...");
  EXPECT_EQ(shell.call(1, {{"op", "quit"}}), Json::parse(R"({"id":1,"ok":true})"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A page in a window (not the dashboard) cannot print through the engine's own execCommand,
// reached on the document's prototype: the call returns (the page's next line runs) and no
// print preview covers the page.
TEST_F(ShellWindowTest, AWindowsPageCannotPrintThroughTheDocumentsPrototype) {
  server_.page("/print", R"(<!doctype html><html><body style="margin:0;background:#10a050"><script>
const step = (s) => fetch('/report?' + s);
step('prototype=' + Document.prototype.execCommand.call(document, 'print'));
step('html-prototype=' + HTMLDocument.prototype.execCommand.call(document, 'print'));
</script></body></html>)");
  ShellProcess shell({"--mode=window", "--url=" + server_.url("/print"), "--cache=" + (dir_ / "cache").string(),
                      "--state=fullscreen"},
                     display());
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  EXPECT_TRUE(server_.wait_request("GET /report?prototype=false"));
  EXPECT_TRUE(server_.wait_request("GET /report?html-prototype=false"));
  velmora::testing::ScreenShot shot;
  EXPECT_TRUE(velmora::testing::eventually([&] {
    shot = velmora::testing::grab_screen();
    return shot.share_of(0x10a050) > 0.99;
  }, 20s)) << "something covers the page (see window_print.ppm): " << shot.share_of(0x10a050);
  shot.save_ppm("window_print.ppm");
  EXPECT_EQ(shell.call(1, {{"op", "quit"}}), Json::parse(R"({"id":1,"ok":true})"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// The bridge's binding lives in a world of its own: a page that calls it by name (a forged
// viewport that would misplace every click, a refusal for an origin of its choosing) reaches
// nothing.
TEST_F(ShellWindowTest, APageCannotForgeTheBridge) {
  server_.page("/forge", R"(<!doctype html><html><body style="margin:0;height:3000px"><h1>forging page</h1><script>
const calls = [{kind: 'viewport', width: 10, height: 10, scale: 1},
               {kind: 'media', origin: 'https://forged.example', requested: 6}].map((record) => {
  try { window.__vqShell(JSON.stringify(record)); return 'called'; } catch (e) { return e.name; }
});
addEventListener('click', (e) => fetch('/report?click=' + e.clientX + ',' + e.clientY));
fetch('/report?forged=' + calls.join(','));
</script></body></html>)");
  ShellProcess shell({"--mode=window", "--url=" + server_.url("/forge"), "--cache=" + (dir_ / "cache").string(),
                      "--width=800", "--height=600"},
                     display());
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  EXPECT_TRUE(server_.wait_request("GET /report?forged=TypeError,TypeError"));
  EXPECT_EQ(shell.call(1, {{"op", "click"}, {"x", 0.25}, {"y", 0.5}}), Json::parse(R"({"id":1,"ok":true,"x":200,"y":300})"));
  EXPECT_TRUE(server_.wait_request("GET /report?click=200,300"));
  shell.call(2, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
  for (const auto& r : shell.records()) EXPECT_NE(r.value("event", ""), "permission") << r.dump();
}

// A physical Escape pressed while the visitor's click has put the focus into a content frame of
// another site (a renderer of its own) still ends the show.
TEST_F(ShellWindowTest, PhysicalEscapeInsideAFrameOfAnotherSite) {
  serve_cross_site_pages(server_);
  ShellProcess shell({"--mode=kiosk", "--url=" + server_.url("/cross"), "--cache=" + (dir_ / "cache").string()},
                     display());
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  ASSERT_TRUE(server_.wait_request("GET /report?inner-loaded"));
  EXPECT_EQ(shell.call(1, {{"op", "front"}})["front"], true);  // the window has the keyboard
  // A click into the frame (it fills the page) puts the focus there once the frame is on screen,
  // and the browser learns of it from the frame's renderer a moment later: click and press a
  // harmless key until one lands there.
  bool focused = false;
  for (int id = 2; !focused && id < 300; ++id) {
    shell.call(id, {{"op", "click"}, {"x", 0.5}, {"y", 0.5}});
    ASSERT_TRUE(press_x_key(xvfb_->display(), "Down"));
    focused = server_.wait_request("GET /report?inner-key=ArrowDown", 200ms);
  }
  ASSERT_TRUE(focused) << "no key reached the frame; the server saw:\n"
                       << ::testing::PrintToString(server_.requests()) << "\nshell: " << shell.err();
  ASSERT_TRUE(press_x_key(xvfb_->display(), "Escape"));
  EXPECT_TRUE(server_.wait_request("GET /report?inner-key=Escape")) << "the key did not land in the frame";
  EXPECT_TRUE(server_.wait_request("POST /api/kiosk/exit"));
  shell.call(300, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A right-click in a window offers the edit commands in a text field and nothing on plain
// text, in the shell's own menu (Chromium's, with every entry of a browser, never opens); the
// chosen command acts on the field as Chromium's own would, clipboard included.
TEST_F(ShellWindowTest, TheContextMenuOffersTheEditCommandsInATextField) {
  server_.page("/edit", R"(<!doctype html><html><body style="margin:0">
<input id="field" value="hello world" style="position:absolute;left:100px;top:100px;width:300px;height:30px">
<p style="position:absolute;left:100px;top:300px;margin:0">plain text</p><script>
const report = (what) => fetch('/report?' + what).catch(() => {});
addEventListener('mousemove', (e) => report('at=' + e.clientX + ',' + e.clientY), {once: true});
field.addEventListener('input', () => report('value=' + encodeURIComponent(field.value)));
field.addEventListener('select', () => report('selected=' + field.selectionStart + ',' + field.selectionEnd));
let shown = 0;
new MutationObserver((changes) => {
  for (const c of changes) for (const n of c.addedNodes) if (n.parentNode === document.documentElement && n !== document.body) report('menu-shown=' + ++shown);
}).observe(document.documentElement, {childList: true});
</script></body></html>)");
  ShellProcess shell({"--mode=window", "--url=" + server_.url("/edit"), "--cache=" + (dir_ / "cache").string(),
                      "--width=800", "--height=600", "--x=0", "--y=0"},
                     display());
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  const pid_t browser = browser_of(shell.pid());
  const auto window = window_rect(browser);
  ASSERT_TRUE(window);
  // Where the page is on the screen: the pointer moved into it says.
  const int px = window->x + 400, py = window->y + window->height - 300;
  ASSERT_TRUE(click_x(xvfb_->display(), px, py, 0));
  ASSERT_TRUE(server_.wait_request("GET /report?at="));
  int cx = 0, cy = 0;
  for (const auto& r : server_.requests()) {
    if (r.rfind("GET /report?at=", 0) == 0) std::sscanf(r.c_str(), "GET /report?at=%d,%d", &cx, &cy);
  }
  const int ox = px - cx, oy = py - cy;
  const auto browser_windows = [&] {
    int n = 0;
    for (const auto& w : platform::open_desktop()->windows()) n += w.pid == browser && w.visible;
    return n;
  };
  const int windows_before = browser_windows();
  // The menu opens at the click; its entries are 24 pixels high below a 1-pixel border and a
  // 4-pixel margin: Undo, Redo, Cut, Copy, Paste, Delete, Select all.
  const auto choose = [&](int menu, int entry) {
    const std::string shown = "GET /report?menu-shown=" + std::to_string(menu);
    ASSERT_TRUE(click_x(xvfb_->display(), ox + 150, oy + 115, 3));
    ASSERT_TRUE(server_.wait_request(shown)) << "no menu of the shell's; the server saw:\n"
                                             << ::testing::PrintToString(server_.requests());
    EXPECT_EQ(browser_windows(), windows_before) << "a window of Chromium's own opened (its menu)";
    ASSERT_TRUE(click_x(xvfb_->display(), ox + 150 + 40, oy + 115 + 1 + 4 + 24 * entry + 12, 1));
  };
  choose(1, 6);  // Select all
  ASSERT_TRUE(server_.wait_request("GET /report?selected=0,11")) << ::testing::PrintToString(server_.requests());
  choose(2, 2);  // Cut: the field is empty, the text on the clipboard
  const auto emptied = [&] {
    const auto seen = server_.requests();
    return std::find(seen.begin(), seen.end(), "GET /report?value=") != seen.end();
  };
  EXPECT_TRUE(velmora::testing::eventually(emptied, DEADLINE)) << ::testing::PrintToString(server_.requests());
  // On plain text without a selection, nothing.
  ASSERT_TRUE(click_x(xvfb_->display(), ox + 120, oy + 305, 3));
  choose(3, 4);  // Paste
  EXPECT_TRUE(server_.wait_request("GET /report?value=hello%20world"));
  EXPECT_FALSE(server_.has_request("GET /report?menu-shown=4"));
  EXPECT_EQ(browser_windows(), windows_before);
  shell.call(1, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A screen of two monitors side by side (RandR 1.5 monitors on one Xvfb screen): a window that
// covers a monitor covers exactly the one asked for, to the pixel.
class ShellTwoMonitorTest : public ShellWindowTest {
 protected:
  static void SetUpTestSuite() {
    XvfbOptions options;
    options.screen = "3840x1080x24";
    xvfb_ = new Xvfb(options);
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not report a display";
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ASSERT_TRUE(set_x_monitors(xvfb_->display(), {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
  }
};

TEST_F(ShellTwoMonitorTest, ACoveringWindowCoversExactlyItsMonitor) {
  const auto monitors = platform::list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].device, "MONITOR-1");
  EXPECT_TRUE(monitors[0].primary);
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> more;
    platform::Rect want;
  };
  const std::vector<Case> cases = {
      {"kiosk without a point: the monitor at 0,0", "kiosk", {}, {0, 0, 1920, 1080}},
      {"kiosk on the second monitor", "kiosk", {"--x=1920", "--y=0"}, {1920, 0, 1920, 1080}},
      {"a full-screen window nearest to its placement", "window",
       {"--state=fullscreen", "--placement=2600,500,800,600"}, {1920, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellProcess shell(args(c.mode, c.more), display());
    const auto ready = shell.event("ready");
    ASSERT_TRUE(ready) << shell.err();
    EXPECT_EQ((*ready)["width"], 1920);
    EXPECT_EQ((*ready)["height"], 1080);
    const Json bounds = shell.call(1, {{"op", "bounds"}});
    EXPECT_EQ(bounds["windowState"], "fullscreen");
    EXPECT_EQ((platform::Rect{bounds["left"].get<int>(), bounds["top"].get<int>(), bounds["width"].get<int>(),
                              bounds["height"].get<int>()}),
              c.want)
        << bounds.dump();
    EXPECT_EQ(window_rect(browser_of(shell.pid())), c.want);
    shell.call(2, {{"op", "quit"}});
    EXPECT_EQ(shell.wait_exit(), 0);
  }
}

// The main program's controller over the real shell: start, the window operations, stop.
// A titled window answers the dialogs of a page on show at once, and the main program logs each;
// on the dashboard the browser's own dialog stays for the operator (drawn over the page).
TEST_F(ShellWindowTest, DialogsAreAnsweredExceptOnTheDashboard) {
  const char* const colour_page = R"(<!doctype html><html><body style="margin:0;background:#10a050"><script>
const step = (s) => fetch('/report?' + s);
const ask = () => { alert('Hello'); step('after-alert=' + location.pathname); };
if (location.pathname === '/kiosk') addEventListener('click', () => setTimeout(ask, 0)); else ask();
</script></body></html>)";
  server_.page("/show", colour_page);
  server_.page("/kiosk", colour_page);
  boost::asio::io_context io;
  shellctl::CefOptions o;
  o.profile_name = "content_profile";
  o.shell_exe = VELMORA_SHELL;
  o.shell_cache = dir_ / "shell_cache";
  shellctl::CefControl control(io.get_executor(), o);
  const auto run = [&](auto task) { return velmora::testing::run_to_end(io, std::move(task)); };
  velmora::testing::LogCapture logs;
  shellctl::StartRequest r;
  r.content_url = server_.url("/show");
  r.kiosk_mode = false;
  r.window_size = std::pair{900, 500};
  run(control.start(r));
  EXPECT_TRUE(server_.wait_request("GET /report?after-alert=/show"));
  EXPECT_TRUE(velmora::testing::eventually([&] {
    io.restart();
    io.poll();
    return logs.has("shell[content_profile] page dialog answered at once (alert, accepted) on " + server_.url("/show") +
                    ": \"Hello\"");
  })) << logs.text();
  // On the dashboard the dialog stays until the operator answers it: the page's next line never
  // runs and nothing is answered for it.
  EXPECT_TRUE(run(control.navigate(server_.url("/kiosk"))));
  run(control.click(0.5, 0.5));
  EXPECT_TRUE(run(control.window_bounds()));
  EXPECT_FALSE(server_.has_request("GET /report?after-alert=/kiosk"));
  EXPECT_EQ(logs.count("page dialog answered"), 1);
  run(control.stop());
}

TEST_F(ShellWindowTest, CefControlDrivesTheRealShell) {
  boost::asio::io_context io;
  shellctl::CefOptions o;
  o.profile_name = "content_profile";
  o.shell_exe = VELMORA_SHELL;
  o.shell_cache = dir_ / "shell_cache";
  o.raise_pause = std::chrono::milliseconds(1);
  shellctl::CefControl control(io.get_executor(), o);
  bool user_closed = false;
  control.set_user_close_handler([&] { user_closed = true; });
  const auto run = [&](auto task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the loop never got there");
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return fut.get();
  };
  shellctl::StartRequest r;
  r.content_url = server_.url("/page");
  r.kiosk_mode = false;
  r.window_size = std::pair{900, 500};
  run(control.start(r));
  EXPECT_TRUE(control.is_running());
  EXPECT_EQ(control.viewport(), (std::pair{900, 500}));
  EXPECT_TRUE(run(control.is_healthy()));
  EXPECT_TRUE(run(control.navigate(server_.url("/page?again"))));
  EXPECT_TRUE(server_.wait_request("GET /page?again"));
  run(control.click(0.5, 0.5));
  EXPECT_TRUE(server_.wait_request("GET /report?click=450,250,true"));
  run(control.execute_gesture_action("dial_down"));
  EXPECT_TRUE(server_.wait_request("GET /report?key=ArrowDown,40"));
  const auto bounds = run(control.window_bounds());
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->windowState, "normal");
  // The window's screen, asked of the X server by the process that owns the window.
  const auto monitors = platform::list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(run(control.window_monitor()), monitors[0].device);
  run(control.stop());
  EXPECT_FALSE(control.is_running());
  EXPECT_FALSE(user_closed);
}

}  // namespace
}  // namespace velmora::shell::testing
