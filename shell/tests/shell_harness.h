#pragma once
// Test helpers for the real velmora-shell: a loopback page server that records every request,
// the shell as a child process whose output lines are read on a thread and waited for with
// generous deadlines, and an Xvfb display of its own for the windowed modes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace velmora::shell::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;
inline constexpr auto DEADLINE = 60s;  // generous: Chromium starts slowly on a loaded machine

using velmora::testing::PageServer;

// velmora-shell as a child: commands go to its standard input; its output lines (JSON records
// and anything else) are collected by a reader thread; its error output goes to a file.
class ShellProcess {
 public:
  ShellProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), VELMORA_SHELL);
    platform::ChildOptions o;
    o.stdin_pipe = true;
    o.stderr_path = dir_ / "stderr.txt";
    o.env = std::move(env);
    proc_ = std::make_unique<platform::ChildProcess>(args, o);
    out_fd_ = proc_->release_stdout_fd();
    reader_ = std::thread([this] { read(); });
  }
  ~ShellProcess() {
    if (!proc_->reaped()) {
      proc_->signal(SIGKILL);
      proc_->wait_for_exit(10s);
    }
    reader_.join();
    ::close(out_fd_);
  }

  void send_line(const std::string& line) { proc_->write_stdin(line + "\n"); }
  void send(const Json& command) { send_line(command.dump()); }
  void close_input() { proc_->close_stdin(); }
  pid_t pid() const { return proc_->pid(); }

  // The first record from index `from` on that satisfies `match`, waiting for it.
  std::optional<Json> wait(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                           std::chrono::milliseconds limit = DEADLINE) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < records_.size(); ++i) {
        if (match(records_[i])) {
          found = records_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::optional<Json> event(const std::string& name, std::size_t from = 0, std::chrono::milliseconds limit = DEADLINE) {
    return wait([&](const Json& j) { return j.value("event", "") == name; }, from, limit);
  }
  std::optional<Json> reply(std::int64_t id, std::chrono::milliseconds limit = DEADLINE) {
    return wait([&](const Json& j) { return !j.contains("event") && j.value("id", -1) == id; }, 0, limit);
  }
  // Sends one command with `id` and waits for its reply.
  Json call(std::int64_t id, Json command) {
    command["id"] = id;
    send(command);
    auto r = reply(id);
    if (!r) throw std::runtime_error("no reply to " + command.dump() + "; stderr: " + err());
    return *r;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  std::vector<Json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> plain_lines() {
    std::lock_guard lock(mutex_);
    return plain_;
  }
  // Waits for the shell to end: its exit code, none when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = DEADLINE) { return proc_->wait_for_exit(limit); }
  std::string err() const { return velmora::testing::TempDir::read(dir_ / "stderr.txt"); }
  // Waits until the error output holds `text`.
  bool wait_err(const std::string& text, std::chrono::seconds limit = DEADLINE) const {
    return velmora::testing::eventually([&] { return err().find(text) != std::string::npos; }, limit);
  }
  const velmora::testing::TempDir& dir() const { return dir_; }

 private:
  void read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buffer.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Json j = Json::parse(line, nullptr, false);
        std::lock_guard lock(mutex_);
        if (j.is_object()) records_.push_back(std::move(j));
        else plain_.push_back(std::move(line));
      }
      buffer.erase(0, start);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  velmora::testing::TempDir dir_;
  std::unique_ptr<platform::ChildProcess> proc_;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> records_;
  std::vector<std::string> plain_;
  bool ended_ = false;
};

// The windowed modes run under the tests' shared private X server.
using velmora::testing::Xvfb;
using velmora::testing::XvfbOptions;

}  // namespace velmora::shell::testing
