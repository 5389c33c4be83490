// The owner of the offscreen shell: the real velmora-shell rendering a loopback page into the
// frame sender, and small stand-in shells (scripts) for the ways a shell ends by itself.
#include "shellctl/spout_output.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "../../shell/src/frame_share.h"
#include "../../shell/tests/shell_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::shellctl {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LogCapture;
using velmora::testing::TempDir;

// A stand-in shell: a script printing `lines` (merged streams) and ending with `code`.
std::filesystem::path script_shell(const TempDir& dir, const std::string& body) {
  const auto path = dir.write("fake-shell", "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

SpoutOutputOptions options_for(const TempDir& dir, std::optional<std::filesystem::path> exe) {
  SpoutOutputOptions o;
  o.shell_exe = std::move(exe);
  o.shell_cache = dir / "data/shell_cache";
  return o;
}

// Polls `done` until it holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred done) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(SpoutOutput, WithoutAShellProgramNothingHappens) {
  TempDir dir;
  SpoutOutput out(options_for(dir, std::nullopt));
  out.apply(true, "http://127.0.0.1/x", "1920x1080", 30);
  EXPECT_EQ(out.stats(), Json::parse(R"({"spout_available":false,"spout_running":false,"spout_fps":null,"spout_error":null})"));
}

TEST(SpoutOutput, StartRefusesAMissingProgramAndABadSize) {
  TempDir dir;
  SpoutOutput missing(options_for(dir, dir / "nowhere/velmora-shell"));
  try {
    missing.apply(true, "http://x/", "1920x1080", 30);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "nowhere/velmora-shell").string()), std::string::npos);
  }
  EXPECT_FALSE(missing.running());
  SpoutOutput out(options_for(dir, script_shell(dir, "sleep 600\n")));
  for (const char* size : {"1920X1080", "1920", "1x2x3"}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(out.apply(true, "http://x/", size, 30), ValueError);
    EXPECT_FALSE(out.running());
  }
}

TEST(SpoutOutput, ShellsThatEndByThemselvesLeaveTheirReason) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a fatal set-up line and code 2",
       "echo '{\"event\":\"started\",\"pid\":1,\"url\":\"x\"}'\necho 'FATAL: frame sender set-up failed: test' >&2\nexit 2\n",
       "FATAL: frame sender set-up failed: test"},
      {"a line that says something failed, in any case, is the error and outlives the exit code",
       "echo 'sender ready'\necho 'OpenSharedResource1 FAILED hr=80070057'\necho 'frame sent'\nexit 3\n",
       "OpenSharedResource1 FAILED hr=80070057"},
      {"FATAL counts anywhere in a line, in capitals only",
       "echo 'a fatal mistake, not reported'\necho 'shell: FATAL: Chromium ended under the shell'\nexit 3\n",
       "shell: FATAL: Chromium ended under the shell"},
      {"lines without either word leave the exit code", "echo 'a fatal mistake'\necho 'all good'\nexit 3\n",
       "velmora-shell exited with code 3"},
      {"a page that does not load",
       "echo '{\"event\":\"load_error\",\"code\":-105,\"error\":\"net::ERR_NAME_NOT_RESOLVED\",\"url\":\"http://n/\"}'\n"
       "echo '{\"event\":\"stats\",\"fps\":59,\"path\":\"cpu\"}'\nexit 0\n",
       "page failed to load: net::ERR_NAME_NOT_RESOLVED (http://n/)"},
      {"killed from outside", "kill -9 $$\n", "velmora-shell exited with code 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture logs;
    SpoutOutput out(options_for(dir, script_shell(dir, c.script)));
    out.apply(true, "http://127.0.0.1/page", "640x360", 30);
    // The reader's report of the end comes last: after it, the state is final.
    ASSERT_TRUE(eventually([&] { return logs.has("WARNING: Spout output stopped by itself: " + c.error); }))
        << out.stats().dump();
    EXPECT_FALSE(out.running());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(out.stats()["spout_fps"], nullptr);
    // The next apply starts afresh even with the same settings.
    const auto starts = out.starts();
    out.apply(true, "http://127.0.0.1/page", "640x360", 30);
    EXPECT_EQ(out.starts(), starts + 1);
  }
}

// A shell that ignores SIGTERM and leaves a child holding its output open: stop() kills it when
// its 5 s are up and does not wait for that output to end (the reader would wait for the child).
TEST(SpoutOutput, StopEndsAShellThatIgnoresTerminationWithinItsTime) {
  TempDir dir;
  LogCapture logs;
  const auto child_pid = dir / "child.pid";
  SpoutOutputOptions o = options_for(dir, script_shell(dir, "trap '' TERM\nsleep 600 &\necho $! > " +
                                                              child_pid.string() + "\necho ready\nwait\n"));
  ASSERT_EQ(o.stop_wait, 5000ms);
  SpoutOutput out(o);
  out.apply(true, "http://127.0.0.1/page", "640x360", 30);
  ASSERT_TRUE(eventually([&] { return logs.has("INFO: shell: ready"); }));
  const auto begun = std::chrono::steady_clock::now();
  out.stop();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_FALSE(out.running());
  EXPECT_TRUE(logs.has("INFO: Spout output stopped"));
  // The shell's 5 s for an orderly end, then the kill and the reader's end, which take moments.
  EXPECT_GE(took, 5000ms);
  EXPECT_LT(took, 6500ms);
  const pid_t child = std::stoi(TempDir::read(child_pid));
  ::kill(child, SIGKILL);
}

TEST(SpoutOutput, TheRealShellFeedsTheFrameSenderAndFollowsTheSettings) {
  velmora::shell::testing::PageServer server;
  server.page("/anim", R"(<!doctype html><html><body style="margin:0"><div id="b"
    style="width:50px;height:50px;background:#00ff00"></div><script>
    let i = 0; (function f() { b.style.marginLeft = ((i++) & 63) + 'px'; requestAnimationFrame(f); })();
    </script></body></html>)");
  TempDir dir;
  LogCapture logs;
  SpoutOutput out(options_for(dir, std::filesystem::path(VELMORA_SHELL)));
  const auto args = out.arguments("http://u/", "640", "360", 25);
  EXPECT_EQ(args[1], "--mode=offscreen");
  EXPECT_EQ(args[3], "--cache=" + (dir / "data/shell_cache").string());
  EXPECT_EQ(args[7], "--sender=Velmora");
  EXPECT_EQ(args[8], "--parent-pid=" + std::to_string(::getpid()));

  out.apply(true, server.url("/anim"), "320x180", 25);
  EXPECT_TRUE(out.running());
  ASSERT_TRUE(eventually([&] { return out.stats()["spout_fps"].is_number(); })) << out.stats().dump();
  EXPECT_EQ(out.stats()["spout_error"], nullptr);  // the CPU path is this platform's normal one
  velmora::shell::FrameReader reader(SpoutOutput::SENDER_NAME);
  std::optional<velmora::shell::SharedFrame> frame;
  ASSERT_TRUE(eventually([&] { return (frame = reader.read()).has_value(); }));
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 180u);

  // The same settings leave the shell alone; another frame rate restarts it.
  out.apply(true, server.url("/anim"), "320x180", 25);
  EXPECT_EQ(out.starts(), 1u);
  out.apply(true, server.url("/anim"), "320x180", 20);
  EXPECT_EQ(out.starts(), 2u);
  EXPECT_TRUE(out.running());

  out.apply(false, server.url("/anim"), "320x180", 20);
  EXPECT_FALSE(out.running());
  EXPECT_EQ(out.stats()["spout_fps"], nullptr);
  EXPECT_EQ(out.stats()["spout_error"], nullptr);
  int stopped = 0;
  for (const auto& l : logs.lines()) stopped += l.find("INFO: Spout output stopped") != std::string::npos;
  EXPECT_EQ(stopped, 2);
  // The orderly stop withdrew the sender.
  EXPECT_THROW(velmora::shell::FrameReader{SpoutOutput::SENDER_NAME}, std::runtime_error);
}

// Chromium ending under the offscreen shell (killed) ends the shell, whose line about it is the
// output's error: the Output page shows why the sender went away.
TEST(SpoutOutput, ChromiumKilledUnderTheRealShellIsTheError) {
  velmora::shell::testing::PageServer server;
  server.page("/still", "<!doctype html><html><body>still</body></html>");
  TempDir dir;
  LogCapture logs;
  SpoutOutput out(options_for(dir, std::filesystem::path(VELMORA_SHELL)));
  out.apply(true, server.url("/still"), "320x180", 25);
  ASSERT_TRUE(eventually([&] { return logs.has("INFO: shell pid "); }));
  // The shell's browser: the process below it whose profile is in the shell's cache folder.
  const std::string profile = "--user-data-dir=" + (dir / "data/shell_cache/chromium").string();
  pid_t browser = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(profile + " ") != std::string::npos && cmdline.find("--type=") == std::string::npos) {
        browser = std::stoi(entry.path().filename());
        return true;
      }
    }
    return false;
  }));
  ::kill(browser, SIGKILL);
  const std::string error = "FATAL: Chromium ended under the shell: it was killed by signal 9";
  ASSERT_TRUE(eventually([&] { return logs.has("WARNING: Spout output stopped by itself: " + error); }))
      << out.stats().dump();
  EXPECT_FALSE(out.running());
  EXPECT_EQ(out.error(), error);
}

}  // namespace
}  // namespace velmora::shellctl
