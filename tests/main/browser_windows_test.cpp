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
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "main/browser_windows.h"
#include "main/window_operations.h"
#include "platform/monitors.h"
#include "server/server_fixture.h"
#include "support/browser_loop.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "support/x_windows.h"

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::server::testing {
namespace {

using velmora::testing::on_screen;
using velmora::testing::OnScreen;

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

// The server's own log (it replaces every other log sink when it starts), and how many of its
// lines contain `needle`.
std::string server_log(const InstallTree& install) {
  std::ifstream in(install.root / "data" / "logs" / "edge_server.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}
int log_count(const InstallTree& install, const std::string& needle) {
  std::istringstream lines(server_log(install));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// The renderer processes of a window's browser.
Task<std::vector<pid_t>> renderers_of(BrowserWindow* window) {
  const Json info = co_await window->control()->devtools().client()->call("SystemInfo.getProcessInfo");
  std::vector<pid_t> out;
  for (const auto& p : info.value("processInfo", Json::array())) {
    if (p.value("type", "") == "renderer") out.push_back(p.value("id", -1));
  }
  co_return out;
}

// What stands in front of process `front`'s window on the screen now: a viewable top-level
// window of another process stacked above it, or (with `focus`) the input focus elsewhere.
// Empty while the front's window is in front (and while the front has no window).
std::string in_front_of(pid_t front, bool focus = true) {
  const OnScreen show = on_screen(front);
  if (show.stacked < 0) return {};
  if (focus && !show.focused) return "the focus is not on the show";
  if (show.covered_by != 0) return "a window of process " + std::to_string(show.covered_by) + " is above the show";
  return {};
}

// Samples the stacking (in_front_of without the focus) every 50 ms on a thread of its own until
// it ends; keeps the first fault.
class FrontWatch {
 public:
  explicit FrontWatch(pid_t front)
      : thread_([this, front] {
          while (!done_) {
            const std::string fault = in_front_of(front, false);
            if (!fault.empty() && first_.empty()) first_ = fault;
            ++samples_;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  // Stops the sampling; the first fault seen, empty when none.
  std::string stop() {
    done_ = true;
    thread_.join();
    return first_;
  }
  int samples() const { return samples_; }
  ~FrontWatch() {
    if (thread_.joinable()) stop();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> samples_{0};
  std::string first_;
  std::thread thread_;
};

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

// An install whose start-up opens the dashboard, then the show full screen on the automatic screen.
void public_show(InstallTree& install, bool exit_on_browser_close) {
  install.dir.write("ui/chrome_theme/manifest.json", R"({"manifest_version": 3, "version": "1.0", "name": "t"})");
  install.edit_settings([exit_on_browser_close](Json& s) {
    s["startup_mode"] = "public";
    s["public_display_mode"] = "fullscreen";
    s["public_display_monitor"] = "";
    s["exit_on_browser_close"] = exit_on_browser_close;
  });
}

// The program's own window controllers and window operations.
std::function<void(ServerOptions&)> program_windows(const InstallTree& install) {
  return [&install](ServerOptions& o) {
    o.window_factory = browser_window_factory(install.paths);
    o.window_operations = [](ServerContext& ctx) { return browser_window_operations(ctx); };
  };
}

// Every kind of kill during a show (the browser killed, its renderer killed, the browser told to
// end from outside) is a crash: the server stays up, the window is back on its page, and the show
// stays the top window with the keyboard focus, covering its screen (a recovered dashboard never
// takes its place). Only the dashboard closed through the window system is the operator's close,
// and with exit_on_browser_close the program ends with code 0.
TEST_F(BrowserWindows, AKilledBrowserComesBackBehindTheShowAndOnlyTheOperatorsCloseEndsTheProgram) {
  // The machine's temporary folder, private to this test: nothing of a killed browser stays there.
  velmora::testing::TempDir temp;
  velmora::testing::EnvVar tmpdir("TMPDIR", temp.path().c_str());
  InstallTree install;
  public_show(install, true);
  RunningServer server(install, program_windows(install));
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
  const platform::Rect screen{0, 0, 1280, 720};  // Xvfb's one screen
  std::string seen;
  const auto show_in_front = [&] {
    const auto both = on_screen(std::vector<pid_t>{browser_of(content), browser_of(dashboard)});
    const OnScreen& show = both[0];
    const OnScreen& dash = both[1];
    seen = "show stacked " + std::to_string(show.stacked) + (show.focused ? " with" : " without") +
           " the focus, dashboard stacked " + std::to_string(dash.stacked);
    return show.stacked > dash.stacked && dash.stacked >= 0 && show.focused && show.rect == screen;
  };
  // The start-up task opens the dashboard, then the content window on the public page.
  std::string dashboard_page;
  ASSERT_TRUE(eventually(
      [&] {
        dashboard_page = page_of(dashboard, -1);
        return !dashboard_page.empty() && page_of(content, -1) == "/edge/public.html";
      },
      120s));
  ASSERT_TRUE(eventually([&] { return log_count(install, "content window launched") == 1; }, 120s))
      << server_log(install);
  EXPECT_TRUE(eventually(show_in_front, 30s)) << seen;

  // Neither browser holds the server's listening socket (nor anything else of the server that
  // was opened without close-on-exec).
  const std::string inode = listening_inode(server.port());
  ASSERT_FALSE(inode.empty());
  for (BrowserWindow* w : {dashboard, content}) {
    const auto held = group_descriptors(browser_of(w));
    EXPECT_FALSE(held.empty());
    EXPECT_EQ(held.count("socket:[" + inode + "]"), 0u) << "a browser holds the server's port";
  }

  const auto kill_renderers = [&](BrowserWindow* w) {
    auto done = asio::co_spawn(server.loop(), renderers_of(w), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const auto renderers = done.get();
    ASSERT_FALSE(renderers.empty());
    for (const pid_t r : renderers) ::kill(r, SIGKILL);
  };
  struct Kill {
    const char* name;
    BrowserWindow* window;
    std::string page;
    std::function<void(BrowserWindow*)> end;
  };
  const auto signal = [&](int number) { return [&, number](BrowserWindow* w) { ::kill(browser_of(w), number); }; };
  const Kill kills[] = {
      {"the dashboard's browser killed", dashboard, dashboard_page, signal(SIGKILL)},
      {"the dashboard's renderer killed", dashboard, dashboard_page, kill_renderers},
      {"the dashboard's browser terminated", dashboard, dashboard_page, signal(SIGTERM)},
      {"the show's browser killed", content, "/edge/public.html", signal(SIGKILL)},
      {"the show's renderer killed", content, "/edge/public.html", kill_renderers},
      {"the show's browser terminated", content, "/edge/public.html", signal(SIGTERM)},
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.name);
    const pid_t before = browser_of(k.window);
    const auto begun = std::chrono::steady_clock::now();
    // From the kill to the recovery the show never leaves the front (while it has a window).
    std::optional<FrontWatch> watch;
    if (k.window == dashboard) watch.emplace(browser_of(content));
    // Back once its controller has finished opening it: a page that has loaded in a browser that
    // is still being started is not yet a recovery (a kill then hits the start, not the window).
    const std::string reopened =
        std::string("Browser window (") + (k.window == dashboard ? "dashboard" : "content") + "_profile) is open again";
    const int reopens = log_count(install, reopened);
    k.end(k.window);
    ASSERT_TRUE(eventually(
        [&] { return log_count(install, reopened) > reopens && page_of(k.window, before) == k.page; }, 120s))
        << server_log(install);
    if (watch) {
      ASSERT_TRUE(eventually([&] { return watch->samples() > 0; }, 30s));
      EXPECT_EQ(watch->stop(), "");
    }
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    RecordProperty(std::string("back_after_ms ") + k.name, static_cast<int>(back.count()));
    EXPECT_TRUE(eventually(show_in_front, 30s)) << seen;
    EXPECT_EQ(server.exit_code(), -1) << "the server ended";
    EXPECT_EQ(http_get(server.port(), "/api/live").status, 200u);
  }

  // Each running browser has its one folder there, named by its profile's lock socket; a killed
  // one's folder has gone.
  std::set<fs::path> in_use;
  std::vector<fs::path> profiles{install.root / "data" / "dashboard_profile"};
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    if (entry.path().filename().string().starts_with("velmora-kiosk-")) profiles.push_back(entry.path());
  }
  for (const fs::path& profile : profiles) {
    std::error_code ec;
    const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
    if (!ec) in_use.insert(socket.parent_path());
  }
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    if (!entry.path().filename().string().starts_with("org.chromium.Chromium.")) continue;
    EXPECT_EQ(in_use.count(entry.path()), 1u) << "left behind: " << entry.path();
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

// Everything a show in front needs: the show's window on top of the dashboard's with the focus.
bool show_in_front_of(RunningServer& server, std::string& seen) {
  ServerContext& ctx = server.ctx();
  auto* dashboard = static_cast<BrowserWindow*>(ctx.dashboard_ctrl.get());
  auto* content = static_cast<BrowserWindow*>(ctx.content_ctrl.get());
  const pid_t show_pid = server.on_loop([content] { return content->process_id(); });
  const pid_t dash_pid = server.on_loop([dashboard] { return dashboard->process_id(); });
  const auto both = on_screen(std::vector<pid_t>{show_pid, dash_pid});
  const OnScreen& show = both[0];
  const OnScreen& dash = both[1];
  seen = "show stacked " + std::to_string(show.stacked) + (show.focused ? " with" : " without") +
         " the focus, dashboard stacked " + std::to_string(dash.stacked);
  return show.stacked > dash.stacked && dash.stacked >= 0 && show.focused;
}

// Samples the stacking of the two windows every 50 ms on a thread of its own while the display
// comes back: a fault is the dashboard's window on the screen above the show's, on the screen
// while the show's is not, or holding the focus in two samples in a row. A browser focuses its
// new window as it shows it, which nothing can refuse: the stacking guard gives the focus back
// to the show at once, so one sample can still catch it between the two (as the kill table's
// watch can, which looks at the stacking only). Keeps the first fault and the states seen, in
// order, each with the time it was first seen.
class OutageWatch {
 public:
  explicit OutageWatch(RunningServer& server) : thread_([this, &server] {
    ServerContext& ctx = server.ctx();
    auto* dashboard = static_cast<BrowserWindow*>(ctx.dashboard_ctrl.get());
    auto* content = static_cast<BrowserWindow*>(ctx.content_ctrl.get());
    const auto begun = std::chrono::steady_clock::now();
    std::string last;
    bool was_focused = false;
    while (!done_) {
      const pid_t show_pid = server.on_loop([content] { return content->process_id(); });
      const pid_t dash_pid = server.on_loop([dashboard] { return dashboard->process_id(); });
      const auto both = on_screen(std::vector<pid_t>{show_pid, dash_pid});
      const OnScreen& show = both[0];
      const OnScreen& dash = both[1];
      const auto name = [](const OnScreen& w) {
        return w.stacked < 0 ? std::string("-") : std::to_string(w.stacked) + (w.focused ? "*" : "");
      };
      const std::string state = "show " + name(show) + " dashboard " + name(dash);
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
      {
        std::lock_guard lock(mu_);
        if (state != last) states_ += (states_.empty() ? "" : ", ") + std::to_string(ms) + " ms: " + state;
        last = state;
        const bool above = dash.stacked >= 0 && (show.stacked < 0 || dash.stacked > show.stacked);
        if ((above || (dash.focused && was_focused)) && first_.empty()) first_ = std::to_string(ms) + " ms: " + state;
        was_focused = dash.focused;
      }
      ++samples_;
      std::this_thread::sleep_for(50ms);
    }
  }) {}
  // Stops the sampling; the first fault seen, empty when none.
  std::string stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return first_;
  }
  std::string states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  int samples() const { return samples_; }
  ~OutageWatch() { stop(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> samples_{0};
  std::mutex mu_;
  std::string first_, states_;
  std::thread thread_;
};

// The X display goes away in the middle of a show (its server restarts), twice, each time for
// longer than five relaunches would take: the windows wait for it without counting failures,
// and each time it is back the show is in front of the dashboard from its first frame: sampled
// every 50 ms through the reopen, the dashboard is never on the screen above the show or without
// it, and never keeps the focus.
TEST(BrowserWindowsDisplay, TheShowComesBackInFrontEachTimeTheDisplayDoes) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  velmora::testing::XvfbOptions fixed;
  fixed.display = velmora::testing::unused_display_number();
  const std::string name = ":" + std::to_string(*fixed.display);
  velmora::testing::EnvVar display("DISPLAY", name.c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  auto xvfb = std::make_unique<velmora::testing::Xvfb>(fixed);
  ASSERT_EQ(xvfb->display(), name) << "Xvfb did not start";
  InstallTree install;
  public_show(install, false);
  RunningServer server(install, program_windows(install));
  ASSERT_TRUE(server.ready());
  std::string seen;
  ASSERT_TRUE(eventually([&] { return log_count(install, "content window launched") == 1; }, 120s))
      << server_log(install);
  ASSERT_TRUE(eventually([&] { return show_in_front_of(server, seen); }, 120s)) << seen << server_log(install);
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    xvfb.reset();
    // The display stays away as long as five relaunches of a crashed window would take.
    std::this_thread::sleep_for(15s);
    const int dashboard_back = log_count(install, "Browser window (dashboard_profile) is open again");
    xvfb = std::make_unique<velmora::testing::Xvfb>(fixed);
    ASSERT_EQ(xvfb->display(), name) << "Xvfb did not start again";
    const auto back = std::chrono::steady_clock::now();
    OutageWatch watch(server);
    EXPECT_TRUE(eventually(
        [&] {
          return log_count(install, "Browser window (dashboard_profile) is open again") > dashboard_back &&
                 show_in_front_of(server, seen);
        },
        120s))
        << seen << server_log(install);
    // A moment more: the dashboard's browser raises its new window some time after it showed.
    const int now = watch.samples();
    EXPECT_TRUE(eventually([&] { return watch.samples() >= now + 20; }, 30s));
    const std::string fault = watch.stop();
    RecordProperty("stacking " + std::to_string(outage), watch.states());
    EXPECT_EQ(fault, "") << watch.states();
    RecordProperty("show_in_front_after_ms " + std::to_string(outage),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - back)
                                        .count()));
  }
  EXPECT_EQ(log_count(install, "stays closed"), 0) << server_log(install);
  // One line per window and outage, not one per look at the display.
  EXPECT_EQ(log_count(install, "Waiting for the display " + name), 4) << server_log(install);
  server.stop();
}

// The show given up after too many crashes in a row leaves the screen to the operator's
// window: the dashboard is in front with the focus.
TEST_F(BrowserWindows, AShowGivenUpLeavesTheDashboardInFrontWithTheFocus) {
  InstallTree install;
  public_show(install, false);
  shellctl::BrowserControlOptions options;
  options.recovery.max_failures = 2;
  RunningServer server(install, [&install, options](ServerOptions& o) {
    o.window_factory = browser_window_factory(install.paths, options);
    o.window_operations = [](ServerContext& ctx) { return browser_window_operations(ctx); };
  });
  ASSERT_TRUE(server.ready());
  auto* dashboard = static_cast<BrowserWindow*>(server.ctx().dashboard_ctrl.get());
  auto* content = static_cast<BrowserWindow*>(server.ctx().content_ctrl.get());
  const auto pid_of = [&](BrowserWindow* w) { return server.on_loop([w] { return w->process_id(); }); };
  std::string seen;
  ASSERT_TRUE(eventually([&] { return log_count(install, "content window launched") == 1; }, 120s))
      << server_log(install);
  ASSERT_TRUE(eventually([&] { return show_in_front_of(server, seen); }, 120s)) << seen;
  const pid_t first = pid_of(content);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return log_count(install, "(content_profile) is open again") == 1; }, 120s))
      << server_log(install);
  ::kill(pid_of(content), SIGKILL);
  ASSERT_TRUE(eventually([&] { return log_count(install, "(content_profile) stays closed") == 1; }, 120s))
      << server_log(install);
  EXPECT_TRUE(eventually(
      [&] {
        const OnScreen dash = on_screen(pid_of(dashboard));
        return dash.focused && in_front_of(pid_of(dashboard)).empty();
      },
      60s))
      << server_log(install);
  server.stop();
}

// The X display comes up after the service (a display manager that starts later): the start-up
// task says once which display it waits for, and when the display accepts connections the
// dashboard opens on it, and the show too in startup_mode "public".
TEST(BrowserWindowsDisplay, TheWindowsOpenWhenTheDisplayComesUpLate) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  const int number = velmora::testing::unused_display_number();
  const std::string name = ":" + std::to_string(number);
  velmora::testing::EnvVar display("DISPLAY", name.c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  InstallTree install;
  public_show(install, false);
  RunningServer server(install, program_windows(install));
  ASSERT_TRUE(server.ready());
  const std::string waiting = "WARNING: Waiting for the display " + name +
                              " (DISPLAY): it does not accept connections yet; the windows open when it does";
  EXPECT_TRUE(eventually([&] { return log_count(install, waiting) > 0; }, 60s)) << server_log(install);
  velmora::testing::XvfbOptions late;
  late.display = number;
  velmora::testing::Xvfb xvfb(late);
  ASSERT_EQ(xvfb.display(), name) << "Xvfb did not start";

  ServerContext& ctx = server.ctx();
  auto* content = static_cast<BrowserWindow*>(ctx.content_ctrl.get());
  const auto shown = [&](WindowControl* w) {
    auto done = asio::co_spawn(server.loop(), w->window_monitor(), asio::use_future);
    return done.wait_for(30s) == std::future_status::ready && done.get() == std::optional<std::string>("screen");
  };
  EXPECT_TRUE(eventually([&] { return shown(ctx.dashboard_ctrl.get()) && shown(content); }, 120s))
      << server_log(install);
  const auto shows = [&] {
    auto path = asio::co_spawn(server.loop(), evaluate_in(content, "location.pathname"), asio::use_future);
    try {
      return path.wait_for(30s) == std::future_status::ready && path.get() == Json("/edge/public.html");
    } catch (const std::exception&) {
      return false;  // a load cut the evaluation off
    }
  };
  EXPECT_TRUE(eventually(shows, 60s));
  EXPECT_EQ(log_count(install, "Waiting for the display"), 1) << server_log(install);
  EXPECT_EQ(log_count(install, "Auto-launch browser failed"), 0) << server_log(install);
  server.stop();
}

// A missing chromium is said twice, once by each that meets it: the window controller, with its
// remedy, and the start-up task as the windows' failure.
TEST(BrowserWindowsDisplay, AMissingChromiumIsSaidOnceByTheWindowAndOnceByTheStartUp) {
  velmora::testing::TempDir empty;
  velmora::testing::EnvVar path("PATH", empty.path().c_str());
  velmora::testing::EnvVar display("DISPLAY", nullptr);
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  InstallTree install;
  public_show(install, false);
  install.edit_settings([](Json& s) { s["startup_mode"] = "kiosk"; });
  RunningServer server(install, program_windows(install));
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(eventually([&] { return log_count(install, "Auto-launch browser failed") > 0; }, 60s))
      << server_log(install);
  server.stop();
  EXPECT_EQ(log_count(install, "not found: chromium"), 2) << server_log(install);
  EXPECT_EQ(log_count(install, "ERROR: Browser start failed: not found: chromium (install the chromium package)"), 1)
      << server_log(install);
  EXPECT_EQ(log_count(install, "ERROR: Auto-launch browser failed: not found: chromium (install the chromium package)"), 1)
      << server_log(install);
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
  // The loop outlives the windows: a window's controller is made on it and holds its timers.
  asio::io_context io;
  const auto make = browser_window_factory(install.paths);
  auto dashboard = make("dashboard_profile");
  auto content = make("content_profile");
  EXPECT_EQ(logs.count(notice), 1) << logs.text();

  velmora::testing::PageServer pages(std::map<std::string, std::string>{{"/page", "<!doctype html><p>shown nowhere</p>"}});
  WindowStart start;
  start.url = pages.url("/page");
  velmora::testing::run_to_end(io, content->start(start));
  EXPECT_TRUE(content->is_running());
  velmora::testing::run_to_end(io, content->stop());
  EXPECT_EQ(logs.count(notice), 1);
}

// Of the program's two windows only the show's keeps its page from printing (and from its own
// dialogs and downloads); the dashboard's page keeps the browser's own print.
TEST(BrowserWindowFactory, OnlyTheShowsWindowGuardsItsPage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  InstallTree install;
  asio::io_context io;
  shellctl::BrowserControlOptions options;
  options.headless = true;
  const auto make = browser_window_factory(install.paths, options);
  velmora::testing::PageServer pages(std::map<std::string, std::string>{{"/page", "<!doctype html><p>a page</p>"}});
  for (const auto& [profile, guarded] : {std::pair{"content_profile", true}, std::pair{"dashboard_profile", false}}) {
    SCOPED_TRACE(profile);
    auto window = make(profile);
    auto* browser = static_cast<BrowserWindow*>(window.get());
    WindowStart start;
    start.url = pages.url("/page");
    velmora::testing::run_to_end(io, window->start(start));
    const Json writable =
        velmora::testing::run_to_end(io, evaluate_in(browser, "Object.getOwnPropertyDescriptor(window, 'print').writable"));
    EXPECT_EQ(writable, Json(!guarded));
    velmora::testing::run_to_end(io, window->stop());
  }
}

}  // namespace
}  // namespace velmora::server::testing
