// The screen and window functions against a real X server (Xvfb, one 1280x720 screen) and
// without any display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/monitors.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::platform {
namespace {

using velmora::testing::Xvfb;

// Sets DISPLAY (or removes it, for nullptr) for one test and puts the old value back.
class DisplayEnv {
 public:
  explicit DisplayEnv(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    value ? setenv("DISPLAY", value, 1) : unsetenv("DISPLAY");
  }
  ~DisplayEnv() { old_ ? setenv("DISPLAY", old_->c_str(), 1) : unsetenv("DISPLAY"); }

 private:
  std::optional<std::string> old_;
};

// A top-level window that says it belongs to `pid`, as a browser's windows do.
Window make_window(Display* dpy, long pid, int x, int y, int w, int h, bool map) {
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, 0, 0);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  if (map) XMapWindow(dpy, win);
  return win;
}

void expect_nothing_available() {
  EXPECT_TRUE(list_monitors().empty());
  EXPECT_FALSE(find_monitor("screen"));
  EXPECT_FALSE(window_for_pid(getpid()));
  EXPECT_FALSE(monitor_for_pid(getpid()));
  EXPECT_FALSE(raise_window_for_pid(getpid()));
  EXPECT_FALSE(minimize_window_for_pid(getpid()));
  EXPECT_FALSE(restore_window_for_pid(getpid()));
}

TEST(MonitorsX11, WithoutADisplayNothingIsAvailable) {
  DisplayEnv env(nullptr);
  expect_nothing_available();
}

TEST(MonitorsX11, RealServerReportsItsScreenAndTheProcessWindow) {
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  DisplayEnv env(server.display().c_str());

  const std::vector<MonitorEntry> screens = list_monitors();
  ASSERT_EQ(screens.size(), 1u);
  const MonitorEntry& s = screens[0];
  EXPECT_FALSE(s.device.empty());
  EXPECT_EQ(s.x, 0);
  EXPECT_EQ(s.y, 0);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_TRUE(s.primary);  // Xvfb names no primary output: the screen at the origin is it
  EXPECT_EQ(s.orientation, "landscape");
  EXPECT_EQ(find_monitor(s.device), s);
  EXPECT_EQ(choose_screen("", std::nullopt), s);
  EXPECT_THROW(choose_screen("no-such-output", std::nullopt), Error);

  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const long me = getpid();
  make_window(dpy, me, 0, 0, 40, 20, true);             // a tooltip
  const Window main = make_window(dpy, me, 100, 50, 800, 600, true);
  make_window(dpy, me, 0, 0, 1280, 720, false);         // bigger, but never shown
  make_window(dpy, me + 1, 0, 0, 1280, 720, true);      // another process's window
  XSync(dpy, False);

  EXPECT_EQ(window_for_pid(me), static_cast<std::uint64_t>(main));
  EXPECT_EQ(monitor_for_pid(me), s.device);
  EXPECT_TRUE(raise_window_for_pid(me));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  EXPECT_EQ(focus, main);
  // No window manager runs on this server, so nothing can minimise the window: the answer
  // comes from its real state, which stays normal.
  EXPECT_FALSE(minimize_window_for_pid(me));
  EXPECT_TRUE(restore_window_for_pid(me));
  // Without a window manager a placement takes effect at once: the window covers the screen.
  EXPECT_TRUE(place_window_for_pid(me, {0, 0, 1280, 720}));
  EXPECT_EQ(monitor_for_pid(me), s.device);
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, main, &attrs));
  EXPECT_EQ(std::pair(attrs.width, attrs.height), std::pair(1280, 720));
  EXPECT_FALSE(window_for_pid(me + 2));
  XCloseDisplay(dpy);
}

TEST(MonitorsX11, ADisplayNobodyServesHasNothing) {
  DisplayEnv env(":65000");  // no X server listens there
  expect_nothing_available();
}

// The X server goes away while its screens and windows are being asked for on connections
// opened before, from several threads at once: every question ends with an answer (what could
// still be read, or nothing), never with the program. (The connections open before the loss: a
// server that ends in the middle of Xlib's own handshake still ends the program, inside
// XOpenDisplay, before a handler of ours can be set.)
TEST(MonitorsX11, QuestionsWhileTheDisplayGoesAwayEndWithoutEndingTheProgram) {
  auto xvfb = std::make_unique<Xvfb>();
  ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
  DisplayEnv env(xvfb->display().c_str());
  std::atomic<bool> lost{false};
  std::atomic<int> before{0}, after{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      auto desktop = open_desktop();
      while (after < 400) {
        const bool gone = lost;
        try {
          (void)list_monitors(*desktop);
          (void)window_for_pid(*desktop, getpid());
        } catch (const std::exception&) {
          // A refusal is an answer too.
        }
        ++(gone ? after : before);
      }
    });
  }
  while (before < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  lost = true;
  xvfb.reset();
  // Every asker came to its end: none hung on its dead connection, and the program is still here.
  for (std::thread& t : askers) t.join();
  EXPECT_GE(after.load(), 400);
}

// The guard that keeps other windows below a front window takes the display's requests on a
// thread of its own. When the X server goes away under it, its end neither hangs nor ends the
// program: the connection that met the loss is closed on the thread that met it.
TEST(MonitorsX11, TheStackingGuardEndsAfterItsDisplayWentAway) {
  auto xvfb = std::make_unique<Xvfb>();
  ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
  DisplayEnv env(xvfb->display().c_str());
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  make_window(dpy, getpid(), 0, 0, 200, 200, true);
  XSync(dpy, False);
  auto guard = std::make_unique<StackBelow>(getpid());
  ASSERT_TRUE(guard->active()) << "no window manager runs here: the guard takes the requests";
  // A window of another client is mapped through the guard, below the front.
  const Window other = make_window(dpy, getpid() + 1, 0, 0, 100, 100, true);
  XSync(dpy, False);
  XWindowAttributes attrs{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!XGetWindowAttributes(dpy, other, &attrs) || attrs.map_state != IsViewable) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(attrs.map_state, IsViewable) << "the guard carries out the map request";
  // This test's own connection is left behind unclosed: it dies with its server.
  xvfb.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([guard = std::move(guard), ended]() mutable {
    guard.reset();
    ended->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the guard's end hung";
}

}  // namespace
}  // namespace velmora::platform
