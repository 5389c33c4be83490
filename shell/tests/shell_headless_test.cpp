// The real velmora-shell, headless (offscreen mode), against pages served from loopback that
// report what they receive back to the server: the protocol's framing and id rules, every op,
// the events, the key bridge, frames in the shared-memory reader, shots and every road to the
// end (quit, parent gone, --seconds, a signal).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/atomic_file.h"
#include "frame_share.h"
#include "platform/child_process.h"
#include "shell_harness.h"

namespace velmora::shell::testing {
namespace {

namespace fs = std::filesystem;

const char* const PROBE_PAGE = R"(<!doctype html><html><head><title>probe</title><style>
body { margin: 0; height: 4000px; }
#box { position: absolute; left: 0; top: 0; width: 64px; height: 64px; background: #ff0000; }
</style></head><body><div id="box"></div><input id="field"><script>
const report = (what) => fetch('/report?' + what).catch(() => {});
addEventListener('pointermove', (e) => report('move=' + e.clientX + ',' + e.clientY + ',' + e.isTrusted), true);
addEventListener('click', (e) => report('click=' + e.clientX + ',' + e.clientY + ',' + e.isTrusted), true);
addEventListener('keydown', (e) => report('key=' + e.key + ',' + e.code + ',' + e.keyCode + ',' + e.isTrusted));
addEventListener('scroll', () => report('scroll'), {once: true});
console.warn('page says hi');
</script></body></html>)";

const char* const PUBLIC_PAGE = R"(<!doctype html><html><body>
<iframe id="contentFrame" src="/doc"></iframe></body></html>)";
const char* const DOC_PAGE = R"(<!doctype html><html><body><script>
function nextPage() { fetch('/report?next'); }
function prevPage() { fetch('/report?prev'); }
addEventListener('keydown', (e) => fetch('/report?framekey=' + e.key));
</script></body></html>)";

struct Fixture {
  PageServer server;
  Fixture() {
    server.page("/page", PROBE_PAGE);
    server.page("/kiosk", PROBE_PAGE);
    server.page("/public", PUBLIC_PAGE);
    server.page("/doc", DOC_PAGE);
  }
};

std::vector<std::string> offscreen_args(const velmora::testing::TempDir& dir, const std::string& url,
                                        std::vector<std::string> more = {}) {
  std::vector<std::string> a{"--url=" + url, "--cache=" + (dir / "cache").string(), "--width=640", "--height=360",
                             "--sender=test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand())};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

std::string sender_of(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.rfind("--sender=", 0) == 0) return a.substr(9);
  }
  return "";
}

// A loopback port with nothing listening on it.
unsigned short closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ShellArguments, RefusedCommandLinesEndWithCodeOneAndTheirLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* expected_err;
  };
  const std::string usage_start = "usage: velmora-shell --mode=window|kiosk|offscreen --url=<page> --cache=<dir>";
  const std::vector<Case> cases = {
      {"mode in upper case", {"--mode=Kiosk", "--url=x", "--cache=y"}, "bad --mode=Kiosk\n"},
      {"empty mode", {"--mode", "--url=x", "--cache=y"}, "bad --mode=\n"},
      {"placement width 0, checked before the url", {"--placement=10,10,0,500"},
       "bad --placement=10,10,0,500 (want left,top,width,height)\n"},
      {"placement of three numbers", {"--placement=1,2,3", "--url=x", "--cache=y"},
       "bad --placement=1,2,3 (want left,top,width,height)\n"},
      {"missing cache", {"--url=x"}, nullptr},
      {"missing url", {"--cache=y"}, nullptr},
      {"empty url", {"--url=", "--cache=y"}, nullptr},
      {"width that is no number", {"--width=wide", "--url=x", "--cache=y"}, "bad --width=wide (want a number)\n"},
      {"negative parent pid", {"--parent-pid=-5", "--url=x", "--cache=y"}, "bad --parent-pid=-5 (want a number)\n"},
      {"fps out of range", {"--fps=99999999999", "--url=x", "--cache=y"}, "bad --fps=99999999999 (want a number)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{VELMORA_SHELL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = platform::run_command(argv, 30s);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    if (c.expected_err) EXPECT_EQ(r.err, c.expected_err);
    else EXPECT_EQ(r.err.rfind(usage_start, 0), 0u) << r.err;
  }
}

// A browser that is missing, or that ends at once (no display for a window), is an engine that
// did not start: its line, code 1 and nothing on the output.
TEST(ShellArguments, AnEngineThatDoesNotStartIsFatal) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* mode;
  };
  const std::vector<Case> cases = {
      {"a missing browser", {"VELMORA_SHELL_CHROMIUM=/nonexistent/chromium"}, "offscreen"},
      {"a browser that fails at once", {"VELMORA_SHELL_CHROMIUM=/bin/false"}, "offscreen"},
      {"a window without a display", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, "window"},
      {"a kiosk without a display", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, "kiosk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {VELMORA_SHELL, std::string("--mode=") + c.mode, "--url=about:blank",
                             "--cache=" + dir.path().string()});
    const auto r = platform::run_command(argv, 60s);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");  // no "started" before the engine runs
    EXPECT_EQ(r.err.rfind("FATAL: CefInitialize failed", 0), 0u) << r.err;
  }
}

TEST(ShellProtocol, FramingIdsRefusalsAndOffscreenOps) {
  Fixture f;
  velmora::testing::TempDir dir;
  ShellProcess shell(offscreen_args(dir, f.server.url("/page")));
  const auto started = shell.event("started");
  ASSERT_TRUE(started) << shell.err();
  EXPECT_EQ((*started)["mode"], "offscreen");
  EXPECT_EQ((*started)["url"], f.server.url("/page"));
  EXPECT_EQ((*started)["pid"], shell.pid());
  EXPECT_FALSE(started->contains("app_id"));
  EXPECT_EQ(shell.records().front(), *started);  // the first line the shell writes

  ASSERT_TRUE(shell.event("ready")) << shell.err();
  // Lines that are not objects are refused without an id; an empty line gets no answer.
  const std::size_t before = shell.count();
  shell.send_line("");
  shell.send_line("   ");
  shell.send_line("[1,2]");
  shell.send_line("17");
  shell.send_line("{\"op\":\"ping\",}");
  shell.send_line("{\"op\":\"ping\"}\r");
  shell.send_line("{\"id\":0,\"op\":\"ping\"}");
  shell.send_line("{\"id\":-4,\"op\":\"ping\"}");
  shell.send_line("{\"id\":\"7\",\"op\":\"ping\"}");
  shell.send_line("{\"id\":2.5,\"op\":\"ping\"}");
  shell.send_line("{\"id\":3}");
  shell.send_line("{\"id\":4,\"op\":\"Ping\"}");
  ASSERT_TRUE(shell.reply(4));
  std::vector<Json> answers;
  for (std::size_t i = before; i < shell.count(); ++i) {
    if (!shell.records()[i].contains("event")) answers.push_back(shell.records()[i]);
  }
  const Json refused = Json::parse(R"({"error":"not a JSON object","ok":false})");
  const std::vector<Json> expected = {
      refused, refused, refused, refused,
      Json::parse(R"({"loaded":true,"ok":true})"), Json::parse(R"({"id":0,"loaded":true,"ok":true})"),
      Json::parse(R"({"loaded":true,"ok":true})"), Json::parse(R"({"id":0,"loaded":true,"ok":true})"),
      Json::parse(R"({"id":0,"loaded":true,"ok":true})"), Json::parse(R"({"error":"unknown op: ","id":3,"ok":false})"),
      Json::parse(R"({"error":"unknown op: Ping","id":4,"ok":false})")};
  EXPECT_EQ(answers, expected);

  // Ops that need a window or another start refuse offscreen.
  EXPECT_EQ(shell.call(10, {{"op", "bounds"}}), Json::parse(R"({"error":"no window","id":10,"ok":false})"));
  EXPECT_EQ(shell.call(11, {{"op", "front"}}), Json::parse(R"({"error":"no window","id":11,"ok":false})"));
  EXPECT_EQ(shell.call(12, {{"op", "minimize"}}), Json::parse(R"({"id":12,"ok":false})"));
  EXPECT_EQ(shell.call(13, {{"op", "restore"}}), Json::parse(R"({"id":13,"ok":false})"));
  EXPECT_EQ(shell.call(14, {{"op", "pickfile"}}),
            Json::parse(R"({"error":"no window to own the dialog","id":14,"ok":false})"));
  EXPECT_EQ(shell.call(15, {{"op", "shot"}, {"path", "/tmp/x.png"}}),
            Json::parse(R"({"error":"not started with --shot","id":15,"ok":false})"));
  EXPECT_EQ(shell.call(16, {{"op", "open"}}), Json::parse(R"({"error":"open needs a path","id":16,"ok":false})"));
  EXPECT_EQ(shell.call(17, {{"op", "gesture"}, {"action", "zoom_in"}}),
            Json::parse(R"({"error":"unknown gesture action: zoom_in","id":17,"ok":false})"));
  EXPECT_EQ(shell.call(18, {{"op", "gesture"}, {"action", "Escape"}}),
            Json::parse(R"({"error":"unknown gesture action: Escape","id":18,"ok":false})"));

  // Move and click at fractions of the 640 x 360 view, clamped into it; trusted events.
  EXPECT_EQ(shell.call(20, {{"op", "move"}, {"x", 0.5}, {"y", 0.5}}),
            Json::parse(R"({"id":20,"ok":true,"x":320,"y":180})"));
  EXPECT_TRUE(f.server.wait_request("GET /report?move=320,180,true"));
  EXPECT_EQ(shell.call(21, {{"op", "click"}, {"x", 1.0}, {"y", -0.2}}),
            Json::parse(R"({"id":21,"ok":true,"x":639,"y":0})"));
  EXPECT_TRUE(f.server.wait_request("GET /report?click=639,0,true"));
  // A gesture key carries its code and key code, and ArrowDown scrolls the page.
  EXPECT_EQ(shell.call(22, {{"op", "gesture"}, {"action", "dial_down"}}),
            Json::parse(R"({"id":22,"ok":true,"via":"key"})"));
  EXPECT_TRUE(f.server.wait_request("GET /report?key=ArrowDown,ArrowDown,40,true"));
  EXPECT_TRUE(f.server.wait_request("GET /report?scroll"));
  // eval answers at once; its effect follows.
  EXPECT_EQ(shell.call(23, {{"op", "eval"}, {"js", "report('evaluated')"}}), Json::parse(R"({"id":23,"ok":true})"));
  EXPECT_TRUE(f.server.wait_request("GET /report?evaluated"));

  // Console lines of the page are events; the probes' markers are not.
  const auto console = shell.wait([](const Json& j) { return j.value("text", "") == "page says hi"; });
  ASSERT_TRUE(console);
  EXPECT_EQ((*console)["level"], 3);
  EXPECT_EQ((*console)["source"], f.server.url("/page"));
  for (const auto& r : shell.records()) {
    if (r.value("event", "") == "console") {
      EXPECT_EQ(r["text"].get<std::string>().rfind("__vq:", 0), std::string::npos);
    }
  }
  ASSERT_TRUE(shell.event("gpu"));
  const auto caps = shell.event("capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["pdf"], false);

  // A quit is answered first, then the shell ends with 0 and no "closed".
  EXPECT_EQ(shell.call(30, {{"op", "quit"}}), Json::parse(R"({"id":30,"ok":true})"));
  EXPECT_EQ(shell.wait_exit(), 0);
  for (const auto& r : shell.records()) EXPECT_NE(r.value("event", ""), "closed");
}

TEST(ShellProtocol, NavigationLoadStateErrorsPopupsAndPermissions) {
  Fixture f;
  f.server.page("/popup", R"(<!doctype html><html><body><script>
    window.open('/page?from=popup');</script></body></html>)");
  f.server.page("/forge", R"(<!doctype html><html><body><script>
    window.postMessage({type: 'vq-refused', kind: 'media', requested: 6}, '*');
    const seen = [typeof window.__vqGuard];
    try {
      window.__vqGuard('{"token":"0","kind":"media","origin":"https://forged.example","requested":6}');
      seen.push('called');
    } catch (e) { seen.push(e.name); }
    setTimeout(() => fetch('/report?forged=' + seen.join(',')), 100);
    </script></body></html>)");
  f.server.page("/camera", R"(<!doctype html><html><body><script>
    navigator.mediaDevices.getUserMedia({video: true}).catch((e) => fetch('/report?refused=' + e.name));
    </script></body></html>)");
  velmora::testing::TempDir dir;
  ShellProcess shell(offscreen_args(dir, f.server.url("/page")));
  ASSERT_TRUE(shell.event("ready")) << shell.err();

  // ping says whether the page loaded since the last navigate.
  std::size_t mark = shell.count();
  EXPECT_EQ(shell.call(1, {{"op", "navigate"}, {"url", f.server.url("/kiosk")}}), Json::parse(R"({"id":1,"ok":true})"));
  const auto ready = shell.event("ready", mark);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["url"], f.server.url("/kiosk"));
  EXPECT_EQ((*ready)["width"], 640);
  EXPECT_EQ((*ready)["height"], 360);
  EXPECT_EQ(shell.call(2, {{"op", "ping"}})["loaded"], true);

  // A page that cannot load: one load_error with the engine's code.
  mark = shell.count();
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  shell.call(3, {{"op", "navigate"}, {"url", refused_url}});
  const auto failed = shell.event("load_error", mark);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["code"], -102);
  EXPECT_EQ((*failed)["error"], "net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ((*failed)["url"], refused_url);

  // window.open loads its address in the page instead of a popup.
  mark = shell.count();
  shell.call(4, {{"op", "navigate"}, {"url", f.server.url("/popup")}});
  const auto popped = shell.wait(
      [&](const Json& j) { return j.value("event", "") == "ready" && j.value("url", "") == f.server.url("/page?from=popup"); },
      mark);
  EXPECT_TRUE(popped);

  // A page cannot report a refusal itself: neither the message the guard once posted nor its
  // binding (taken away before the page runs, and useless without the guard's token).
  shell.call(6, {{"op", "navigate"}, {"url", f.server.url("/forge")}});
  ASSERT_TRUE(f.server.wait_request("GET /report?forged=undefined,TypeError")) << ::testing::PrintToString(f.server.requests());

  // A page asking for the camera is refused at once and reported.
  mark = shell.count();
  shell.call(5, {{"op", "navigate"}, {"url", f.server.url("/camera")}});
  const auto permission = shell.event("permission", mark);
  ASSERT_TRUE(permission);
  EXPECT_EQ((*permission)["kind"], "media");
  EXPECT_EQ((*permission)["granted"], false);
  EXPECT_EQ((*permission)["requested"], 2);
  EXPECT_EQ((*permission)["origin"], f.server.url(""));
  EXPECT_EQ((*permission)["why"], "refused: devices are opened by the app, not the page");
  EXPECT_TRUE(f.server.wait_request("GET /report?refused=NotAllowedError"));
  // The camera's report came after anything the forging page could have caused.
  int permissions = 0;
  for (const auto& r : shell.records()) permissions += r.value("event", "") == "permission";
  EXPECT_EQ(permissions, 1);
  shell.call(9, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

// The page in a frame of another site: its dialogs are answered at once (its next line runs) and
// reported, print does nothing, its download is refused and reported and nothing is saved; its
// question before leaving lets the next page come.
TEST(ShellProtocol, APagesDialogsPrintAndDownloadsAreAnsweredAtOnce) {
  Fixture f;
  f.server.page("/show", "<!doctype html><html><body><iframe id=\"contentFrame\" src=\"" +
                             f.server.other_site("/asks") + "\"></iframe></body></html>");
  f.server.page("/asks", R"(<!doctype html><html><body><a id="file" href="/file.bin"></a><script>
const step = (s) => fetch('/report?' + s);
alert('Hello'); step('after-alert');
step('confirm=' + confirm('Sure?'));
step('prompt=' + prompt('Name?', 'visitor'));
print(); step('print-writable=' + Object.getOwnPropertyDescriptor(window, 'print').writable);
document.getElementById('file').click();
addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'Stay?'; });
addEventListener('pointerdown', () => step('clicked'));
step('done');
</script></body></html>)");
  f.server.attachment("/file.bin", "a file the page wants saved");
  velmora::testing::TempDir dir;
  fs::create_directories(dir / "home");
  ShellProcess shell(offscreen_args(dir, f.server.url("/show")), {{"HOME", (dir / "home").string()}});
  for (const char* step : {"after-alert", "confirm=false", "prompt=null", "print-writable=false", "done"}) {
    EXPECT_TRUE(f.server.wait_request(std::string("GET /report?") + step)) << step;
  }
  const std::string asks = f.server.other_site("/asks");
  const auto dialog = [&](const std::string& type) {
    return shell.wait([&](const Json& j) { return j.value("event", "") == "dialog" && j.value("type", "") == type; });
  };
  struct Case {
    const char* type;
    const char* text;
    bool accepted;
  };
  for (const Case& c : {Case{"alert", "Hello", true}, Case{"confirm", "Sure?", false}, Case{"prompt", "Name?", false}}) {
    const auto d = dialog(c.type);
    ASSERT_TRUE(d) << c.type;
    EXPECT_EQ(*d, (Json{{"event", "dialog"}, {"type", c.type}, {"text", c.text}, {"url", asks}, {"accepted", c.accepted}}));
  }
  const auto download = shell.event("download");
  ASSERT_TRUE(download);
  EXPECT_EQ(*download, (Json{{"event", "download"}, {"url", f.server.other_site("/file.bin")}, {"file", "file.bin"}}));

  // A click gives the page the right to ask before it is left; the next page comes at once.
  shell.call(1, {{"op", "click"}, {"x", 0.05}, {"y", 0.05}});
  ASSERT_TRUE(f.server.wait_request("GET /report?clicked"));
  const std::size_t mark = shell.count();
  shell.call(2, {{"op", "navigate"}, {"url", f.server.url("/page")}});
  EXPECT_TRUE(shell.wait(
      [&](const Json& j) { return j.value("event", "") == "ready" && j.value("url", "") == f.server.url("/page"); }, mark));
  const auto left = dialog("beforeunload");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["accepted"], true);
  int dialogs = 0, downloads = 0;
  for (const auto& r : shell.records()) {
    dialogs += r.value("event", "") == "dialog";
    downloads += r.value("event", "") == "download";
  }
  EXPECT_EQ(dialogs, 4);
  EXPECT_EQ(downloads, 1);
  shell.call(9, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(dir / "home" / "Downloads") && !fs::is_empty(dir / "home" / "Downloads"));
}

// The processes below `pid` whose command line holds `needle`.
std::vector<pid_t> descendants_with(pid_t pid, const std::string& needle) {
  std::map<pid_t, pid_t> parent;
  for (const pid_t id : velmora::platform::process_ids()) {
    const std::string line = velmora::try_read_file("/proc/" + std::to_string(id) + "/stat").value_or("");
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[id] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [p, pp] : parent) {
    bool below = false;
    for (pid_t up = pp; up > 1 && !below; up = parent.count(up) ? parent[up] : 0) below = up == pid;
    if (!below) continue;
    const std::string cmdline = velmora::try_read_file("/proc/" + std::to_string(p) + "/cmdline").value_or("");
    if (cmdline.find(needle) != std::string::npos) found.push_back(p);
  }
  return found;
}

// A renderer that crashes is reported as the page's failure, and the page comes back in a new
// one, frames and all; a page that sends itself to a dead address is a failed load too, and
// "ready" then names that address, not the engine's error page.
TEST(ShellProtocol, RendererCrashAndFailedSelfNavigationAreReported) {
  Fixture f;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/gone";
  f.server.page("/leave", "<!doctype html><html><body><script>setTimeout(() => { location.href = '" + dead +
                              "'; }, 50);</script></body></html>");
  f.server.page("/moving", R"(<!doctype html><html><body><div id="b">moving</div><script>
    let i = 0; (function f() { b.style.marginLeft = ((i++) & 63) + 'px'; requestAnimationFrame(f); })();
    </script></body></html>)");
  velmora::testing::TempDir dir;
  const auto args = offscreen_args(dir, f.server.url("/moving"));
  ShellProcess shell(args);
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  FrameReader reader(sender_of(args));

  std::size_t mark = shell.count();
  const auto renderers = descendants_with(shell.pid(), "--type=renderer");
  ASSERT_FALSE(renderers.empty());
  for (const pid_t r : renderers) ::kill(r, SIGKILL);
  const auto crashed = shell.event("load_error", mark);
  ASSERT_TRUE(crashed) << shell.err();
  EXPECT_EQ((*crashed)["error"], "the page's renderer crashed");
  EXPECT_EQ((*crashed)["url"], f.server.url("/moving"));
  const auto back = shell.event("ready", mark);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["url"], f.server.url("/moving"));
  EXPECT_EQ(shell.call(1, {{"op", "ping"}})["loaded"], true);
  const std::uint64_t before = reader.counter();
  std::optional<SharedFrame> fresh;
  for (auto deadline = std::chrono::steady_clock::now() + DEADLINE; !fresh && std::chrono::steady_clock::now() < deadline;) {
    fresh = reader.read(before);
  }
  EXPECT_TRUE(fresh) << "no frame after the recovery";

  mark = shell.count();
  shell.call(2, {{"op", "navigate"}, {"url", f.server.url("/leave")}});
  const auto failed = shell.wait(
      [&](const Json& j) { return j.value("event", "") == "load_error" && j.value("url", "") == dead; }, mark);
  ASSERT_TRUE(failed) << shell.err();
  EXPECT_EQ((*failed)["code"], -102);
  EXPECT_EQ((*failed)["error"], "net::ERR_CONNECTION_REFUSED");
  const auto shown = shell.wait(
      [&](const Json& j) { return j.value("event", "") == "ready" && j.value("url", "") != f.server.url("/leave"); },
      mark);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["url"], dead);
  shell.call(9, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

TEST(ShellPageHooks, CloseKeysContentFramePagesAndTheDashboard) {
  Fixture f;
  velmora::testing::TempDir dir;
  ShellProcess shell(offscreen_args(dir, f.server.url("/kiosk")));
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  // On the dashboard, Escape and Space close nothing.
  shell.call(1, {{"op", "gesture"}, {"action", "escape"}});
  shell.call(2, {{"op", "eval"}, {"js", "dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space'}))"}});
  shell.call(3, {{"op", "eval"}, {"js", "report('dashboard-done')"}});
  ASSERT_TRUE(f.server.wait_request("GET /report?dashboard-done"));
  EXPECT_FALSE(f.server.has_request("POST /api/kiosk/exit"));

  // Outside it: Space in a text field types, Space elsewhere and Escape close the content.
  std::size_t mark = shell.count();
  shell.call(4, {{"op", "navigate"}, {"url", f.server.url("/page")}});
  ASSERT_TRUE(shell.event("ready", mark));
  shell.call(5, {{"op", "eval"},
                 {"js", "field.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', bubbles: true}));"
                        "report('field-done')"}});
  ASSERT_TRUE(f.server.wait_request("GET /report?field-done"));
  EXPECT_FALSE(f.server.has_request("POST /api/kiosk/exit"));
  shell.call(6, {{"op", "eval"}, {"js", "dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space'}))"}});
  EXPECT_TRUE(f.server.wait_request("POST /api/kiosk/exit"));

  // The public page: the content frame's page-turn functions and keys handed up from the frame.
  mark = shell.count();
  shell.call(7, {{"op", "navigate"}, {"url", f.server.url("/public")}});
  ASSERT_TRUE(shell.wait([](const Json& j) { return j.value("event", "") == "capabilities" && j.value("pdf", false); },
                         mark));
  EXPECT_EQ(shell.call(8, {{"op", "gesture"}, {"action", "navigate_forward"}}),
            Json::parse(R"({"id":8,"ok":true,"via":"pdf"})"));
  EXPECT_TRUE(f.server.wait_request("GET /report?next"));
  EXPECT_EQ(shell.call(9, {{"op", "gesture"}, {"action", "navigate_back"}})["via"], "pdf");
  EXPECT_TRUE(f.server.wait_request("GET /report?prev"));
  // The slide actions always press the key; it lands in the focused content frame.
  EXPECT_EQ(shell.call(10, {{"op", "gesture"}, {"action", "next_slide"}})["via"], "key");
  EXPECT_TRUE(f.server.wait_request("GET /report?framekey=ArrowRight"));
  shell.call(11, {{"op", "eval"},
                  {"js", "contentFrame.contentWindow.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))"}});
  // The frame hands Escape to the top page, which closes the content (a second exit request).
  const auto exits = [&] {
    int n = 0;
    for (const auto& r : f.server.requests()) n += r.rfind("POST /api/kiosk/exit", 0) == 0;
    return n;
  };
  for (auto deadline = std::chrono::steady_clock::now() + DEADLINE; exits() < 2 && std::chrono::steady_clock::now() < deadline;) {
    f.server.wait_request("POST /api/kiosk/exit", 100ms);
  }
  EXPECT_EQ(exits(), 2);
  shell.call(20, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A content frame of another site runs in a renderer of its own; with the focus in it, the
// escape gesture still ends the show.
TEST(ShellPageHooks, EscapeInsideAFrameOfAnotherSite) {
  Fixture f;
  serve_cross_site_pages(f.server);
  velmora::testing::TempDir dir;
  ShellProcess shell(offscreen_args(dir, f.server.url("/cross")));
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  ASSERT_TRUE(f.server.wait_request("GET /report?inner-loaded"));
  // A click into the frame (it fills the page) puts the focus there once the frame is on screen,
  // and the browser learns of it from the frame's renderer a moment later: click and press a
  // harmless key until one lands there.
  bool focused = false;
  Json clicked, pressed;  // the last answers, for a failure's message
  for (int id = 1; !focused && id < 300; id += 2) {
    clicked = shell.call(id, {{"op", "click"}, {"x", 0.5}, {"y", 0.5}});
    pressed = shell.call(id + 1, {{"op", "gesture"}, {"action", "dial_down"}});
    focused = f.server.wait_request("GET /report?inner-key=ArrowDown", 200ms);
  }
  ASSERT_TRUE(focused) << "no key reached the frame; the server saw:\n"
                       << ::testing::PrintToString(f.server.requests()) << "\nthe last click: " << clicked.dump()
                       << "\nthe last key: " << pressed.dump() << "\nshell: " << shell.err();
  EXPECT_EQ(shell.call(300, {{"op", "gesture"}, {"action", "escape"}})["via"], "key");
  EXPECT_TRUE(f.server.wait_request("GET /report?inner-key=Escape")) << "the key did not land in the frame";
  EXPECT_TRUE(f.server.wait_request("POST /api/kiosk/exit"));
  shell.call(9, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

TEST(ShellOffscreen, FramesReachTheSharedMemoryReaderWithSizeAndRisingCounters) {
  PageServer server;
  server.page("/anim", R"html(<!doctype html><html><body style="margin:0"><div id="b"
    style="position:absolute;left:0;top:0;width:64px;height:64px;background:#ff0000"></div><div
    style="position:absolute;left:200px;top:100px;width:64px;height:64px;background:rgba(255,0,0,0.5)"></div><script>
    let i = 0; (function f() { b.style.top = ((i++) & 63) + 'px'; requestAnimationFrame(f); })();
    </script></body></html>)html");
  velmora::testing::TempDir dir;
  const auto args = offscreen_args(dir, server.url("/anim"), {"--fps=30"});
  ShellProcess shell(args);
  ASSERT_TRUE(shell.event("started")) << shell.err();
  const auto stats = shell.event("stats");
  ASSERT_TRUE(stats) << shell.err();
  EXPECT_GT((*stats)["fps"].get<int>(), 0);
  // Held at --fps (the engine paints 60 a second unheld). The report counts the frame that opens
  // its window as well as the one that closes it, and a frame may arrive late after its
  // acknowledgement on a busy machine, so a window can hold a frame or two more than 30.
  EXPECT_LE((*stats)["fps"].get<int>(), 36);
  EXPECT_EQ((*stats)["path"], "cpu");

  FrameReader reader(sender_of(args));
  auto first = reader.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 360u);
  EXPECT_EQ(first->stride, 640u * 4);
  EXPECT_EQ(first->pixel_format, PIXEL_FORMAT_BGRA);
  EXPECT_EQ(first->sender_pid, shell.pid());
  EXPECT_EQ(first->pixels.size(), 640u * 4 * 360);
  // The page's colour with its alpha, over a transparent background.
  const auto px = [&](const SharedFrame& fr, int x, int y) {
    const auto* p = fr.pixels.data() + static_cast<std::size_t>(y) * fr.stride + static_cast<std::size_t>(x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(*first, 32, 63), (std::array<int, 4>{0, 0, 255, 255}));  // the box covers row 63
  EXPECT_EQ(px(*first, 600, 300), (std::array<int, 4>{0, 0, 0, 0}));
  // Half-transparent red, premultiplied: red is as strong as the alpha, not 255.
  const auto half = px(*first, 232, 132);
  EXPECT_EQ(half[0], 0);
  EXPECT_EQ(half[1], 0);
  EXPECT_NEAR(half[3], 128, 1);
  EXPECT_NEAR(half[2], half[3], 1);
  std::optional<SharedFrame> later;
  for (auto deadline = std::chrono::steady_clock::now() + DEADLINE; !later && std::chrono::steady_clock::now() < deadline;) {
    later = reader.read(first->counter);
  }
  ASSERT_TRUE(later);
  EXPECT_GT(later->counter, first->counter);
  EXPECT_GE(later->timestamp_us, first->timestamp_us);

  ::kill(shell.pid(), SIGTERM);  // the console-control road
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_THROW(FrameReader{sender_of(args)}, std::runtime_error);  // the segment is withdrawn
}

// A shot is the view painted for it, with straight alpha as PNG keeps it, also while the page
// animates (every screencast frame carries premultiplied pixels). Of two shots asked for before
// that paint, only the second is answered.
TEST(ShellOffscreen, ShotsWriteStraightAlphaAndAnswerTheLastRequest) {
  PageServer server;
  server.page("/half", R"html(<!doctype html><html><body style="margin:0"><div
    style="position:absolute;left:100px;top:50px;width:64px;height:64px;background:rgba(255,0,0,0.5)"></div><div
    id="b" style="position:absolute;left:400px;top:0;width:20px;height:20px;background:#0000ff"></div><script>
    let i = 0; (function f() { b.style.top = ((i++) & 63) + 'px'; requestAnimationFrame(f); })();
    </script></body></html>)html");
  velmora::testing::TempDir dir;
  const auto args = offscreen_args(dir, server.url("/half"), {"--shot"});
  ShellProcess shell(args);
  ASSERT_TRUE(shell.event("ready")) << shell.err();
  ASSERT_TRUE(shell.event("stats")) << "the page paints: screencast frames come";
  EXPECT_THROW(FrameReader{sender_of(args)}, std::runtime_error);  // --shot sends nothing
  EXPECT_EQ(shell.call(1, {{"op", "shot"}}), Json::parse(R"({"error":"shot needs a path","id":1,"ok":false})"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto first = dir / ("first" + std::to_string(round) + ".png");
    const auto png = dir / ("view" + std::to_string(round) + ".png");
    const std::int64_t id = 10 + 2 * round;
    // Both lines in one write: the second comes before the first has its paint.
    shell.send_line(Json{{"id", id}, {"op", "shot"}, {"path", first.string()}}.dump() + "\n" +
                    Json{{"id", id + 1}, {"op", "shot"}, {"path", png.string()}}.dump());
    const auto r = shell.reply(id + 1);
    ASSERT_TRUE(r) << shell.err();
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["width"], 640);
    EXPECT_EQ((*r)["height"], 360);
    EXPECT_EQ((*r)["bytes"].get<std::uintmax_t>(), fs::file_size(png));
    const cv::Mat image = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_8UC4);
    const cv::Vec4b half = image.at<cv::Vec4b>(80, 130);  // B, G, R, A
    EXPECT_EQ(half[0], 0);
    EXPECT_EQ(half[1], 0);
    EXPECT_EQ(half[2], 255) << "red premultiplied by its alpha";
    EXPECT_NEAR(half[3], 128, 1);
    EXPECT_EQ(image.at<cv::Vec4b>(300, 600), cv::Vec4b(0, 0, 0, 0));
    EXPECT_FALSE(fs::exists(first));
  }
  const Json bad = shell.call(4, {{"op", "shot"}, {"path", (dir / "missing/folder/x.png").string()}});
  EXPECT_EQ(bad, Json::parse(R"({"error":"cannot open the output file","id":4,"ok":false})"));
  for (std::int64_t id : {10, 12, 14}) EXPECT_FALSE(shell.reply(id, 0ms)) << id;
  shell.call(9, {{"op", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
}

// The page's profile lives in memory: what a page stored (local storage, a cookie) is gone at the
// next run on the same cache folder.
TEST(ShellLifetime, NothingAPageStoresOutlivesTheRun) {
  PageServer server;
  const std::string page = R"(<!doctype html><html><body><script>
    const run = location.pathname.slice(1);
    fetch('/report?' + run + '-found=' + localStorage.getItem('k') + ',' + document.cookie).then(() => {
      localStorage.setItem('k', 'kept');
      document.cookie = 'c=kept; max-age=86400';
      fetch('/report?' + run + '-saved');
    });
    </script></body></html>)";
  velmora::testing::TempDir dir;
  for (const std::string run : {"first", "second"}) {
    SCOPED_TRACE(run);
    server.page("/" + run, page);
    ShellProcess shell(offscreen_args(dir, server.url("/" + run)));
    ASSERT_TRUE(server.wait_request("GET /report?" + run + "-saved")) << shell.err();
    EXPECT_TRUE(server.has_request("GET /report?" + run + "-found=null,")) << ::testing::PrintToString(server.requests());
    shell.call(1, {{"op", "quit"}});
    EXPECT_EQ(shell.wait_exit(), 0);
  }
}

TEST(ShellLifetime, ParentEndingSecondsAndEndOfInput) {
  Fixture f;
  {
    SCOPED_TRACE("the parent ends while the shell runs");
    platform::ChildProcess parent({"sleep", "600"});
    velmora::testing::TempDir dir;
    ShellProcess shell(offscreen_args(dir, f.server.url("/page"), {"--parent-pid=" + std::to_string(parent.pid())}));
    ASSERT_TRUE(shell.event("ready")) << shell.err();
    shell.close_input();  // the end of input alone does not end the shell
    EXPECT_FALSE(shell.wait_exit(1s));
    parent.signal(SIGKILL);
    parent.wait_for_exit(10s);
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_NE(shell.err().find("parent pid " + std::to_string(parent.pid()) + " exited; shutting down"),
              std::string::npos);
    for (const auto& r : shell.records()) EXPECT_NE(r.value("event", ""), "closed");
  }
  {
    SCOPED_TRACE("a parent that does not exist is not watched: a warning, and the shell runs on");
    platform::ChildProcess parent({"true"});
    const pid_t gone = parent.pid();
    parent.wait_for_exit(10s);
    velmora::testing::TempDir dir;
    ShellProcess shell(offscreen_args(dir, f.server.url("/page"), {"--parent-pid=" + std::to_string(gone)}));
    ASSERT_TRUE(shell.event("ready")) << shell.err();
    EXPECT_EQ(shell.call(1, {{"op", "ping"}})["ok"], true);
    EXPECT_TRUE(shell.wait_err("cannot open parent pid " + std::to_string(gone) + " (error " + std::to_string(ESRCH) +
                               "); not watching it"))
        << shell.err();
    shell.call(2, {{"op", "quit"}});
    EXPECT_EQ(shell.wait_exit(), 0);
  }
  {
    SCOPED_TRACE("--seconds counts from the browser's creation");
    velmora::testing::TempDir dir;
    ShellProcess shell(offscreen_args(dir, f.server.url("/page"), {"--seconds=2"}));
    ASSERT_TRUE(shell.event("started")) << shell.err();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  }
}

}  // namespace
}  // namespace velmora::shell::testing
