// The file dialog as the operator gets it: Debian's zenity on a real X server (Xvfb), attached to
// the dashboard's window (its WM_TRANSIENT_FOR names that window), and closing it is a cancel.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "customer/file_dialog.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::customer {
namespace {

using namespace std::chrono_literals;

// The top-level window whose WM_TRANSIENT_FOR is `owner`, or 0.
Window dialog_of(Display* dpy, Window owner) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    Window for_window = 0;
    if (XGetTransientForHint(dpy, children[i], &for_window) && for_window == owner) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

TEST(FileDialogUnderX, ZenityShowsTheDialogAsTheDashboardWindowsOwnAndClosingItCancels) {
  const std::string zenity = platform::find_program("zenity");
  if (zenity.empty()) GTEST_SKIP() << "zenity is not installed (apt-get install zenity)";
  velmora::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  velmora::testing::EnvVar display("DISPLAY", xvfb.display().c_str());
  velmora::testing::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  // The dashboard's window.
  const Window dashboard = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0);
  XMapWindow(dpy, dashboard);
  XSync(dpy, False);

  velmora::testing::TempDir folder;
  DialogOwner owner;
  owner.is_running = [] { return true; };
  owner.window = [dashboard]() -> Task<std::optional<std::uint64_t>> { co_return static_cast<std::uint64_t>(dashboard); };
  boost::asio::thread_pool pool(1);
  FileDialogs dialogs(owner, std::filesystem::path(zenity), pool, std::chrono::minutes(2));

  // The dialog's texts live as long as the dialog: ask() keeps references to them.
  const std::string title = "Choose content", label = "Content pages (.html)", spec = "*.html";
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, dialogs.ask(folder.path(), title, label, spec), boost::asio::use_future);
  // The dialog appears as the dashboard's transient window; the operator closes it.
  Window dialog = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!dialog && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(50ms);
    dialog = dialog_of(dpy, dashboard);
  }
  ASSERT_NE(dialog, 0u) << "no window of zenity names the dashboard's window as its owner";
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = dialog;
  close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, dialog, False, NoEventMask, &close);
  XSync(dpy, False);
  while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(50ms);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "zenity did not end after its dialog was closed";
  const DialogResult r = done.get();
  EXPECT_FALSE(r.refusal) << r.refusal->text;
  EXPECT_FALSE(r.path);  // a closed dialog is a cancel
  XDestroyWindow(dpy, dashboard);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace velmora::customer
