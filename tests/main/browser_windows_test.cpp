// The server's two browser windows on Debian's Chromium under a private Xvfb: the real server,
// the program's window controllers and window operations (a stand-in pipeline). A browser that
// is killed is a crash, not an operator's close: the server stays up and the window is back on
// its page. A window closed through the window system is the operator's close, and with
// exit_on_browser_close the program ends. The browsers hold none of the server's descriptors,
// and once the server has stopped nothing listens on its port.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "main/browser_windows.h"
#include "main/window_operations.h"
#include "server/server_fixture.h"
#include "support/browser_loop.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "support/xvfb.h"

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::server::testing {
namespace {

using namespace std::chrono_literals;

// The inode of the socket that listens on `port` (IPv4 or IPv6), or empty when none does.
std::string listening_inode(unsigned short port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        return inode;
      }
    }
  }
  return {};
}

// Everything the processes of process group `group` (a browser and its helpers) hold open.
std::set<std::string> group_descriptors(pid_t group) {
  std::set<std::string> held;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(proc.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream after(text.substr(text.rfind(')') + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!(after >> state >> parent >> pgrp) || pgrp != group) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code link_ec;
      held.insert(fs::read_symlink(fd.path(), link_ec).string());
    }
  }
  return held;
}

// Asks every mapped top-level window of process `pid` to close, as a window manager's close
// button does (WM_DELETE_WINDOW). The number of windows asked.
int close_windows_of(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  int asked = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    XWindowAttributes attributes{};
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) == Success &&
        data && items == 1 && *reinterpret_cast<long*>(data) == pid && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(delete_window);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &e);
      ++asked;
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  XFlush(display);
  XCloseDisplay(display);
  return asked;
}

Task<Json> evaluate_in(BrowserWindow* window, std::string expression) {
  const Json value = co_await window->control()->devtools().evaluate(expression);
  co_return value;
}

class BrowserWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
  }

  velmora::testing::Xvfb xvfb_;
  velmora::testing::EnvVar display_{"DISPLAY", xvfb_.display().c_str()};
  velmora::testing::EnvVar wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(BrowserWindows, AKilledBrowserComesBackAndOnlyTheOperatorsCloseEndsTheProgram) {
  InstallTree install;
  install.dir.write("ui/chrome_theme/manifest.json", R"({"manifest_version": 3, "version": "1.0", "name": "t"})");
  install.edit_settings([](Json& s) {
    s["startup_mode"] = "public";
    s["public_display_mode"] = "fullscreen";
    s["public_display_monitor"] = "";
    s["exit_on_browser_close"] = true;
  });
  RunningServer server(install, [&](ServerOptions& o) {
    o.window_factory = browser_window_factory(install.paths);
    o.window_operations = [](ServerContext& ctx) { return browser_window_operations(ctx); };
  });
  ASSERT_TRUE(server.ready());
  ServerContext& ctx = server.ctx();
  auto* dashboard = static_cast<BrowserWindow*>(ctx.dashboard_ctrl.get());
  auto* content = static_cast<BrowserWindow*>(ctx.content_ctrl.get());
  const auto browser_of = [&](BrowserWindow* w) {
    return server.on_loop([w] { return w->control() ? w->control()->process_id() : -1; });
  };
  // The page a window shows once loaded, by a browser other than `before`; empty while none.
  const auto page_of = [&](BrowserWindow* w, pid_t before) -> std::string {
    if (!w->is_running()) return {};
    const pid_t pid = browser_of(w);
    if (pid <= 0 || pid == before) return {};
    auto done = asio::co_spawn(server.loop(), evaluate_in(w, "document.readyState === 'complete' && location.pathname"),
                               asio::use_future);
    try {
      if (done.wait_for(30s) != std::future_status::ready) return {};
      const Json path = done.get();
      return path.is_string() ? path.get<std::string>() : std::string();
    } catch (const std::exception&) {
      return {};  // the window is still on its way back
    }
  };
  // The start-up task opens the dashboard, then the content window on the public page.
  std::string dashboard_page;
  ASSERT_TRUE(eventually(
      [&] {
        dashboard_page = page_of(dashboard, -1);
        return !dashboard_page.empty() && page_of(content, -1) == "/edge/public.html";
      },
      120s));

  // Neither browser holds the server's listening socket (nor anything else of the server that
  // was opened without close-on-exec).
  const std::string inode = listening_inode(server.port());
  ASSERT_FALSE(inode.empty());
  for (BrowserWindow* w : {dashboard, content}) {
    const auto held = group_descriptors(browser_of(w));
    EXPECT_FALSE(held.empty());
    EXPECT_EQ(held.count("socket:[" + inode + "]"), 0u) << "a browser holds the server's port";
  }

  // SIGKILL of either browser: the server keeps running and the window is back on its page.
  for (auto [window, page] : {std::pair{dashboard, dashboard_page}, std::pair{content, std::string("/edge/public.html")}}) {
    SCOPED_TRACE(page);
    const pid_t killed = browser_of(window);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return page_of(window, killed) == page; }, 120s));
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    RecordProperty("back_after_ms" + page, static_cast<int>(back.count()));
    EXPECT_EQ(server.exit_code(), -1) << "the server ended";
    EXPECT_EQ(http_get(server.port(), "/api/live").status, 200u);
  }

  // The dashboard closed through the window system: the operator's close, and the program ends.
  const pid_t dashboard_browser = browser_of(dashboard);
  ASSERT_GE(close_windows_of(dashboard_browser), 1);
  EXPECT_TRUE(eventually([&] { return server.exit_code() == 0; }, 60s));
  server.stop();
  EXPECT_FALSE(dashboard->is_running());
  EXPECT_FALSE(content->is_running());
  EXPECT_TRUE(listening_inode(server.port()).empty()) << "something still listens on the server's port";
}

// Without a display the program says so once, at its first window, and its windows run
// headless (a visible Chromium could not start there).
TEST(BrowserWindowFactory, WithoutADisplayTheWindowsRunHeadlessAndTheLogSaysSoOnce) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  const std::string notice = "WARNING: No display (DISPLAY and WAYLAND_DISPLAY are not set)";
  InstallTree install;
  {
    velmora::testing::EnvVar display("DISPLAY", ":0");
    velmora::testing::LogCapture logs;
    const auto make = browser_window_factory(install.paths);
    make("dashboard_profile");
    EXPECT_EQ(logs.count(notice), 0);
  }
  velmora::testing::EnvVar display("DISPLAY", nullptr);
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  velmora::testing::LogCapture logs;
  const auto make = browser_window_factory(install.paths);
  auto dashboard = make("dashboard_profile");
  auto content = make("content_profile");
  EXPECT_EQ(logs.count(notice), 1) << logs.text();

  velmora::testing::PageServer pages(std::map<std::string, std::string>{{"/page", "<!doctype html><p>shown nowhere</p>"}});
  asio::io_context io;
  WindowStart start;
  start.url = pages.url("/page");
  velmora::testing::run_to_end(io, content->start(start));
  EXPECT_TRUE(content->is_running());
  velmora::testing::run_to_end(io, content->stop());
  EXPECT_EQ(logs.count(notice), 1);
}

}  // namespace
}  // namespace velmora::server::testing
