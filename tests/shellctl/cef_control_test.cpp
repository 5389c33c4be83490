// The window controller driving a fake velmora-shell on a real event loop: the shell's command
// line, the channel's replies and events, the shell's misbehaviour, and stop.
#include "shellctl/cef_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::shellctl {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

class CefControlTest : public ::testing::Test {
 protected:
  CefOptions options(std::filesystem::path exe = FAKE_SHELL) {
    CefOptions o;
    o.profile_name = "content_profile";
    o.shell_exe = std::move(exe);
    o.shell_cache = dir_ / "shell_cache";
    o.relaunch_command = "\"/opt/velmora/Velmora\"";
    o.raise_pause = 1ms;
    return o;
  }

  // Runs the loop until `done` holds (the shells' readers keep it busy for ever); a generous
  // deadline turns a wait that never ends into a failure.
  template <class Pred>
  void until(Pred done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never got there";
      io_.run_one_for(100ms);
    }
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Runs `task` on the loop until it ends, giving its result.
  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    until([&] { return ready(fut); });
    return fut.get();
  }

  std::vector<std::string> commands() const {
    std::ifstream in(dir_ / "shell_cache/content_profile/commands.txt");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static StartRequest at(std::string url) {
    StartRequest r;
    r.content_url = std::move(url);
    return r;
  }

  TempDir dir_;
  asio::io_context io_;
};

TEST_F(CefControlTest, CommandLineCarriesTheWindowsOptionsInOrder) {
  CefControl c(io_.get_executor(), options("/opt/velmora shell/velmora-shell"));
  const std::string exe = "/opt/velmora shell/velmora-shell";
  const std::string cache = "--cache=" + (dir_ / "shell_cache/content_profile").string();
  const std::string pid = "--parent-pid=" + std::to_string(::getpid());
  const std::vector<std::string> tail = {"--app-id=OrrindaleInteractive.VelmoraStudio",
                                         "--relaunch-cmd=\"/opt/velmora/Velmora\"", "--relaunch-name=Velmora",
                                         "--relaunch-icon=" + exe + ",-101"};
  struct Case {
    StartRequest request;
    std::optional<std::array<int, 4>> placement;
    std::vector<std::string> middle;  // between --parent-pid and the taskbar arguments
    std::string mode, width, height;
  };
  StartRequest plain = at("http://127.0.0.1:8080/");
  StartRequest full = plain;
  full.kiosk_mode = false;
  full.screen_position = std::pair{0, 0};
  full.window_size = std::pair{800, 600};
  full.device_scale = 1.0;
  full.window_state = "maximized";
  StartRequest normal_state = plain;
  normal_state.window_state = "minimized";
  normal_state.device_scale = 0.0;
  normal_state.screen_position = std::pair{-1920, -5};
  const Case cases[] = {
      {plain, std::nullopt, {}, "kiosk", "1920", "1080"},
      {full,
       std::array<int, 4>{-1920, 0, 1280, 720},
       {"--x=0", "--y=0", "--placement=-1920,0,1280,720", "--scale=1.0", "--state=maximized"},
       "window",
       "800",
       "600"},
      {normal_state, std::nullopt, {"--x=-1920", "--y=-5", "--scale=0.0"}, "kiosk", "1920", "1080"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> want = {exe,           "--mode=" + k.mode,     "--url=http://127.0.0.1:8080/", cache,
                                     "--width=" + k.width, "--height=" + k.height, pid};
    want.insert(want.end(), k.middle.begin(), k.middle.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(c.shell_arguments(k.request, k.placement), want) << k.mode << " " << k.width;
  }
}

TEST_F(CefControlTest, MissingShellFailsAfterRecordingModeAndZoom) {
  CefControl c(io_.get_executor(), options(dir_ / "no-shell"));
  StartRequest r = at("http://x/");
  r.kiosk_mode = false;
  r.zoom_level = 1.234;
  try {
    run(c.start(r));
    FAIL() << "start succeeded without a shell";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "velmora-shell not found at " + (dir_ / "no-shell").string() +
                                         ". From source, run tools\\build_shell first.");
  }
  EXPECT_FALSE(c.is_kiosk());
  EXPECT_DOUBLE_EQ(c.zoom_level(), 1.23);
  EXPECT_FALSE(c.is_running());
}

// One run of a well-behaved shell: the channel reads past the junk, the window operations turn
// into their commands and their replies into results, and stop sends "quit".
TEST_F(CefControlTest, RunsAShellThroughStartOperationsAndStop) {
  LogCapture logs("DEBUG");
  CefControl c(io_.get_executor(), options());
  EXPECT_EQ(c.viewport(), (std::pair{1920, 1080}));
  StartRequest r = at("fake://ok");
  r.zoom_level = 1.25;
  run(c.start(r));
  EXPECT_TRUE(c.is_running());
  EXPECT_EQ(c.viewport(), (std::pair{1280, 720}));  // the CRLF "ready" with 1280.0
  EXPECT_EQ(logs.count("DEBUG: shell[content_profile]: [1226/101010.123:INFO:engine.cc(42)] starting up"), 1);
  EXPECT_EQ(logs.count("shell[content_profile]: a diagnostic on the error stream"), 1);
  EXPECT_EQ(logs.count("WARNING: page[content_profile] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes (s.js:7)"), 1);
  EXPECT_EQ(logs.count("DEBUG: shell[content_profile]: 42"), 1);
  EXPECT_EQ(logs.count("ERROR: GPU renderer (content_profile): Google SwiftShader"), 1);
  EXPECT_EQ(logs.count("Shell started (kiosk): fake://ok (viewport 1280x720)"), 1);

  run(c.click(0.5, 0.25));
  EXPECT_EQ(logs.count("INFO: Click at (640, 180) [norm: 0.500, 0.250]"), 1);
  EXPECT_FALSE(run(c.minimize_os_window()));
  EXPECT_EQ(logs.count("WARNING: Could not minimise the window: minimize failed"), 1);
  run(c.execute_gesture_action("jump"));
  EXPECT_EQ(logs.count("Unknown gesture action: jump"), 1);
  run(c.execute_gesture_action("next_slide"));
  EXPECT_EQ(run(c.window_bounds()), (WindowBoundsInfo{-1920, 10, 800, 600, "normal"}));
  run(c.bring_to_front());
  EXPECT_EQ(logs.count("Shell window is in front (attempt 3)"), 1);
  EXPECT_TRUE(run(c.navigate("fake://next")));
  EXPECT_EQ(c.viewport(), (std::pair{1280, 600}));  // width 0 keeps the width
  EXPECT_DOUBLE_EQ(run(c.zoom_in()), 1.35);
  EXPECT_TRUE(run(c.is_healthy()));
  try {
    run(c.send("refuse"));
    FAIL();
  } catch (const ShellError& e) {
    EXPECT_STREQ(e.what(), "no window");
  }
  EXPECT_EQ(run(c.pick_file("/srv/media", "Choose", "Videos", "*.mp4")), "/srv/media/*.mp4");
  EXPECT_EQ(run(c.pick_file("/srv/media", "cancel", "Videos", "*.mp4")), std::nullopt);
  run(c.send("both"));  // an object with "id" and "event" is a reply only
  EXPECT_TRUE(c.is_running());
  run(c.stop());
  EXPECT_FALSE(c.is_running());
  EXPECT_EQ(logs.count("INFO: Shell stopped"), 1);
  EXPECT_EQ(logs.count("exited on its own"), 0);

  const auto args = TempDir::read(dir_ / "shell_cache/content_profile/args.txt");
  EXPECT_NE(args.find("cwd=" + std::filesystem::path(FAKE_SHELL).parent_path().string() + "\n"), std::string::npos)
      << args;

  const auto sent = commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Json::parse(sent.front())["id"], 1);
  EXPECT_EQ(Json::parse(sent.front())["op"], "eval");
  EXPECT_NE(sent.front().find("})(1.25)\"}"), std::string::npos) << sent.front();
  EXPECT_EQ(Json::parse(sent.back())["op"], "quit");
  const auto last_id = Json::parse(sent.back())["id"].get<int>();

  // A new start goes on counting ids.
  run(c.start(at("fake://ok")));
  run(c.stop());
  EXPECT_EQ(Json::parse(commands()[sent.size()])["id"], last_id + 1);
}

// A shell that dies with commands waiting: they fail at once with "shell is not running" (not
// after their wait), and the operator-close path runs once.
TEST_F(CefControlTest, ShellCrashFailsWaitingCommandsAtOnce) {
  LogCapture logs;
  auto o = options();
  o.reply_timeout = std::chrono::hours(1);
  CefControl c(io_.get_executor(), o);
  int closes = 0;
  c.set_user_close_handler([&] { ++closes; });
  run(c.start(at("fake://ok")));
  auto outcome = [&](std::string op) -> Task<std::string> {
    try {
      co_await c.send(op);
      co_return "ok";
    } catch (const std::exception& e) {
      co_return e.what();
    }
  };
  auto hang = asio::co_spawn(io_, outcome("hang"), asio::use_future);
  auto crash = asio::co_spawn(io_, outcome("crash"), asio::use_future);
  until([&] { return ready(hang) && ready(crash); });
  EXPECT_EQ(hang.get(), "shell is not running");
  EXPECT_EQ(crash.get(), "shell is not running");
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(c.is_running());
  EXPECT_EQ(logs.count("WARNING: Shell (content_profile) exited on its own"), 1);
  EXPECT_EQ(run(outcome("ping")), "shell is not running");
  run(c.stop());

  // A shell that takes "navigate" and then ends has loaded nothing.
  run(c.start(at("fake://ok")));
  EXPECT_FALSE(run(c.navigate("fake://gone")));
  EXPECT_EQ(logs.count("ERROR: Navigate failed: velmora-shell exited while loading fake://gone"), 1);
  EXPECT_FALSE(c.is_running());
  run(c.stop());
}

TEST_F(CefControlTest, StartFailsWhenTheShellEndsOrNeverLoads) {
  LogCapture logs;
  auto o = options();
  o.ready_timeout = 300ms;
  CefControl c(io_.get_executor(), o);
  int closes = 0;
  c.set_user_close_handler([&] { ++closes; });
  struct Case {
    const char* url;
    std::string error;
    int closes;
  };
  for (const Case& k : {Case{"fake://die", "velmora-shell exited while loading fake://die", 1},
                        Case{"fake://silent", "velmora-shell did not load fake://silent within 0s", 1}}) {
    try {
      run(c.start(at(k.url)));
      FAIL() << k.url;
    } catch (const ShellError& e) {
      EXPECT_EQ(e.what(), k.error);
    }
    EXPECT_EQ(closes, k.closes) << k.url;
    EXPECT_FALSE(c.is_running()) << k.url;
    run(c.stop());
  }
}

// A hung command times out without text; stop fails what still waits with "shell stopped" and
// kills a shell that does not end after "quit".
TEST_F(CefControlTest, TimeoutsAndStopOfAStubbornShell) {
  for (const char* url : {"fake://stubborn", "fake://deaf"}) {
    LogCapture logs;
    auto o = options();
    o.reply_timeout = 200ms;
    o.stop_timeout = 200ms;
    CefControl c(io_.get_executor(), o);
    int closes = 0;
    c.set_user_close_handler([&] { ++closes; });
    run(c.start(at(url)));
    EXPECT_THROW(run(c.send("hang")), ShellTimeout);
    run(c.move_cursor(0.1, 0.1));  // the next command is unaffected
    std::string waiting;
    auto slow = [&]() -> Task<void> {
      try {
        co_await c.send("hang", Json::object(), std::chrono::milliseconds(60000));
      } catch (const std::exception& e) {
        waiting = e.what();
      }
    };
    asio::co_spawn(io_, slow(), asio::detached);
    run(c.stop());
    until([&] { return !waiting.empty(); });
    EXPECT_EQ(waiting, "shell stopped") << url;
    EXPECT_EQ(closes, 0) << url;
    EXPECT_EQ(logs.count("exited on its own"), 0) << url;
    EXPECT_EQ(logs.count("Shell stopped"), 1) << url;
    EXPECT_FALSE(c.is_running());
  }
}

}  // namespace
}  // namespace velmora::shellctl
