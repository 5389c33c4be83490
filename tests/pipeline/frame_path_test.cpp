// The per-frame path's decisions on their own: which gesture engines a frame steps (by the pose
// gate's verdict and the palm switches), which callbacks a frame makes, which road the switches
// choose, and the stage timing log.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/frame_path.h"
#include "pipeline/pipeline_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

// Records every routing call in order; the palm detectors answer a recognised gesture naming
// themselves.
class RecordingSteps : public PalmSteps {
 public:
  std::vector<std::string> calls;
  void stroke_update() override { calls.push_back("stroke.update"); }
  void stroke_reset() override { calls.push_back("stroke.reset"); }
  palm::GestureResult press_update() override {
    calls.push_back("press.update");
    return {true, "press", "navigate_forward", 0.9};
  }
  void press_idle() override { calls.push_back("press.idle"); }
  palm::GestureResult dial_update() override {
    calls.push_back("dial.update");
    return {true, "dial", "dial_up", 0.8};
  }
  void dial_idle() override { calls.push_back("dial.idle"); }
};

TEST(GestureRouting, TheOrderTable) {
  struct Case {
    const char* name;
    const char* hand_state;
    bool splayed, wave_on, rotate_on;
    std::vector<std::string> calls;
    std::string gesture_label;  // "" = not recognised
  };
  const std::vector<Case> cases = {
      {"pointing", "pointing", false, true, true, {"stroke.reset", "press.idle", "dial.idle"}, ""},
      {"no pose", "none", false, true, true, {"stroke.reset", "press.idle", "dial.idle"}, ""},
      {"splayed palm, dial on", "open_palm", true, true, true, {"stroke.update", "press.idle", "dial.update"}, "dial"},
      {"splayed palm, dial on, press off", "open_palm", true, false, true,
       {"stroke.update", "press.idle", "dial.update"}, "dial"},
      {"flat palm, press on", "open_palm", false, true, true, {"stroke.update", "dial.idle", "press.update"}, "press"},
      {"flat palm, press on, dial off", "open_palm", false, true, false,
       {"stroke.update", "dial.idle", "press.update"}, "press"},
      {"splayed palm, dial off, press on", "open_palm", true, true, false,
       {"stroke.update", "press.idle", "dial.idle"}, ""},
      {"splayed palm, both off", "open_palm", true, false, false, {"stroke.reset", "press.idle", "dial.idle"}, ""},
      {"flat palm, press off, dial on", "open_palm", false, false, true, {"stroke.update", "press.idle", "dial.idle"},
       ""},
      {"flat palm, both off", "open_palm", false, false, false, {"stroke.reset", "press.idle", "dial.idle"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    palm::PoseResult pose;
    pose.hand_state = c.hand_state;
    pose.splayed = c.splayed;
    RecordingSteps steps;
    int reads = 0;
    const palm::GestureResult g = route_gestures(
        pose, [&] { ++reads; return c.wave_on; }, [&] { ++reads; return c.rotate_on; }, steps);
    EXPECT_EQ(steps.calls, c.calls);
    EXPECT_EQ(g.recognized, !c.gesture_label.empty());
    EXPECT_EQ(g.label, c.gesture_label);
    // The palm switches are read only on open-palm frames.
    EXPECT_EQ(reads > 0, std::string(c.hand_state) == "open_palm");
  }
}

TEST(FrameDispatch, CallbacksFollowTheFrameResults) {
  struct Case {
    const char* name;
    bool click_active;
    std::optional<Vec2> click_pos;
    bool recognized;
    std::string action;
    bool visible, engaged;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"click, gesture and cursor, in that order", true, Vec2{0.25, 0.75}, true, "next_slide", true, true,
       {"click 0.25 0.75", "gesture next_slide", "move 0.4 0.6"}},
      {"click without a position", true, std::nullopt, false, "", false, false, {}},
      {"position kept by the aim freeze, no click", false, Vec2{0.1, 0.1}, false, "", false, false, {}},
      {"recognised gesture without an action", false, std::nullopt, true, "", false, false, {}},
      {"cursor visible but not engaged", false, std::nullopt, false, "", true, false, {}},
      {"cursor engaged", false, std::nullopt, false, "", true, true, {"move 0.4 0.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    PipelineCallbacks cb;
    cb.on_click = [&](double x, double y) { got.push_back(fmt::format("click {} {}", x, y)); };
    cb.on_gesture = [&](const std::string& a) { got.push_back("gesture " + a); };
    cb.on_cursor_move = [&](double x, double y) { got.push_back(fmt::format("move {} {}", x, y)); };
    interaction::ClickResult click;
    click.click_active = c.click_active;
    click.click_position = c.click_pos;
    palm::GestureResult gesture{c.recognized, "label", c.action, 1.0};
    interaction::CursorResult cursor;
    cursor.x = 0.4;
    cursor.y = 0.6;
    cursor.visible = c.visible;
    cursor.engaged = c.engaged;
    dispatch_frame(click, gesture, cursor, cb);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(FrameRoad, SwitchesChooseTheRoadAndAreReadStrictly) {
  Json raw = {{"body_landmarks_enabled", true},
              {"gesture_cursor_enabled", false},
              {"gesture_click_enabled", false},
              {"gesture_wave_enabled", false},
              {"gesture_rotate_enabled", false}};
  auto src = [&raw] { return std::make_shared<const Json>(raw); };
  EXPECT_TRUE(body_only_road(src, false));   // standard model: the body landmarks switch
  EXPECT_TRUE(body_only_road(src, true));    // whole-body backend: no gesture control on
  raw["gesture_rotate_enabled"] = true;
  EXPECT_TRUE(body_only_road(src, false));   // the gesture switches do not matter here
  EXPECT_FALSE(body_only_road(src, true));
  raw["body_landmarks_enabled"] = false;
  EXPECT_FALSE(body_only_road(src, false));

  // Stops at the first switch that is on: later keys are not needed.
  Json only_cursor = {{"gesture_cursor_enabled", true}};
  EXPECT_TRUE(gestures_selected([&] { return std::make_shared<const Json>(only_cursor); }));
  // A missing key is an error the first time it is read.
  Json missing = {{"gesture_cursor_enabled", false}};
  EXPECT_THROW(gestures_selected([&] { return std::make_shared<const Json>(missing); }), ConfigError);
  EXPECT_THROW(body_only_road([&] { return std::make_shared<const Json>(missing); }, false), ConfigError);
}

TEST(FrameTimingLog, OneLinePerHundredFramesWithItsColumns) {
  LogCapture logs;
  FrameTiming timing([] { return std::pair<double, double>{29.94, 30.04}; }, get_logger("edge.pipeline"));
  // Idle frames of the no-hand exit: engines and bcast are copies of the hand mark.
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(timing.record(1.0, 1.001, 1.003, 1.007, 1.007, 1.007, 0.5, 33.0));
  EXPECT_EQ(logs.count("TIMING"), 0);
  EXPECT_TRUE(timing.record(1.0, 1.001, 1.003, 1.007, 1.007, 1.007, 0.5, 40.0));
  EXPECT_EQ(timing.pending(), 0u);
  ASSERT_EQ(logs.count("TIMING"), 1);
  const std::string line = logs.lines()[static_cast<std::size_t>(logs.index_of("TIMING"))];
  EXPECT_NE(line.find("TIMING (avg/max ms, 100 frames, 29.9 fps, cam 30.0/s delivered): cam_read=0.5/0 | body=1.0/1 | "
                      "roi=2.0/2 | hand=4.0/4 | engines=0.0/0 | bcast=0.0/0 | pipeline=7.0/7 | loop=33.1/40"),
            std::string::npos)
      << line;
  for (int i = 0; i < 100; ++i) timing.record(2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.0, 0.0);
  EXPECT_EQ(logs.count("TIMING"), 2);
}

// What the running frame path hands the timing log on its two idle exits: the marks after the
// last one taken are copies of it, so their columns read 0 although every mark the main loop
// takes here lets time pass, and the idle sends count in no column.
TEST(FrameTimingLog, TheIdleExitsCopyTheirLastMark) {
  Harness h;  // the shipped settings: body landmarks on, the body-only road
  h.clock_.tick_on_read("EdgePipeline", 0.0001);
  EdgePipeline& p = h.started();
  // The frame path's line, not the body thread's "BODY TIMING (100 cycles)", which comes in
  // between at its own pace.
  const std::string frame_timing = "TIMING (avg/max ms, 100 frames";
  const auto timing_lines = [&] { return h.logs.count(frame_timing); };
  const auto last_timing = [&] {
    const auto lines = h.logs.lines();
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
      if (l->find(frame_timing) != std::string::npos) return *l;
    }
    return std::string();
  };
  ASSERT_TRUE(h.pump([&] { return timing_lines() >= 1; }));
  // The body-only exit: everything after t_body is t_body.
  EXPECT_NE(last_timing().find("| roi=0.0/0 | hand=0.0/0 | engines=0.0/0 | bcast=0.0/0 |"), std::string::npos)
      << last_timing();

  // The no-hand exit (the interaction road, nobody presenting a hand): engines and bcast are
  // copies of t_hand, while the hand stage itself took its time.
  h.set_operator("body_landmarks_enabled", false);
  const int before = timing_lines();
  ASSERT_TRUE(h.pump([&] { return timing_lines() >= before + 2; }));  // a window of that road only
  const std::string line = last_timing();
  EXPECT_NE(line.find("| engines=0.0/0 | bcast=0.0/0 |"), std::string::npos) << line;
  EXPECT_EQ(line.find("| hand=0.0/0 |"), std::string::npos) << line;
  (void)p;
}

}  // namespace
}  // namespace velmora::pipeline::testing
