#include "shellctl/spout_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/errors.h"
#include "core/text.h"
#include "platform/child_process.h"

namespace velmora::shellctl {

// One started shell. Its process object is used by the caller's thread and by its reader, each
// time under the run's own lock, never for longer than a non-blocking look.
struct SpoutOutput::Run {
  std::mutex m;
  std::unique_ptr<platform::ChildProcess> proc;
  int out_fd = -1;
  // Written by stop(): the reader's read and its wait for the exit code end at once, so that
  // joining the reader never adds to stop()'s time.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stopping{false};
  ~Run() {
    for (int fd : {out_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool alive() {
    std::lock_guard lock(m);
    return !proc->reaped() && !proc->wait_for_exit(std::chrono::milliseconds(0));
  }
  std::optional<int> exit_code() {
    std::lock_guard lock(m);
    return proc->wait_for_exit(std::chrono::milliseconds(0));
  }
  void signal(int sig) {
    std::lock_guard lock(m);
    if (!proc->reaped()) proc->signal(sig);
  }
  // Waits until `deadline` for the end, looking in short steps so the lock is never held long;
  // the reader's wait (`interruptible`) also ends once stop() has begun.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline, bool interruptible = false) {
    for (;;) {
      if (auto code = exit_code()) return code;
      if (std::chrono::steady_clock::now() >= deadline || (interruptible && stopping)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void wake_reader() {
    stopping = true;
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  // Reads what the shell wrote next: the byte count, 0 at its end or when stop() woke the reader.
  ssize_t read_some(char* buf, std::size_t size) {
    for (;;) {
      pollfd fds[2] = {{out_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents & POLLIN) return 0;
      const ssize_t n = ::read(out_fd, buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
};

SpoutOutput::SpoutOutput(SpoutOutputOptions options)
    : options_(std::move(options)), log_(get_logger("edge.spout_output")) {}

SpoutOutput::~SpoutOutput() { stop(); }

bool SpoutOutput::running() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = proc_;
  }
  return run && run->alive();
}

std::vector<std::string> SpoutOutput::arguments(const std::string& url, const std::string& width,
                                                const std::string& height, std::int64_t fps) const {
  const std::uint32_t parent = options_.parent_pid ? options_.parent_pid : static_cast<std::uint32_t>(::getpid());
  return {options_.shell_exe.value_or("").string(),
          "--mode=offscreen",
          "--url=" + url,
          "--cache=" + options_.shell_cache.string(),
          "--width=" + width,
          "--height=" + height,
          "--fps=" + std::to_string(fps),
          std::string("--sender=") + SENDER_NAME,
          "--parent-pid=" + std::to_string(parent)};
}

void SpoutOutput::apply(bool enabled, const std::string& url, const std::string& size, std::int64_t fps) {
  if (!available()) return;
  if (!enabled) {
    stop();
    return;
  }
  std::shared_ptr<Run> run;
  bool same = false;
  {
    std::lock_guard lock(mutex_);
    run = proc_;
    same = args_ == std::make_tuple(url, size, fps);
  }
  if (run && same && run->alive()) return;
  stop();
  start(url, size, fps);
}

void SpoutOutput::start(const std::string& url, const std::string& size, std::int64_t fps) {
  const std::filesystem::path exe = options_.shell_exe.value_or("");
  std::error_code ec;
  if (exe.empty() || !std::filesystem::is_regular_file(exe, ec)) {
    throw FileNotFoundError("velmora-shell not found at " + exe.string() +
                            ". From source, build the velmora-shell target first.");
  }
  const auto x = size.find('x');
  if (x == std::string::npos || size.find('x', x + 1) != std::string::npos) {
    throw ValueError("output size must be <width>x<height> with a lower-case x, got '" + size + "'");
  }
  std::filesystem::create_directories(options_.shell_cache);
  const auto argv = arguments(url, size.substr(0, x), size.substr(x + 1), fps);

  auto run = std::make_shared<Run>();
  {
    std::lock_guard lock(mutex_);
    fps_.reset();
    error_.reset();
    args_ = std::make_tuple(url, size, fps);
    ++starts_;
  }
  platform::ChildOptions co;
  co.stdin_pipe = true;  // open and never written: the shell only reads its end of input
  co.merge_stderr = true;
  co.cwd = exe.parent_path();
  run->proc = std::make_unique<platform::ChildProcess>(argv, co);
  run->out_fd = run->proc->release_stdout_fd();
  {
    std::lock_guard lock(mutex_);
    proc_ = run;
    readers_.emplace_back([this, run] {
      pthread_setname_np(pthread_self(), "spout-shell-log");
      try {
        pump(run);
      } catch (const std::exception& e) {
        log_->error("Spout output reader failed: {}", e.what());
      }
    });
  }
  log_->info("Spout output started: {} at {}, {} fps, sender '{}'", url, size, fps, SENDER_NAME);
}

void SpoutOutput::handle_line(const std::string& raw) {
  std::string line = utf8_with_replacements(raw);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.empty()) return;
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) {
    log_->info("shell: {}", line);
    // The shell's own diagnostics are the only plain lines (Chromium's chatter goes to its log
    // file): a fatal one, or any that says something failed, is the output's error.
    if (line.find("FATAL") != std::string::npos || ascii_lower(line).find("failed") != std::string::npos) {
      std::lock_guard lock(mutex_);
      error_ = line;
    }
    return;
  }
  const std::string event = j.contains("event") && j["event"].is_string() ? j["event"].get<std::string>() : "";
  if (event == "stats") {
    // On Linux every frame reaches the shared-memory sender through CPU memory: "cpu" is this
    // platform's normal path, not a fallback.
    const auto it = j.find("fps");
    std::int64_t fps = 0;
    if (it != j.end() && it->is_number()) fps = static_cast<std::int64_t>(it->get<double>());
    std::lock_guard lock(mutex_);
    fps_ = fps;
  } else if (event == "load_error") {
    const std::string text = "page failed to load: " + j.value("error", std::string()) + " (" +
                             j.value("url", std::string()) + ")";
    {
      std::lock_guard lock(mutex_);
      error_ = text;
    }
    log_->error("Spout output: {}", text);
  } else if (event == "started") {
    log_->info("shell pid {} rendering {}", j.contains("pid") ? j["pid"].dump() : "?", j.value("url", std::string()));
  }
}

void SpoutOutput::pump(std::shared_ptr<Run> run) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t n = run->read_some(chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle_line(buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
    if (buffer.size() > (1 << 20)) buffer.clear();  // an endless line is dropped
  }
  if (!buffer.empty()) handle_line(buffer);
  {
    std::lock_guard lock(mutex_);
    if (proc_ != run) return;  // stopped or replaced: nothing to report
  }
  // The output has ended, so the shell is ending: its exit code follows shortly.
  const auto now = std::chrono::steady_clock::now();
  auto code = run->wait_until(now + options_.stop_wait, true);
  if (!code && !run->stopping) {
    run->signal(SIGKILL);
    code = run->wait_until(now + 2 * options_.stop_wait, true);
  }
  std::string message;
  {
    std::lock_guard lock(mutex_);
    if (proc_ != run) return;  // stopped meanwhile
    if (!error_ || error_->empty()) error_ = "velmora-shell exited with code " + std::to_string(code.value_or(-1));
    fps_.reset();
    message = *error_;
  }
  log_->warn("Spout output stopped by itself: {}", message);
}

void SpoutOutput::stop() {
  std::shared_ptr<Run> run;
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mutex_);
    run = std::move(proc_);
    proc_.reset();
    args_.reset();
    fps_.reset();
    readers = std::move(readers_);
    readers_.clear();
  }
  if (run && run->alive()) {
    // SIGTERM is the shell's orderly stop: it closes its browser and withdraws the sender. A
    // shell that has not ended when stop_wait is up is killed, and not waited for again: the
    // stop holds its caller (the event loop) no longer than that.
    run->signal(SIGTERM);
    if (!run->wait_until(std::chrono::steady_clock::now() + options_.stop_wait)) run->signal(SIGKILL);
  }
  if (run) run->wake_reader();
  for (auto& t : readers) {
    if (t.joinable()) t.join();
  }
  if (run) log_->info("Spout output stopped");
}

Json SpoutOutput::stats() const {
  const bool is_running = running();
  std::lock_guard lock(mutex_);
  Json s = Json::object();
  s["spout_available"] = available();
  s["spout_running"] = is_running;
  s["spout_fps"] = fps_ ? Json(*fps_) : Json(nullptr);
  s["spout_error"] = error_ ? Json(*error_) : Json(nullptr);
  return s;
}

std::optional<std::string> SpoutOutput::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t SpoutOutput::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace velmora::shellctl
