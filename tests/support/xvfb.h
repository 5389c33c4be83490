#pragma once
// A private X server for tests that need a display: Xvfb on a display number it picks itself
// (-displayfd, so tests running at the same time never collide) or on one the test chose before
// (a display named to a program before its server runs), one 1280x720 screen unless told
// otherwise, stopped when the object ends. -noreset: by default the server resets whenever its
// last client leaves, and many tests open and close clients one after another.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora::testing {

struct XvfbOptions {
  std::string screen = "1280x720x24";  // width x height x depth of its one screen
  std::optional<int> display;          // the display number; none: the server picks a free one
  std::vector<std::string> extra;      // further arguments (e.g. "-auth", FILE)
};

// A display number that no X server on this machine uses now, far above the ones servers pick
// for themselves (they count up from 0), so that a test can name it before it starts the server.
inline int unused_display_number() {
  std::random_device random;
  for (;;) {
    const int n = 2000 + static_cast<int>(random() % 30000);
    const std::string id = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + id) && !std::filesystem::exists("/tmp/.X" + id + "-lock")) {
      return n;
    }
  }
}

class Xvfb {
 public:
  // `extra`: further arguments of the server (e.g. "-auth", FILE: only clients with a cookie of
  // that file get in).
  explicit Xvfb(std::vector<std::string> extra = {}) : Xvfb(with_extra(std::move(extra))) {}
  explicit Xvfb(XvfbOptions options) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args{"Xvfb"};
    if (options.display) args.push_back(":" + std::to_string(*options.display));
    const std::vector<std::string> rest{"-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen,
                                        "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts connections; 30 s is far more than
    // a loaded machine needs.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd pfd{fds[0], POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  static XvfbOptions with_extra(std::vector<std::string> extra) {
    XvfbOptions options;
    options.extra = std::move(extra);
    return options;
  }

  pid_t pid_ = -1;
  std::string display_;
};

// Sets an environment variable (or removes it, for nullptr) for one test and puts the old
// value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velmora::testing
