// What the content and dashboard windows are opened with, worked out from the display settings:
// the screen, the form, the size and the device scale of the show, the operator's errors, and
// the dashboard's remembered place.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "main/window_operations.h"

namespace velmora::server {
namespace {

// A square screen counts as landscape, since only a height greater than the width gives
// "portrait".
platform::MonitorEntry screen(const std::string& device, int x, int y, int w, int h, bool primary = false) {
  return {device, x, y, w, h, primary, h > w ? "portrait" : "landscape"};
}

// The size is a Json rather than a string so that the error cases can pass a number or a boolean
// through the same helper. An empty monitor name leaves the choice of screen automatic.
Json display(const std::string& mode, const std::string& resolution = "native", const Json& size = "1280x720",
             const std::string& monitor = "") {
  return Json{{"public_display_mode", mode},
              {"public_display_monitor", monitor},
              {"public_display_resolution", resolution},
              {"public_display_window_size", size}};
}

// DP-1 begins at x 1920, where HDMI-1 ends, so a planned position of (1920, 0) or (0, 0) is enough
// to tell which screen was chosen.
const std::vector<platform::MonitorEntry> TWO = {screen("HDMI-1", 0, 0, 1920, 1080, true),
                                                 screen("DP-1", 1920, 0, 3840, 2160)};

TEST(ContentWindowPlan, ScreenFormSizeAndScale) {
  struct Case {
    const char* name;
    Json raw;
    std::optional<std::string> dashboard_screen;
    std::vector<platform::MonitorEntry> attached;
    bool kiosk;
    std::optional<std::pair<int, int>> position, size;
    // An empty scale is not the same as 1.0: it expects the plan to leave the scale unset, as in
    // full screen with no screen attached.
    std::optional<double> scale;
  };
  // The dashboard's screen counts only while the monitor setting is empty. Windowed rows keep
  // scale 1 even with "hd" on the 4K screen, and spaces around the numbers of the size are
  // accepted. With no screens in full screen, the "bogus" resolution raises no error.
  const Case cases[] = {
      {"automatic follows the dashboard's screen, hd scales a 4K screen by 2", display("fullscreen", "hd"), "DP-1",
       TWO, true, std::pair{1920, 0}, std::pair{3840, 2160}, 2.0},
      {"native keeps the scale at 1", display("fullscreen", "native"), "DP-1", TWO, true, std::pair{1920, 0},
       std::pair{3840, 2160}, 1.0},
      {"automatic without a dashboard is the primary", display("fullscreen", "hd"), std::nullopt, TWO, true,
       std::pair{0, 0}, std::pair{1920, 1080}, 1.0},
      {"an explicit choice wins over the dashboard's screen", display("fullscreen", "native", "1280x720", "DP-1"),
       "HDMI-1", TWO, true, std::pair{1920, 0}, std::pair{3840, 2160}, 1.0},
      {"windowed: its own size at scale 1 in the screen's corner", display("windowed", "hd", " 1280 x 720 "), "DP-1",
       TWO, false, std::pair{1920, 0}, std::pair{1280, 720}, 1.0},
      {"no screens: nothing placed", display("fullscreen", "bogus"), std::nullopt, {}, true, std::nullopt,
       std::nullopt, std::nullopt},
      {"no screens, windowed: the size and scale 1 only", display("windowed"), std::nullopt, {}, false, std::nullopt,
       std::pair{1280, 720}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContentPlan plan = plan_content_window(c.raw, "http://x/", c.dashboard_screen, c.attached, 1.0);
    EXPECT_EQ(plan.start.kiosk_mode, c.kiosk);
    EXPECT_EQ(plan.start.screen_position, c.position);
    EXPECT_EQ(plan.start.window_size, c.size);
    EXPECT_EQ(plan.start.device_scale, c.scale);
    EXPECT_EQ(plan.start.url, "http://x/");
  }
}

TEST(ContentWindowPlan, HdScaleNeverBelowOne) {
  // Each expected scale is the shorter side divided by 1080, rounded to four decimals and raised
  // to 1 if smaller. For 3440x1440 that is 1440 / 1080 = 1.3333, although the width alone would
  // give 1.79. 2160x3840 gives 2.0 just as its landscape twin does, and 1366x768 would be 0.71, so
  // it stays at 1.
  const std::pair<std::pair<int, int>, double> table[] = {
      {{1920, 1080}, 1.0},    {{2560, 1440}, 1.3333}, {{3440, 1440}, 1.3333}, {{3840, 2160}, 2.0},
      {{5120, 2880}, 2.6667}, {{1080, 1920}, 1.0},    {{2160, 3840}, 2.0},    {{1366, 768}, 1.0}};
  // The doubles are compared exactly, so the rounding is part of the contract: an unrounded
  // 1.33333... would fail.
  for (const auto& [size, scale] : table) EXPECT_EQ(hd_device_scale(size.first, size.second), scale);
}

TEST(ContentWindowPlan, OperatorErrorsSayWhatToFix) {
  struct Case {
    const char* name;
    Json raw;
    std::string text;
  };
  // The whole message is compared, including how the bad value is shown: text in single quotes, a
  // number bare, null as None and true as True. The second row has two bad settings, which fixes
  // the order of the checks. The null mode is set after the call because the helper takes the mode
  // as a string.
  const Case cases[] = {
      {"mode", display("Fullscreen"), "public_display_mode must be 'fullscreen', 'windowed' or 'off', got 'Fullscreen'"},
      {"resolution checked before the size", display("windowed", "4k", "junk"),
       "public_display_resolution must be 'hd' or 'native', got '4k'"},
      {"upper-case X", display("windowed", "hd", "1280X720"), "public_display_window_size must look like 1280x720, got '1280X720'"},
      {"three parts", display("windowed", "hd", "1x2x3"), "public_display_window_size must look like 1280x720, got '1x2x3'"},
      {"no numbers", display("windowed", "hd", "axb"), "public_display_window_size must look like 1280x720, got 'axb'"},
      {"not text", display("windowed", "hd", 1280), "public_display_window_size must look like 1280x720, got 1280"},
      {"null mode", [] { Json j = display("off"); j["public_display_mode"] = nullptr; return j; }(),
       "public_display_mode must be 'fullscreen', 'windowed' or 'off', got None"},
      {"true size", display("windowed", "hd", true), "public_display_window_size must look like 1280x720, got True"},
      {"unplugged screen", display("fullscreen", "hd", "1280x720", "HDMI-9"),
       "The selected public display screen (HDMI-9) is not attached. Pick another screen on the Output page."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      plan_content_window(c.raw, "u", std::nullopt, TWO, 1.0);
      // Without this line a plan that wrongly succeeds would pass unnoticed, as the catch block
      // would never run. It doesn't end the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(DashboardWindowPlan, RememberedPlaceOnlyWhenBigEnough) {
  const Json design{{"kiosk_manager_design_width_px", 1600}, {"kiosk_manager_design_height_px", 900}};
  struct Case {
    const char* name;
    Json remembered;
    std::optional<std::array<int, 4>> placement;
    std::optional<std::string> state;
  };
  // At the height of 300, a width of 399 is refused and 400 accepted. A negative x is kept as it
  // is, and "normal" or a missing state leaves the window state unset; "maximized" is passed on.
  const Case cases[] = {
      {"fresh install", Json(), std::nullopt, std::nullopt},
      {"empty record", Json::object(), std::nullopt, std::nullopt},
      {"399 wide is ignored", Json{{"x", 5}, {"y", 6}, {"width", 399}, {"height", 300}}, std::nullopt, std::nullopt},
      {"400 by 300 is used", Json{{"x", 5}, {"y", 6}, {"width", 400}, {"height", 300}, {"state", "normal"}},
       std::array<int, 4>{5, 6, 400, 300}, std::nullopt},
      {"maximised reopens maximised", Json{{"x", -1920}, {"y", 0}, {"width", 800}, {"height", 600}, {"state", "maximized"}},
       std::array<int, 4>{-1920, 0, 800, 600}, "maximized"},
      {"no x or y is 0", Json{{"width", 800}, {"height", 600}}, std::array<int, 4>{0, 0, 800, 600}, std::nullopt},
      {"not a record", Json("800x600"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json raw = design;
    // A null case leaves the key out altogether, which keeps a fresh install distinct from a
    // stored but empty record.
    if (!c.remembered.is_null()) raw["dashboard_window"] = c.remembered;
    const WindowStart start = plan_dashboard_window(raw, "http://127.0.0.1:8080/kiosk", 1.0);
    EXPECT_FALSE(start.kiosk_mode);
    // The design size is expected in every case, even beside a remembered place, which travels
    // separately in the placement.
    EXPECT_EQ(start.window_size, (std::pair{1600, 900}));
    EXPECT_EQ(start.placement, c.placement);
    EXPECT_EQ(start.window_state, c.state);
  }
  EXPECT_EQ(dashboard_place_record({1, 2, 800, 600, "minimized"}), std::nullopt);
  // An empty state is recorded as "normal". Comparing the dumped text also fixes the order of the
  // keys, which a comparison of values might not.
  EXPECT_EQ(dashboard_place_record({1, 2, 800, 600, ""})->dump(),
            R"({"x":1,"y":2,"width":800,"height":600,"state":"normal"})");
}

}  // namespace
}  // namespace velmora::server
