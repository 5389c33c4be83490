// The child-process utility with real children: /bin/sh scripts, /bin/true and /bin/false,
// coreutils' printf found on PATH.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/private_copy.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

// Whether `pid` is gone for good: neither running nor a zombie of this process.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(RunCommand, GivesBothStreamsAndTheExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"true", {"/bin/true"}, 0, "", ""},
      {"false", {"/bin/false"}, 1, "", ""},
      {"both streams and a code", sh("printf 'to out'; printf 'to err' >&2; exit 3"), 3, "to out", "to err"},
      {"ended by a signal", sh("printf partial; kill -TERM $$"), 128 + SIGTERM, "partial", ""},
      // This program ignores SIGPIPE; its children must not inherit that.
      {"SIGPIPE at its default in the child", sh("kill -PIPE $$; exit 0"), 128 + SIGPIPE, "", ""},
      {"standard input is /dev/null", {"readlink", "/proc/self/fd/0"}, 0, "/dev/null\n", ""},
      // No shell in between: every argument reaches the program byte for byte.
      {"arguments unchanged, program found on PATH",
       {"printf", "[%s]", "a b", "it's \"quoted\"", "$HOME", "*", "; exit 9", ""},
       0, "[a b][it's \"quoted\"][$HOME][*][; exit 9][]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = run_command(c.argv, 60s);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunCommand, AProgramThatDoesNotExistIsNotFound) {
  for (const char* program : {"velmora-no-such-program", "/nonexistent/velmora-no-such-program"}) {
    SCOPED_TRACE(program);
    try {
      run_command({program, "--version"}, 60s);
      ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not found: ") + program);
    }
  }
}

TEST(RunCommand, AChildThatHangsIsKilledAtTheLimit) {
  // One that keeps its streams open, and one that closed them but does not end.
  for (const char* script : {"exec sleep 600", "exec >&- 2>&-; exec sleep 600"}) {
    SCOPED_TRACE(script);
    const auto start = std::chrono::steady_clock::now();
    try {
      run_command(sh(script), 300ms);
      ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
      EXPECT_STREQ(e.what(), "timed out");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the limit did not stop the wait";
  }
}

TEST(ChildProcess, OneOwnerReapsAndNoZombieIsLeft) {
  pid_t running, exited, finished;
  {
    ChildProcess a(sh("exec sleep 600"));
    ChildProcess b({"/bin/true"});
    ChildProcess c({"/bin/false"});
    running = a.pid();
    exited = b.pid();
    finished = c.pid();
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(c.finish(), 1);  // the code kept, never a second reap
    EXPECT_FALSE(c.signal(SIGTERM)) << "a reaped pid may belong to another process";
    ChildProcess moved = std::move(a);
    EXPECT_EQ(moved.pid(), running);
  }
  for (pid_t pid : {running, exited, finished}) EXPECT_TRUE(reaped(pid)) << pid;
}

// The process list holds this program and a child it runs, and the ids only, ascending; the
// named entries beside them (self, thread-self) are not ids.
TEST(ProcessIds, ListsTheRunningProcessesAscending) {
  ChildProcess child(sh("exec sleep 600"));
  const std::vector<pid_t> ids = process_ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const pid_t id : {::getpid(), child.pid()}) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << id;
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](pid_t id) { return id > 0; }));
}

TEST(ChildProcess, WaitsForTheExitAndForTextOnTheErrorStream) {
  ChildProcess child(sh("echo 'listening on 8080' >&2; exec sleep 600"));
  if (child.pidfd() < 0) std::cerr << "the kernel gave no pidfd: waiting falls back to waitpid\n";
  ASSERT_TRUE(child.wait_for_stderr("listening on"));
  EXPECT_EQ(child.wait_for_exit(50ms), std::nullopt);
  ASSERT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait_for_exit(60s), 128 + SIGTERM);
  EXPECT_EQ(child.finish(), 128 + SIGTERM);

  ChildProcess silent(sh("echo something else >&2"));
  EXPECT_FALSE(silent.wait_for_stderr("listening on"));
  EXPECT_EQ(silent.err(), "something else\n");
  EXPECT_EQ(silent.finish(), 0);
}

TEST(ChildProcess, AChattyChildWritingToAFileNeverBlocks) {
  TempDir dir;
  const auto log = dir / "child.log";
  // Far more than a pipe holds (64 KiB), with nobody reading while it runs.
  ChildOptions to_file;
  to_file.stdout_path = to_file.stderr_path = log;
  ChildProcess child(sh("head -c 1000000 /dev/zero; echo 'to err' >&2"), to_file);
  EXPECT_EQ(child.wait_for_exit(60s), 0);
  EXPECT_EQ(std::filesystem::file_size(log), 1000000u + 7u);
  EXPECT_THAT(TempDir::read(log), ::testing::EndsWith(std::string(8, '\0') + "to err\n"));

  // Extra variables on top of this program's environment.
  const auto env = dir / "env.txt";
  ChildOptions with_env;
  with_env.stdout_path = env;
  with_env.env = {{"VELMORA_CHILD_TEST", "a b"}};
  ChildProcess printer(sh("printf '%s|%s' \"$VELMORA_CHILD_TEST\" \"$HOME\""), with_env);
  EXPECT_EQ(printer.finish(), 0);
  EXPECT_EQ(TempDir::read(env), "a b|" + std::string(std::getenv("HOME") ? std::getenv("HOME") : ""));

  try {
    ChildOptions missing_folder;
    missing_folder.stdout_path = dir / "missing" / "out.log";
    ChildProcess nowhere({"/bin/true"}, missing_folder);
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), StartsWith("cannot open " + (dir / "missing" / "out.log").string()));
  }
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutKillingThisProgram) {
  ChildOptions piped;
  piped.stdin_pipe = true;
  ChildProcess child({"/bin/true"}, piped);
  EXPECT_EQ(child.finish(), 0);
  try {
    child.write_stdin(std::string(1 << 20, 'x'));
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Broken pipe"));
  }

  ChildProcess reader(sh("read line; printf '%s' \"$line\""), piped);
  reader.write_stdin("hello there\n");
  reader.close_stdin();
  EXPECT_EQ(reader.finish(), 0);
  EXPECT_EQ(reader.out(), "hello there");
}

// Both streams of the child in one pipe, in the order it wrote them, a working directory of its
// own, and the parent's pipe ends handed over to a caller that reads and writes them itself.
TEST(ChildProcess, MergedStreamsAndPipesHandedToTheCaller) {
  ChildOptions merged;
  merged.stdin_pipe = true;
  merged.merge_stderr = true;
  merged.cwd = "/usr";
  ChildProcess child(sh("read line; echo \"out $line\"; echo err >&2; pwd"), merged);
  const int in = child.release_stdin_fd();
  const int out = child.release_stdout_fd();
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  EXPECT_EQ(child.release_stdin_fd(), -1);
  ASSERT_EQ(::write(in, "hi\n", 3), 3);
  ::close(in);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  EXPECT_EQ(got, "out hi\nerr\n/usr\n");
  EXPECT_EQ(child.finish(), 0);
}

TEST(ChildProcess, ItsOwnProcessGroupReachesWhatItStarted) {
  // Orphans of the child become this test's children, so the grandchild's end can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t grandchild = -1;
  {
    ChildOptions group;
    group.own_process_group = true;
    ChildProcess child(sh("sleep 600 & echo $! >&2; wait"), group);
    ASSERT_TRUE(child.wait_for_stderr("\n"));
    grandchild = std::stoi(child.err());
    EXPECT_EQ(::getpgid(grandchild), child.pid());
    EXPECT_THROW(ChildProcess({"/bin/true"}).signal_group(SIGTERM), std::logic_error);
  }  // the destructor kills the whole group
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// After the leader has ended, what it left in its group still counts as running until it too
// has ended; the awaited group end follows the helpers, not the leader.
TEST(ChildProcess, GroupEndIsAwaitedPastTheLeader) {
  ChildOptions group;
  group.own_process_group = true;
  ChildProcess child(sh("sleep 600 & echo $! >&2; exit 0"), group);
  ASSERT_TRUE(child.wait_for_stderr("\n"));
  ASSERT_EQ(child.wait_for_exit(30s), 0);
  EXPECT_TRUE(child.group_running()) << "the helper outlives its leader";
  asio::io_context io;
  std::optional<bool> before_kill, after_kill;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    before_kill = co_await child.async_wait_for_group_end(50ms);
    child.signal_group(SIGKILL);
    after_kill = co_await child.async_wait_for_group_end(30s);
  }, asio::detached);
  io.run();
  EXPECT_EQ(before_kill, false);
  EXPECT_EQ(after_kill, true);
  EXPECT_FALSE(child.group_running());
  EXPECT_THROW((void)ChildProcess({"/bin/true"}).group_running(), std::logic_error);
}

// Waits (generously) until `path` holds a complete line-terminated report.
std::string wait_for_report(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = TempDir::read(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

TEST(StartDetached, RunsInItsOwnSessionFromItsFolderWithNothingInherited) {
  TempDir dir;
  const auto report = dir / "report";
  // A descriptor without close-on-exec, which a careless start would hand to the program.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // ls lists its own descriptors: the three standard streams and the folder it reads.
  const pid_t pid = start_detached(
      sh("cut -d' ' -f1,4,6 /proc/$$/stat > .tmp; pwd >> .tmp; ls /proc/self/fd | tr '\\n' ' ' >> .tmp; "
         "echo >> .tmp; mv .tmp report"),
      dir.path());
  ::close(leaky);
  std::istringstream lines(wait_for_report(report));
  std::string stat, cwd, fds;
  std::getline(lines, stat);
  std::getline(lines, cwd);
  std::getline(lines, fds);
  std::istringstream fields(stat);
  pid_t self = 0, parent = 0, session = 0;
  fields >> self >> parent >> session;
  EXPECT_EQ(self, pid);
  EXPECT_NE(session, ::getsid(0)) << "a session of its own";
  EXPECT_NE(parent, ::getpid()) << "reparented, not our child";
  EXPECT_EQ(cwd, std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(fds, "0 1 2 3 ");
  EXPECT_TRUE(reaped(pid));
}

TEST(StartDetached, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  try {
    start_detached({(dir / "no-such-program").string()}, dir.path());
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), StartsWith("not found: "));
  }
  const auto not_executable = dir.write("plain.txt", "text");
  EXPECT_THROW(start_detached({not_executable.string()}, dir.path()), OsError);
}

TEST(PrivateCopy, LandsInAFolderOnlyThisUserCanEnter) {
  TempDir dir;
  const auto original = dir.write("VelmoraUpdater", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(original, std::filesystem::perms::owner_all);
  const auto copy = copy_into_private_temp(original, UPDATER_COPY_PREFIX);
  const auto folder = copy.parent_path();
  EXPECT_EQ(copy.filename(), "VelmoraUpdater");
  EXPECT_THAT(folder.filename().string(), StartsWith(UPDATER_COPY_PREFIX));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(TempDir::read(copy), TempDir::read(original));
  EXPECT_EQ(run_command({copy.string()}, 30s).exit_status, 0) << "still executable";
  const auto second = copy_into_private_temp(original, UPDATER_COPY_PREFIX);
  EXPECT_NE(second.parent_path(), folder) << "a fresh folder each time";
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(second.parent_path());
}

// A child with a parent-death signal ends when the thread that started it ends, as it would when
// this program ends; it gets further descriptors at the numbers asked for; and its end can be
// awaited on an event loop without blocking it.
TEST(ChildProcess, ParentDeathSignalEndsTheChildWithItsStarter) {
  std::optional<ChildProcess> child;
  std::thread starter([&] {
    ChildOptions o;
    o.parent_death_signal = SIGKILL;
    child.emplace(std::vector<std::string>{"sleep", "60"}, o);
  });
  starter.join();
  EXPECT_EQ(child->wait_for_exit(30s), 128 + SIGKILL);

  ChildOptions o;
  o.parent_death_signal = SIGKILL;
  EXPECT_THROW(ChildProcess(std::vector<std::string>{"velmora-no-such-program"}, o), OsError);
  ChildProcess plain(std::vector<std::string>{"true"}, o);
  EXPECT_EQ(plain.finish(), 0);
}

TEST(ChildProcess, ExtraDescriptorsReachTheChildAtTheirNumbers) {
  for (const bool with_death_signal : {false, true}) {
    SCOPED_TRACE(with_death_signal ? "fork and exec" : "posix_spawn");
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    ChildOptions o;
    o.parent_death_signal = with_death_signal ? SIGKILL : 0;
    // The pipe ends may themselves be numbered 3 or 4: mapping them must not overwrite one another.
    o.extra_fds = {{3, to_child[0]}, {4, from_child[1]}};
    ChildProcess child(sh("read line <&3; echo \"got:$line\" >&4"), o);
    ::close(to_child[0]);
    ::close(from_child[1]);
    ASSERT_EQ(::write(to_child[1], "hello\n", 6), 6);
    ::close(to_child[1]);
    char buf[64] = {};
    std::string got;
    for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(from_child[0]);
    EXPECT_EQ(got, "got:hello\n");
    EXPECT_EQ(child.finish(), 0);
  }
}

// The descriptors a running child holds, by number: what /proc/PID/fd/N links to.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  return fds;
}

std::string link_of(int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

TEST(ChildProcess, AChildHoldsOnlyItsStandardStreamsAndTheDescriptorsHandedToIt) {
  // What a careless start would hand on: a pipe and a listening socket opened without
  // close-on-exec, as a library or an event loop opens them.
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_EQ(::fcntl(listening.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  for (const bool with_death_signal : {false, true}) {
    for (const bool handed : {false, true}) {
      SCOPED_TRACE(std::string(with_death_signal ? "fork and exec" : "posix_spawn") +
                   (handed ? ", a pipe pair on 3 and 4" : ", nothing handed"));
      int a[2], b[2];
      ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
      ChildOptions o;
      o.parent_death_signal = with_death_signal ? SIGKILL : 0;
      if (handed) o.extra_fds = {{3, a[0]}, {4, b[1]}};
      ChildProcess child(std::vector<std::string>{"sleep", "60"}, o);
      // The constructor returns once the exec has happened; the program's loader still opens
      // and closes its libraries for a moment. What it was given stays.
      const std::vector<int> expected = handed ? std::vector<int>{0, 1, 2, 3, 4} : std::vector<int>{0, 1, 2};
      std::map<int, std::string> fds;
      std::vector<int> numbers;
      for (const auto deadline = std::chrono::steady_clock::now() + 20s;
           numbers != expected && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        fds = open_descriptors(child.pid());
        numbers.clear();
        for (const auto& [n, target] : fds) numbers.push_back(n);
      }
      EXPECT_EQ(numbers, expected) << ::testing::PrintToString(fds);
      if (handed) {
        EXPECT_EQ(fds.at(3), link_of(a[0]));
        EXPECT_EQ(fds.at(4), link_of(b[1]));
      }
      for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
    }
  }
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

TEST(ChildProcess, ItsEndIsAwaitedOnTheEventLoop) {
  asio::io_context io;
  ChildProcess sleeper(std::vector<std::string>{"sleep", "60"});
  ChildProcess quick(sh("exit 3"));
  std::optional<int> early = 0, late, quick_code;
  int ticks = 0;
  // The ticker stops on `waits_done`, not on its cancel alone: a wait that expired just before
  // the cancel has its handler queued already, and it comes with no error.
  bool waits_done = false;
  asio::steady_timer ticker(io);
  std::function<void()> tick = [&] {
    ++ticks;
    ticker.expires_after(5ms);
    ticker.async_wait([&](const boost::system::error_code& ec) {
      if (!ec && !waits_done) tick();
    });
  };
  tick();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    quick_code = co_await quick.async_wait_for_exit(30s);
    early = co_await sleeper.async_wait_for_exit(100ms);  // still running: none
    sleeper.signal(SIGKILL);
    late = co_await sleeper.async_wait_for_exit(30s);
    waits_done = true;
    ticker.cancel();
  }, asio::detached);
  io.run();
  EXPECT_EQ(quick_code, 3);
  EXPECT_EQ(early, std::nullopt);
  EXPECT_EQ(late, 128 + SIGKILL);
  EXPECT_GT(ticks, 3) << "the loop went on running while the waits waited";
}

}  // namespace
}  // namespace velmora::platform
