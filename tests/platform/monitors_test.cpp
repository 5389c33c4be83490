// The screen and process-window rules against a scripted desktop: ordering, the content-screen
// choice, which window is a process's window and which screen a window is on.
#include "platform/monitors.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace velmora::platform {
namespace {

// Drives the screen and window rules with made-up screens and windows, so every expected result
// follows from numbers in the test itself. A test fills the scripted desktop's lists and then
// calls the free functions on it; the pure choices (which screen, which window, which screen for a
// rectangle) take their lists directly and need no desktop. Operations on a window end in one
// recorder, which lets a test check both the answer and which handles were asked for. Its switches
// are read at each call, so a test can make the desktop fail or refuse halfway through.
ScreenInfo screen(std::string device, int x, int y, int w, int h, bool primary = false) {
  return {std::move(device), {x, y, w, h}, primary};
}

// Builds the expected entry, working out the orientation independently of the code under test.
// Only a height strictly above the width is portrait, so 1200x1200 counts as landscape.
MonitorEntry entry(std::string device, int x, int y, int w, int h, bool primary) {
  return {std::move(device), x, y, w, h, primary, h > w ? "portrait" : "landscape"};
}

// A desktop that reports what the test gives it and counts the window operations it is asked.
class ScriptedDesktop final : public Desktop {
 public:
  std::vector<ScreenInfo> screen_list;
  std::vector<WindowInfo> window_list;
  // Affects screens() only: windows() still answers, so a test can find a window while its screen
  // cannot be read.
  bool fail_screens = false;
  // The result of every window operation. The handle is recorded whatever this says.
  bool answer = true;
  std::vector<std::uint64_t> asked;

  std::vector<ScreenInfo> screens() override {
    if (fail_screens) throw OsError("screen enumeration failed");
    return screen_list;
  }
  std::vector<WindowInfo> windows() override { return window_list; }
  bool raise(std::uint64_t h) override { return ask(h); }
  bool minimize(std::uint64_t h) override { return ask(h); }
  bool restore(std::uint64_t h) override { return ask(h); }
  // The rectangle is dropped and window_list stays as it was, so a window keeps its scripted place
  // even after a successful call.
  bool place(std::uint64_t h, const Rect&) override { return ask(h); }

 private:
  bool ask(std::uint64_t h) {
    asked.push_back(h);
    return answer;
  }
};

TEST(Monitors, PrimaryFirstOthersInReportedOrderWithRealOffsetsAndOrientation) {
  ScriptedDesktop d;
  // The primary is deliberately reported second, so a plain copy of this order would fail. The
  // negative offsets must come through unshifted.
  d.screen_list = {screen("DP-1", -1080, -200, 1080, 1920), screen("HDMI-1", 0, 0, 1920, 1080, true),
                   screen("DP-2", 1920, -1200, 1200, 1200)};
  const std::vector<MonitorEntry> got = list_monitors(d);
  const std::vector<MonitorEntry> want = {entry("HDMI-1", 0, 0, 1920, 1080, true),
                                          entry("DP-1", -1080, -200, 1080, 1920, false),
                                          entry("DP-2", 1920, -1200, 1200, 1200, false)};
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[1].orientation, "portrait");
  EXPECT_EQ(got[2].orientation, "landscape");  // square
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(to_json(got[1]).dump(),
            R"({"device":"DP-1","x":-1080,"y":-200,"width":1080,"height":1920,"primary":false,"orientation":"portrait"})");
}

TEST(Monitors, FindIsExactTextAndEnumerationFailuresPassThrough) {
  ScriptedDesktop d;
  d.screen_list = {screen("HDMI-1", 0, 0, 1920, 1080, true), screen("DP-1", 1920, 0, 1280, 1024)};
  // Asserted, because the next line dereferences the result.
  ASSERT_TRUE(find_monitor(d, "DP-1"));
  EXPECT_EQ(find_monitor(d, "DP-1")->x, 1920);
  EXPECT_FALSE(find_monitor(d, "dp-1"));
  EXPECT_FALSE(find_monitor(d, ""));
  // The same screens are still in the list, so the error must come through instead of an empty or
  // stale answer.
  d.fail_screens = true;
  EXPECT_THROW(list_monitors(d), OsError);
  EXPECT_THROW(find_monitor(d, "DP-1"), OsError);
}

TEST(Monitors, ChooseScreen) {
  const MonitorEntry primary = entry("HDMI-1", 0, 0, 1920, 1080, true);
  const MonitorEntry side = entry("DP-1", 1920, 0, 1080, 1920, false);
  const std::vector<MonitorEntry> two = {primary, side};
  const std::string not_attached = "The selected public display screen (DP-9) is not attached. Pick another screen on the Output page.";
  struct Case {
    const char* name;
    std::string selected;
    std::optional<std::string> dashboard;
    std::vector<MonitorEntry> attached;
    std::optional<MonitorEntry> want;
    // Decides how the case is checked: when it is set, the call must throw and `want` is not
    // looked at.
    std::string error;  // when not empty: the text of the expected Error
  };
  const std::vector<Case> cases = {
      {"automatic, no dashboard screen: the primary", "", std::nullopt, two, primary, ""},
      {"automatic, empty dashboard name: the primary", "", "", two, primary, ""},
      {"automatic, dashboard on the side screen", "", "DP-1", two, side, ""},
      {"automatic, dashboard screen gone: the primary", "", "DP-9", two, primary, ""},
      {"automatic, nothing attached: none", "", "DP-1", {}, std::nullopt, ""},
      {"explicit attached, whatever the dashboard", "DP-1", "HDMI-1", two, side, ""},
      {"explicit is exact text", "dp-1", std::nullopt, two, std::nullopt,
       "The selected public display screen (dp-1) is not attached. Pick another screen on the Output page."},
      {"explicit not attached", "DP-9", "HDMI-1", two, std::nullopt, not_attached},
      {"explicit with nothing attached", "DP-9", std::nullopt, {}, std::nullopt, not_attached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(choose_screen(c.selected, c.dashboard, c.attached), c.want);
    } else {
      // Caught by hand because the message is compared word for word, including the screen name it
      // quotes.
      try {
        choose_screen(c.selected, c.dashboard, c.attached);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST(Monitors, ProcessWindowIsItsBiggestVisibleOne) {
  // All windows sit at the origin, so only owner, visibility, area and list order can decide.
  const auto win = [](std::uint64_t h, std::optional<std::int64_t> pid, bool visible, int w, int hgt) {
    return WindowInfo{h, pid, visible, {0, 0, w, hgt}};
  };
  struct Case {
    const char* name;
    std::vector<WindowInfo> windows;
    std::optional<std::uint64_t> want;
  };
  // Areas decide, not one side: 200x20 is 4000 against 921600 for 1280x720, while 100x100 and
  // 50x200 are both 10000, so the earlier handle, 3, wins.
  const std::vector<Case> cases = {
      {"tooltip and main window", {win(1, 42, true, 200, 20), win(2, 42, true, 1280, 720)}, 2},
      {"equal areas: the first listed", {win(3, 42, true, 100, 100), win(4, 42, true, 50, 200)}, 3},
      {"invisible windows only", {win(5, 42, false, 1280, 720)}, std::nullopt},
      {"zero-area windows only", {win(6, 42, true, 0, 720), win(7, 42, true, 1280, 0)}, std::nullopt},
      {"bigger windows of other processes or of none",
       {win(8, 7, true, 4000, 4000), win(9, std::nullopt, true, 4000, 4000), win(10, 42, true, 10, 10)}, 10},
      {"no windows", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_window_for_pid(c.windows, 42), c.want);
  }
}

TEST(Monitors, ScreenOfAWindow) {
  const std::vector<ScreenInfo> screens = {screen("HDMI-1", 0, 0, 1920, 1080, true),
                                           screen("DP-1", 1920, 0, 1920, 1080)};
  struct Case {
    const char* name;
    Rect window;
    std::optional<std::string> want;
  };
  // The first window spans x from -11 to 1931: it covers all of HDMI-1 and only an 11-pixel strip
  // of DP-1. The third spans 1800 to 2600, 120 pixels wide on HDMI-1 and 680 on DP-1, so its
  // top-left corner does not decide.
  const std::vector<Case> cases = {
      {"maximised, overhanging its screen", {-11, -11, 1942, 1102}, "HDMI-1"},
      {"maximised on the second screen", {1909, -11, 1942, 1102}, "DP-1"},
      {"across both: the bigger share", {1800, 100, 800, 600}, "DP-1"},
      {"on no screen: the nearest", {-900, 3000, 400, 300}, "HDMI-1"},
      {"on no screen, right of the second", {5000, 10, 400, 300}, "DP-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ScreenInfo> got = screen_for_rect(c.window, screens);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->device, c.want);
  }
  // With no screens there is no nearest one either, so the result is empty.
  EXPECT_FALSE(screen_for_rect({0, 0, 100, 100}, {}));
}

TEST(Monitors, WindowOperationsGoThroughTheProcessWindowOnly) {
  ScriptedDesktop d;
  d.screen_list = {screen("HDMI-1", 0, 0, 1920, 1080, true), screen("DP-1", 1920, 0, 1920, 1080)};
  // Window 11 is larger and listed first but invisible, so 12 is the process's window. Its left
  // edge at 2000 lies within DP-1, which runs from 1920 to 3840.
  d.window_list = {{11, 42, false, {0, 0, 1920, 1080}}, {12, 42, true, {2000, 0, 800, 600}}};
  EXPECT_EQ(window_for_pid(d, 42), 12u);
  EXPECT_EQ(monitor_for_pid(d, 42), "DP-1");
  EXPECT_TRUE(raise_window_for_pid(d, 42));
  EXPECT_TRUE(minimize_window_for_pid(d, 42));
  EXPECT_TRUE(place_window_for_pid(d, 42, {2000, 0, 800, 600}));  // it has that place already: nothing asked
  d.answer = false;  // the desktop's final state says it did not happen
  EXPECT_FALSE(restore_window_for_pid(d, 42));
  // Differs from the window's scripted place, so this time the desktop is asked and its refusal is
  // passed on.
  EXPECT_FALSE(place_window_for_pid(d, 42, {1920, 0, 1920, 1080}));
  // One entry each for raise, minimise, restore and the second placement. A fifth would mean the
  // placement that changed nothing had been sent, and an 11 that the hidden window was touched.
  EXPECT_EQ(d.asked, (std::vector<std::uint64_t>{12, 12, 12, 12}));

  // A process with no window: nothing is asked of the desktop.
  d.asked.clear();
  EXPECT_FALSE(window_for_pid(d, 7));
  EXPECT_FALSE(monitor_for_pid(d, 7));
  EXPECT_FALSE(raise_window_for_pid(d, 7));
  EXPECT_FALSE(minimize_window_for_pid(d, 7));
  EXPECT_FALSE(restore_window_for_pid(d, 7));
  EXPECT_FALSE(place_window_for_pid(d, 7, {0, 0, 10, 10}));
  EXPECT_TRUE(d.asked.empty());

  // The window's screens cannot be read: no name rather than an error.
  d.fail_screens = true;
  // Process 42 still has its window, so the empty answer comes from the failed screen query, which
  // list_monitors would let through as an OsError.
  EXPECT_FALSE(monitor_for_pid(d, 42));
}

TEST(Monitors, EmptyDesktopHasNothing) {
  const auto d = empty_desktop();
  EXPECT_TRUE(list_monitors(*d).empty());
  EXPECT_FALSE(find_monitor(*d, "HDMI-1"));
  EXPECT_FALSE(window_for_pid(*d, 1));
  EXPECT_FALSE(monitor_for_pid(*d, 1));
  // Having no window to raise is reported as false, not as an error.
  EXPECT_FALSE(raise_window_for_pid(*d, 1));
}

}  // namespace
}  // namespace velmora::platform
