#pragma once
// A real window manager (Debian's openbox) on a test's private X display, for the tests that
// check what the program does where a window manager frames, stacks and focuses the windows;
// ready once it frames a window, ended with the object.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/x_windows.h"

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::testing {

class WindowManager {
 public:
  explicit WindowManager(const std::string& display) {
    std::string folder = (std::filesystem::temp_directory_path() / "velmora-wm-XXXXXX").string();
    if (mkdtemp(folder.data())) folder_ = folder;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      // Folders of its own: nothing of the user's configuration, and nothing it writes lands in
      // the user's home.
      for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        setenv(variable, folder.c_str(), 1);
      }
      // Its own words go to a file of its folder, for `why()` when it does not start.
      const int out = open((folder + "/openbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(out >= 0 ? out : null, 2);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
      why_ = "the display " + display + " did not open";
      return;
    }
    // It takes the display early in its start, and a window mapped before it is done starting
    // may stay unmanaged (never shown): it is ready once it frames a window of ours, mapped again
    // each second until it does.
    const Window root_window = DefaultRootWindow(d);
    const Window probe = XCreateSimpleWindow(d, root_window, 0, 0, 10, 10, 0, 0, 0);
    const auto framed = [&] {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, probe, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      return parent != root_window;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto mapped_at = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (framed()) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "openbox ended (" +
               (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status))) +
               ") before it framed a window";
        break;
      }
      if (std::chrono::steady_clock::now() - mapped_at >= std::chrono::seconds(1)) {
        XUnmapWindow(d, probe);
        XMapWindow(d, probe);
        XSync(d, False);
        mapped_at = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The probe's connection stays open for the manager's life: the server hands a closed
    // connection's window names to the next one to connect, and a window of the test named as
    // the probe was would be taken for it by a manager that has not yet seen the probe go (it
    // frames the new window at the probe's 10 by 10 pixels). Its end is awaited all the same.
    XDestroyWindow(d, probe);
    XSync(d, False);
    if (ready_) {
      const auto listed = [&] {
        const auto clients = x_property(d, root_window, "_NET_CLIENT_LIST", XA_WINDOW);
        return std::find(clients.begin(), clients.end(), static_cast<long>(probe)) != clients.end();
      };
      ready_ = eventually([&] { return !listed(); });
      if (!ready_) why_ = "openbox kept the destroyed probe window on its client list for 20 s";
    } else if (why_.empty()) {
      why_ = "openbox framed no window in 60 s";
    }
    display_ = d;
  }
  ~WindowManager() {
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // It runs and manages the display.
  bool ready() const { return ready_; }
  // Why it is not ready, with what openbox wrote.
  std::string why() const {
    if (ready_) return {};
    std::string said;
    if (std::FILE* f = std::fopen((folder_ + "/openbox.log").c_str(), "r")) {
      char buf[4096];
      said.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    return why_ + (said.empty() ? std::string() : "; it wrote: " + said);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string why_;
  Display* display_ = nullptr;  // the probe's connection
  std::string folder_;
};

}  // namespace velmora::testing
