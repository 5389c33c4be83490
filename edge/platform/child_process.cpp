#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.h"

extern char** environ;

namespace velmora::platform {
namespace {

// A file descriptor closed when it goes out of scope (the child's ends of its pipes and files,
// which the parent closes once the child has them).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::string system_error(int err) { return std::strerror(err); }

// A pipe whose both ends close on exec; the child gets one end through dup2 only.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError("cannot create a pipe for a child process: " + system_error(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

Fd open_output(const std::filesystem::path& path, const std::string& program) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw OsError("cannot open " + path.string() + " for the output of " + program + ": " + system_error(errno));
  }
  return Fd(fd);
}

// A copy of this program's own output stream `fd` for a child (the same open file, offset and
// mode: what the child writes follows what is there), or /dev/null when this program has none.
Fd own_output(int fd, const std::string& program) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) return Fd(copy);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) throw OsError("cannot open /dev/null for the output of " + program + ": " + system_error(errno));
  return Fd(null);
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by definition. Kernels before 5.3 (or a seccomp filter) refuse it: -1.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends just short of it.
long long ms_left(ChildProcess::Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()).count();
}

// The spawn's attributes and file actions, destroyed whatever happens.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The program's path for exec: argv[0] as it is when it holds a slash, else the first
// executable of that name on PATH; empty when there is none.
std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A descriptor copied above every number a child is given (0-2 and the extra ones), close on
// exec, so that the child's dup2 calls never overwrite a source that is still to be copied.
Fd high_copy(int fd, const std::string& program) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  if (copy < 0) throw OsError("cannot hand a descriptor to " + program + ": " + system_error(errno));
  return Fd(copy);
}

// The soft limit of open descriptors: no descriptor of this program is numbered at or above it.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// In a child between fork and exec (async-signal-safe): every descriptor from `first` on closes
// at exec, so the program gets only what it was handed, whatever this program holds open without
// close-on-exec (sockets, files and devices that libraries open). Marked rather than closed, so
// that the exec's own error report still reaches the parent. `limit`: descriptor_limit(), read
// before the fork, for the loop of kernels without close_range.
void close_from_on_exec(int first, int limit) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::optional<std::filesystem::path> our_program(const std::filesystem::path& beside, const char* in_build) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto there = self.parent_path() / beside;
    if (std::filesystem::is_regular_file(there, ec)) return there;
  }
  if (in_build && std::filesystem::is_regular_file(in_build, ec)) return std::filesystem::path(in_build);
  return std::nullopt;
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Beside the processes /proc holds named entries (self, sys, ...); a pid has at most 7 digits
    // (pid_max is at most 2^22).
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void ignore_sigpipe() {
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options) {
  if (argv.empty() || argv[0].empty()) throw ValueError("ChildProcess needs a program: the argument vector is empty");
  ignore_sigpipe();
  program_ = argv[0];
  own_group_ = options.own_process_group;

  // Every descriptor is opened here, in the parent, so that a file that cannot be opened is
  // reported as such (not as a program that failed to start).
  Fd child_in, parent_in;
  if (options.stdin_pipe) {
    std::tie(child_in, parent_in) = make_pipe();
  } else {
    child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_in.get() < 0) throw OsError("cannot open /dev/null for a child process: " + system_error(errno));
  }
  Fd child_out, parent_out, child_err, parent_err;
  if (options.inherit_output) {
    child_out = own_output(STDOUT_FILENO, program_);
    child_err = own_output(STDERR_FILENO, program_);
  } else if (options.stdout_path) {
    child_out = open_output(*options.stdout_path, program_);
  } else {
    std::tie(parent_out, child_out) = make_pipe();
  }
  const bool shared_file = !options.inherit_output &&
                           ((options.stderr_path && options.stderr_path == options.stdout_path) ||
                            (options.merge_stderr && !options.stdout_path && !options.stderr_path));
  if (options.inherit_output || shared_file) {
    // standard error goes where standard output goes
  } else if (options.stderr_path) {
    child_err = open_output(*options.stderr_path, program_);
  } else if (!options.stderr_path) {
    std::tie(parent_err, child_err) = make_pipe();
  }

  std::vector<std::pair<int, Fd>> extra;  // child number, source above them all
  int lowest_unhanded = STDERR_FILENO + 1;  // the child's descriptors from here on are closed
  for (const auto& [number, fd] : options.extra_fds) {
    if (number <= STDERR_FILENO) throw ValueError("extra_fds: descriptor " + std::to_string(number) + " is a standard one");
    extra.emplace_back(number, high_copy(fd, program_));
    lowest_unhanded = std::max(lowest_unhanded, number + 1);
  }
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!options.env.contains(std::string(entry.substr(0, entry.find('='))))) envp.push_back(*e);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (options.parent_death_signal != 0) {
    // posix_spawn cannot set the parent-death signal: fork and exec by hand, with a close-on-exec
    // pipe that carries a failed exec's errno back (end of file: the exec succeeded).
    const std::string path = find_on_path(program_);
    if (path.empty()) throw OsError("not found: " + program_);
    auto [status_read, status_write] = make_pipe();
    const int in = child_in.get(), out = child_out.get(), err = shared_file ? child_out.get() : child_err.get();
    const int report = status_write.get();
    const int death = options.parent_death_signal;
    const char* dir = options.cwd ? options.cwd->c_str() : nullptr;
    std::vector<std::pair<int, int>> mapping;
    for (const auto& [number, fd] : extra) mapping.emplace_back(number, fd.get());
    const int first_unused = lowest_unhanded;
    const int limit = descriptor_limit();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw OsError("cannot start " + program_ + ": " + system_error(errno));
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      int e = 0;
      if (::prctl(PR_SET_PDEATHSIG, death) != 0 || ::getppid() != parent) ::_exit(127);
      if (own_group_) ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) e = errno;
      for (const auto& [number, fd] : mapping) {
        if (e == 0 && ::dup2(fd, number) < 0) e = errno;
      }
      if (e == 0 && dir && ::chdir(dir) != 0) e = errno;
      if (e == 0) {
        close_from_on_exec(first_unused, limit);
        ::execve(path.c_str(), args.data(), env);
        e = errno;
      }
      while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    }
    status_write = Fd();
    int child_errno = 0;
    ssize_t got;
    do {
      got = ::read(status_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    pid_ = pid;
    if (got > 0) {
      reap_blocking();
      pid_ = -1;
      exit_code_.reset();
      throw OsError("cannot start " + program_ + ": " + system_error(child_errno));
    }
    pidfd_ = open_pidfd(pid_);
    in_fd_ = parent_in.release();
    out_fd_ = parent_out.release();
    err_fd_ = parent_err.release();
    err_captured_ = err_fd_ >= 0;
    return;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, shared_file ? child_out.get() : child_err.get(), STDERR_FILENO);
  for (const auto& [number, fd] : extra) posix_spawn_file_actions_adddup2(&setup.actions, fd.get(), number);
  // Nothing else of this program reaches the child (glibc closes with close_range, else one by one).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, lowest_unhanded);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  // The child starts with SIGPIPE at its default (this program ignores it) and no signal
  // blocked (whatever the starting thread blocks).
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  // posix_spawnp searches PATH only when the name has no slash, and reports a failed exec as
  // its result (glibc waits for the exec), so a missing program is known here.
  const int rc = ::posix_spawnp(&pid_, args[0], &setup.actions, &setup.attr, args.data(), env);
  if (rc != 0) {
    pid_ = -1;
    if (rc == ENOENT) throw OsError("not found: " + program_);
    throw OsError("cannot start " + program_ + ": " + system_error(rc));
  }
  pidfd_ = open_pidfd(pid_);
  in_fd_ = parent_in.release();
  out_fd_ = parent_out.release();
  err_fd_ = parent_err.release();
  err_captured_ = err_fd_ >= 0;
}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    program_ = std::move(other.program_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    own_group_ = other.own_group_;
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    err_captured_ = other.err_captured_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    lost_ = std::exchange(other.lost_, false);
  }
  return *this;
}

void ChildProcess::release() noexcept {
  if (pid_ > 0 && !exit_code_ && !lost_) {
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    reap_blocking();
  }
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_, &pidfd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

void ChildProcess::reap_blocking() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    exit_code_ = decode_status(status);
  } else {
    lost_ = true;  // reaped elsewhere (SIGCHLD ignored, a foreign waitpid(-1)): no code to give
  }
}

bool ChildProcess::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) {
    if (errno == EINTR) return true;
    throw OsError("cannot read the output of " + program_ + ": " + system_error(errno));
  }
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      (&fd == &out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProcess::read_to_end(Clock::time_point deadline) {
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (deadline == Clock::time_point::max()) {
      pump(-1);
      continue;
    }
    const long long left = ms_left(deadline);
    if (left <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left, INT_MAX)));
  }
  return true;
}

bool ChildProcess::wait_for_stderr(const std::string& needle) {
  if (!err_captured_) throw std::logic_error("wait_for_stderr: the error stream of " + program_ + " is not captured");
  while (err_.find(needle) == std::string::npos) {
    if (!pump(-1)) return err_.find(needle) != std::string::npos;
  }
  return true;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (exit_code_ || lost_ || pid_ <= 0) return exit_code_;
  const auto deadline = Clock::now() + limit;
  if (pidfd_ >= 0) {
    for (;;) {
      pollfd p{pidfd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms_left(deadline), 0, INT_MAX)));
      if (ready > 0) break;
      if (ready == 0) {
        if (ms_left(deadline) <= 0) return std::nullopt;
      } else if (errno != EINTR) {
        throw OsError("cannot wait for " + program_ + ": " + system_error(errno));
      }
    }
    reap_blocking();  // ended: returns at once
    return exit_code_;
  }
  // No pidfd: ask now and then until the deadline.
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (got < 0 && errno != EINTR) {
      lost_ = true;
      return std::nullopt;
    }
    const long long left = ms_left(deadline);
    if (left <= 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
  }
}

int ChildProcess::finish() {
  read_to_end();
  if (!exit_code_ && !lost_ && pid_ > 0) reap_blocking();
  if (!exit_code_) throw OsError("the exit code of " + program_ + " is lost: something else reaped the child");
  return *exit_code_;
}

bool ChildProcess::signal(int sig) {
  if (pid_ <= 0 || exit_code_ || lost_) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::signal_group(int sig) {
  if (!own_group_) throw std::logic_error("signal_group: " + program_ + " was not started in its own process group");
  if (pid_ <= 0) return false;
  return ::kill(-pid_, sig) == 0;
}

bool ChildProcess::group_running() const {
  if (!own_group_) throw std::logic_error("group_running: " + program_ + " was not started in its own process group");
  if (pid_ <= 0) return false;
  for (const pid_t id : process_ids()) {
    std::ifstream in("/proc/" + std::to_string(id) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended while we looked
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so read after the
    // last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pid_ && state != 'Z' && state != 'X') return true;
  }
  return false;
}

asio::awaitable<bool> ChildProcess::async_wait_for_group_end(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (group_running()) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

void ChildProcess::write_stdin(std::string_view data) {
  if (in_fd_ < 0) throw std::logic_error("write_stdin: the standard input of " + program_ + " is not an open pipe");
  while (!data.empty()) {
    const ssize_t put = ::write(in_fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw OsError("cannot write to the standard input of " + program_ + ": " + system_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

int ChildProcess::release_stdin_fd() { return std::exchange(in_fd_, -1); }
int ChildProcess::release_stdout_fd() { return std::exchange(out_fd_, -1); }

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

asio::awaitable<std::optional<int>> ChildProcess::async_wait_for_exit(std::chrono::milliseconds limit) {
  if (exit_code_ || lost_ || pid_ <= 0) co_return exit_code_;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  const int watch = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (watch >= 0) {
    // The descriptor and the timer live in a shared record: the readiness handler may run
    // after this frame has gone (when the limit passed first).
    struct Watch {
      Watch(const asio::any_io_executor& e, int fd) : pidfd(e, fd), timer(e) {}
      asio::posix::stream_descriptor pidfd;
      asio::steady_timer timer;
      bool ended = false;
    };
    auto w = std::make_shared<Watch>(ex, watch);
    w->timer.expires_at(deadline);
    w->pidfd.async_wait(asio::posix::stream_descriptor::wait_read, [w](const boost::system::error_code& ec) {
      if (!ec) w->ended = true;
      w->timer.cancel();
    });
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    boost::system::error_code ignored;
    w->pidfd.cancel(ignored);
    if (!w->ended) co_return std::nullopt;
    co_return wait_for_exit(std::chrono::milliseconds(0));
  }
  asio::steady_timer timer(ex);
  for (;;) {
    if (const auto code = wait_for_exit(std::chrono::milliseconds(0)); code || lost_) co_return code;
    if (Clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto deadline = ChildProcess::Clock::now() + limit;
  ChildProcess child(argv);
  const bool ended = child.read_to_end(deadline) &&
                     child.wait_for_exit(std::chrono::milliseconds(std::max<long long>(ms_left(deadline), 0)));
  // On a timeout the destructor kills the child and reaps it.
  if (!ended) throw OsError("timed out");
  return {child.finish(), child.out(), child.err()};
}

std::string find_program(const std::string& name) { return find_on_path(name); }

pid_t start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.empty() || argv[0].empty()) throw OsError("start_detached: no program given");
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  const bool search_path = argv[0].find('/') == std::string::npos;
  // The grandchild reports through this pipe: its pid first, then, only when exec fails, the
  // errno. The pipe closes on exec, so end-of-file right after the pid means it started.
  auto [rd, wr] = make_pipe();
  const int limit = descriptor_limit();

  const pid_t middle = ::fork();
  if (middle < 0) throw OsError("cannot start " + argv[0] + ": " + system_error(errno));
  if (middle == 0) {
    ::close(rd.get());
    ::setsid();
    const pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    const pid_t self = ::getpid();
    (void)!::write(wr.get(), &self, sizeof self);
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) err = errno;
    if (!err && !dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
    if (!err) close_from_on_exec(STDERR_FILENO + 1, limit);
    if (!err) {
      if (search_path) {
        ::execvp(args[0], args.data());
      } else {
        ::execv(args[0], args.data());
      }
      err = errno;
    }
    (void)!::write(wr.get(), &err, sizeof err);
    ::_exit(127);
  }
  wr = Fd();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = -1;
  int err = 0;
  ssize_t n;
  while ((n = ::read(rd.get(), &started, sizeof started)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof started)) {
    throw OsError("cannot start " + argv[0] + ": the starting process failed (status " + std::to_string(status) + ")");
  }
  while ((n = ::read(rd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (err == ENOENT) throw OsError("not found: " + argv[0]);
    throw OsError("cannot start " + argv[0] + ": " + system_error(err));
  }
  return started;
}

}  // namespace velmora::platform
