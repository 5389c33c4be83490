#pragma once
// Child processes, started the one way this program starts them: from an argument vector, never
// through a shell (the program is looked up on PATH when argv[0] has no slash), standard input
// from /dev/null unless asked otherwise, both output streams captured through pipes or written
// to files. The child gets its three standard streams and the descriptors handed to it
// (extra_fds), nothing else: every other descriptor of this program is closed in the child,
// also one opened without close-on-exec. The ChildProcess object is the one owner of the child:
// it alone reaps it, and its destructor kills (SIGKILL) and reaps a child nobody waited for, so
// no zombie is left behind. Used by the device-id reader and by the tests that run real programs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora::platform {

namespace asio = boost::asio;

// Ignores SIGPIPE for the whole program, so that writing into the pipe of a child that has
// ended fails with EPIPE instead of ending this program. Idempotent; ChildProcess calls it
// before it starts its first child. Children still start with SIGPIPE at its default.
void ignore_sigpipe();

// A program of ours to start as a child: `beside` (a path relative to this program's folder)
// when a file is there, as in the installed tree; else `in_build`, the build's own copy, when
// given and there; none otherwise.
std::optional<std::filesystem::path> our_program(const std::filesystem::path& beside,
                                                 const char* in_build = nullptr);

// The ids of the processes running now, ascending: the numeric entries of /proc. A process may
// end while the list is made or right after, so its /proc files may be gone when they are read.
std::vector<pid_t> process_ids();

struct ChildOptions {
  // Start the child as the leader of a new process group, so that signal_group() reaches
  // everything it starts in turn (a browser and its helpers, a server and its workers).
  bool own_process_group = false;
  // Write standard output / error into these files (created or truncated) instead of capturing
  // them; one path for both gives one file with both streams. A chatty child that runs long
  // must use a file: a pipe nobody reads fills up and blocks the child.
  std::optional<std::filesystem::path> stdout_path;
  std::optional<std::filesystem::path> stderr_path;
  // Give the child this program's own standard output and error (the same open files: a file
  // they were redirected to is written on, never truncated); /dev/null for a stream this
  // program has none of. Overrides the paths and merge_stderr.
  bool inherit_output = false;
  // Give the child a pipe as standard input (write_stdin / close_stdin) instead of /dev/null.
  bool stdin_pipe = false;
  // Join standard error into the captured standard output (one pipe, both streams, in the
  // order the child writes them). Ignored when stdout_path or stderr_path is given.
  bool merge_stderr = false;
  // The child's working directory; this program's when not given.
  std::optional<std::filesystem::path> cwd;
  // Variables set in the child's environment on top of this program's.
  std::map<std::string, std::string> env;
  // The signal the kernel sends the child when this program ends (Linux PR_SET_PDEATHSIG), so a
  // child never outlives its parent: a browser window, a shell. 0: none. The kernel sends it
  // when the thread that started the child ends, so start such children from a thread that
  // lives as long as the program (the event loop's). A child whose parent is already gone by
  // the time it runs ends at once.
  int parent_death_signal = 0;
  // Further descriptors the child gets: child descriptor number -> this program's descriptor
  // (e.g. {3, a}, {4, b} for a pipe pair on 3 and 4). The caller keeps and closes its own.
  std::map<int, int> extra_fds;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] with `argv`. Throws OsError("not found: <program>") when the program does
  // not exist, OsError with the system's reason for any other failure to start it.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child's pidfd (readable once the child has ended, for poll/epoll), or -1 when the
  // kernel refused one; waiting then falls back to plain waitpid.
  int pidfd() const { return pidfd_; }

  // Reads both captured streams until the error stream holds `needle` (true) or both streams
  // end (false). The error stream must be captured.
  bool wait_for_stderr(const std::string& needle);
  // Reads both captured streams until both end (true) or `deadline` passes (false).
  bool read_to_end(Clock::time_point deadline = Clock::time_point::max());

  // Waits up to `limit` for the child to end and reaps it: its exit code (128 + the signal
  // that ended it), or nullopt when it still runs. Does not read the streams.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // The same without blocking the event loop it is awaited on: waits on the pidfd (readable
  // once the child has ended), else asks every 20 ms. The object must outlive the wait.
  asio::awaitable<std::optional<int>> async_wait_for_exit(std::chrono::milliseconds limit);
  // Reads both streams to their end, waits for the child and reaps it; the exit code (128 +
  // the signal that ended it). Called again, gives the same code.
  int finish();

  // Sends `sig` to the child; false once it has been reaped (its pid may belong to another
  // process by then) or when the signal could not be sent.
  bool signal(int sig);
  // Sends `sig` to the child's process group (needs own_process_group). Still allowed after the
  // child was reaped: it reaches whatever the child left running in its group.
  bool signal_group(int sig);
  // Whether any process of the child's process group (needs own_process_group) is still
  // running, zombies not counted: a signal to the group is delivered at once, but each member
  // takes its own moment to end. Reads /proc.
  bool group_running() const;
  // Waits on the event loop, asking every 5 ms, until no process of the group runs; false when
  // some still run after `limit`.
  asio::awaitable<bool> async_wait_for_group_end(std::chrono::milliseconds limit) const;

  // Writes all of `data` to the child's standard input (needs stdin_pipe); throws OsError when
  // the child no longer reads it ("Broken pipe" once it has ended).
  void write_stdin(std::string_view data);
  void close_stdin();
  // Hand the parent's end of the standard input / standard output pipe to the caller, who then
  // owns (and closes) it, for reading and writing from an event loop; -1 when there is none.
  // The object keeps the child itself: waiting, signals and reaping stay here.
  int release_stdin_fd();
  int release_stdout_fd();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  bool reaped() const { return exit_code_.has_value(); }

 private:
  // One round of reads on the open captured streams, waiting up to `timeout_ms` (-1: no
  // limit); false once both have ended.
  bool pump(int timeout_ms);
  void reap_blocking();
  void release() noexcept;

  std::string program_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool own_group_ = false;
  bool err_captured_ = false;
  bool lost_ = false;  // reaped by something else: no exit code to give
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> exit_code_;
};

struct CommandResult {
  int exit_status = 0;  // exit code, or 128 + the signal that ended it
  std::string out, err;
};

// Runs `argv` to its end with both streams captured; kills it (SIGKILL) when it has not ended
// within `limit` and throws OsError("timed out"). Throws OsError("not found: <program>") when
// the program does not exist.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The file `name` names as a program: itself when it holds a slash, else the first executable
// of that name in PATH's folders (/usr/bin:/bin without PATH); empty when there is none.
std::string find_program(const std::string& name);

// Starts `argv` as a program that outlives this one and that nobody waits for: in a session of
// its own (no controlling terminal, its own process group), working directory `cwd`, standard
// streams on /dev/null, no file descriptor of this program inherited, signals at their defaults.
// The program is reparented to init at once (double fork), so it never stays a zombie of ours.
// Safe to call from a program with threads. Gives the started program's pid; throws
// OsError("not found: <program>") or OsError with the system's reason when it cannot start.
pid_t start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace velmora::platform
