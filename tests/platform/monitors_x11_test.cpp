// The screen and window functions against a real X server (Xvfb, one 1280x720 screen) and
// without any display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/monitors.h"
#include "support/eventually.h"
#include "support/window_manager.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::platform {
namespace {

using velmora::testing::eventually;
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

// A window of process `pid` that takes the window manager's close request (WM_DELETE_WINDOW),
// mapped on top.
Window map_closable_window(Display* dpy, long pid, int x, int y, int w, int h) {
  const Window window = make_window(dpy, pid, x, y, w, h, false);
  Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, window, &delete_window, 1);
  XSelectInput(dpy, window, StructureNotifyMask);
  XMapRaised(dpy, window);
  XSync(dpy, False);
  return window;
}

// Whether `window` (made by map_closable_window) is asked to close, as a window manager asks.
bool asked_to_close(Display* dpy, Window window) {
  const Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  bool asked = false;
  return eventually([&] {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      asked = asked || (e.type == ClientMessage && e.xclient.window == window &&
                        static_cast<Atom>(e.xclient.data.l[0]) == delete_window);
    }
    return asked;
  });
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

// The show's keeper: a window of the show's own process that maps over the show (a dialog of
// its browser) goes below it and is asked to close, and the focus that leaves the show for that
// window, for the root or for none comes back; another process's window keeps the focus.
TEST(MonitorsX11, TheShowsKeeperPutsItsProcesssOtherWindowsAwayAndTakesTheFocusBack) {
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  DisplayEnv env(server.display().c_str());
  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const long me = getpid();
  const Window show = make_window(dpy, me, 0, 0, 1280, 720, true);
  XSetInputFocus(dpy, show, RevertToParent, CurrentTime);
  XSync(dpy, False);
  KeepInFront keeper(me);
  ASSERT_TRUE(keeper.active());

  const auto stacking = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count);
    std::vector<Window> order(children, children + count);
    if (children) XFree(children);
    return order;
  };
  const auto below_show = [&](Window w) {
    const auto order = stacking();
    const auto at_w = std::find(order.begin(), order.end(), w), at_show = std::find(order.begin(), order.end(), show);
    return at_w != order.end() && at_show != order.end() && at_w < at_show;
  };
  const auto focus = [&] {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(dpy, &f, &revert);
    return f;
  };

  // A dialog of the show's process, offering the close a window manager sends, with the focus.
  const Window dialog = map_closable_window(dpy, me, 0, 0, 600, 400);
  XSetInputFocus(dpy, dialog, RevertToParent, CurrentTime);
  XSync(dpy, False);
  EXPECT_TRUE(eventually([&] { return below_show(dialog); }));
  EXPECT_TRUE(asked_to_close(dpy, dialog));
  EXPECT_TRUE(eventually([&] { return focus() == show; })) << "focus on " << focus();
  // Raised again by its process: back below.
  XRaiseWindow(dpy, dialog);
  XSync(dpy, False);
  EXPECT_TRUE(eventually([&] { return below_show(dialog); }));

  // The focus on the root, or on none, comes back to the show.
  for (const Window to : {DefaultRootWindow(dpy), static_cast<Window>(None), static_cast<Window>(PointerRoot)}) {
    XSetInputFocus(dpy, to, RevertToNone, CurrentTime);
    XSync(dpy, False);
    EXPECT_TRUE(eventually([&] { return focus() == show; })) << "focus left to " << to;
  }

  // Another process's window (the operator's) keeps what it takes.
  const Window other = make_window(dpy, me + 1, 100, 100, 400, 300, true);
  XSync(dpy, False);
  XSetInputFocus(dpy, other, RevertToParent, CurrentTime);
  XSync(dpy, False);
  XSync(dpy, False);
  EXPECT_EQ(focus(), other);
  EXPECT_FALSE(below_show(other));
  XCloseDisplay(dpy);
}

// The same keeper where a window manager (openbox) frames the windows: the frames name no
// process, their clients do. A dialog of the show's process that the manager maps in front of
// the show, with the focus, is asked to close and taken out of the show's way (minimised: the
// manager owns the stacking of its frames), and the focus comes back to the show.
TEST(MonitorsX11, TheShowsKeeperFindsItsProcesssWindowsUnderAWindowManager) {
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  DisplayEnv env(server.display().c_str());
  velmora::testing::WindowManager manager(server.display());
  ASSERT_TRUE(manager.ready()) << manager.why();
  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const long me = getpid();
  const auto frame_of = [&](Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return Window{0};
    if (children) XFree(children);
    return parent;
  };
  const auto viewable = [&](Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  };
  const auto focus = [&] {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(dpy, &f, &revert);
    return f;
  };
  const Window show = make_window(dpy, me, 0, 0, 1280, 720, true);
  XSync(dpy, False);
  ASSERT_TRUE(eventually([&] { return frame_of(show) != DefaultRootWindow(dpy) && viewable(show); }))
      << "the window manager did not frame the show";
  XSetInputFocus(dpy, show, RevertToParent, CurrentTime);
  XSync(dpy, False);
  KeepInFront keeper(me);
  ASSERT_TRUE(keeper.active());

  const Window dialog = map_closable_window(dpy, me, 100, 100, 600, 400);
  EXPECT_TRUE(asked_to_close(dpy, dialog));
  EXPECT_TRUE(eventually([&] { return !viewable(dialog); })) << "the dialog still stands over the show";
  EXPECT_TRUE(eventually([&] { return focus() == show; })) << "focus on " << focus();
  XCloseDisplay(dpy);
}

TEST(MonitorsX11, ADisplayNobodyServesHasNothing) {
  DisplayEnv env(":65000");  // no X server listens there
  expect_nothing_available();
}

// The X server goes away while its screens and windows are being asked for, from several
// threads at once, on connections opened before or still opening: every question ends with an
// answer (what could still be read, or nothing), never with the program.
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

// An X server that lets every client in and hangs up at the client's first request: a server
// that ends just after a client's handshake, while Xlib is still opening the connection (it
// asks the server a few things before it hands the connection out).
class HangUpAfterHandshake {
 public:
  HangUpAfterHandshake() : number_(velmora::testing::unused_display_number()) {
    std::filesystem::create_directories("/tmp/.X11-unix");
    path_ = "/tmp/.X11-unix/X" + std::to_string(number_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening_ < 0 || ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HangUpAfterHandshake() {
    if (thread_.joinable()) {
      const char stop = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_[1], &stop, 1);
      thread_.join();
      std::filesystem::remove(path_);
    }
    for (const int fd : {listening_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HangUpAfterHandshake(const HangUpAfterHandshake&) = delete;
  HangUpAfterHandshake& operator=(const HangUpAfterHandshake&) = delete;

  bool serving() const { return thread_.joinable(); }
  std::string display() const { return ":" + std::to_string(number_); }
  int handshakes() const { return handshakes_; }

 private:
  // Waits for `fd` to be readable; false when the server is told to stop.
  bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return !fds[1].revents;
  }
  bool read_all(int fd, unsigned char* data, std::size_t size) const {
    for (std::size_t done = 0; done < size;) {
      if (!readable(fd)) return false;
      const ssize_t n = ::read(fd, data + done, size - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve() {
    while (readable(listening_)) {
      const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The client's greeting: byte order ('l', little-endian, as this machine's client sends),
      // version, and the lengths of an authorisation it sends along.
      unsigned char greeting[12];
      if (read_all(client, greeting, sizeof greeting)) {
        const auto padded = [](unsigned n) { return (n + 3) & ~3u; };
        std::vector<unsigned char> auth(padded(greeting[6] | greeting[7] << 8) + padded(greeting[8] | greeting[9] << 8));
        if (greeting[0] == 'l' && read_all(client, auth.data(), auth.size())) {
          const std::vector<unsigned char> setup = accepted_setup();
          if (::write(client, setup.data(), setup.size()) == static_cast<ssize_t>(setup.size())) {
            ++handshakes_;
            unsigned char request[64];
            // The client's first request is taken and dropped; the connection ends either way.
            [[maybe_unused]] const ssize_t dropped = readable(client) ? ::read(client, request, sizeof request) : 0;
          }
        }
      }
      ::close(client);
    }
  }

  // The server's answer to a greeting it accepts: one 1280x720 screen of depth 24 with one
  // TrueColor visual, in little-endian order.
  static std::vector<unsigned char> accepted_setup() {
    std::vector<unsigned char> out;
    const auto put = [&out](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    put(1, 1), put(0, 1), put(11, 2), put(0, 2), put(29, 2);  // success, version 11.0, 29 words follow
    put(1, 4), put(0x00200000, 4), put(0x001fffff, 4), put(0, 4);  // release, resource ids, motion buffer
    put(4, 2), put(0xffff, 2), put(1, 1), put(1, 1);                // vendor length, request size, 1 screen, 1 format
    put(0, 1), put(0, 1), put(32, 1), put(32, 1), put(8, 1), put(255, 1), put(0, 4);  // bitmaps, keycodes
    for (const char c : std::string("fake")) put(static_cast<unsigned char>(c), 1);
    put(24, 1), put(32, 1), put(32, 1), put(0, 5);                   // the pixmap format
    put(0x100, 4), put(0x20, 4), put(0xffffff, 4), put(0, 4), put(0, 4);  // root, colormap, pixels, events
    put(1280, 2), put(720, 2), put(338, 2), put(190, 2), put(1, 2), put(1, 2);
    put(0x21, 4), put(0, 1), put(0, 1), put(24, 1), put(1, 1);      // root visual, depth 24, 1 depth
    put(24, 1), put(0, 1), put(1, 2), put(0, 4);                     // the depth: 1 visual
    put(0x21, 4), put(4, 1), put(8, 1), put(256, 2), put(0xff0000, 4), put(0xff00, 4), put(0xff, 4), put(0, 4);
    return out;
  }

  int number_;
  std::string path_;
  int listening_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// A display that goes away while a connection to it is still being opened ends that opening,
// not the program: whatever was to open it finds no display there.
TEST(MonitorsX11, ADisplayThatGoesAwayWhileItsConnectionOpensEndsNothing) {
  HangUpAfterHandshake server;
  ASSERT_TRUE(server.serving());
  DisplayEnv env(server.display().c_str());
  const auto desktop = open_desktop();
  EXPECT_TRUE(desktop->screens().empty());
  EXPECT_TRUE(desktop->windows().empty());
  EXPECT_FALSE(display_accepts());
  EXPECT_FALSE(StackBelow(getpid()).active());
  expect_nothing_available();
  EXPECT_GE(server.handshakes(), 4) << "the connections met the loss after their handshake";
  // A write into a connection whose server has gone raises SIGPIPE, which would end a program
  // that had not set it aside: the X11 layer does so itself.
  struct sigaction pipe_action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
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
