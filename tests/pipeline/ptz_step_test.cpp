// The PTZ steps against a simulated gimbal: homing, the order of the slots and the motion on a
// capture frame, the throttled read-back, the telemetry, the control probe, and the main loop's
// drag and follow steps; the bench trace file they feed.
#include <gtest/gtest.h>

#include "pipeline/pipeline_fixtures.h"
#include "pipeline/ptz_step.h"
#include "pipeline/ptz_trace.h"
#include "ptz/ptz_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

using ptz::PtzProperty;
using ptz::testing::SimGimbal;

struct FakeProbe : ptz::PanTiltControlProbe {
  bool has = true;
  std::vector<std::string> asked;
  bool has_pan_tilt(const std::string& p) override {
    asked.push_back(p);
    return has;
  }
};

struct Trace : PtzTraceSink {
  std::vector<std::pair<double, double>> sent;
  int looks = 0;
  void send(double p, double t) override { sent.emplace_back(p, t); }
  void look(const std::optional<ptz::FollowLook>&) override { ++looks; }
};

// The deciders, the slots and the capture step on a manual monotonic clock.
struct PtzRig {
  explicit PtzRig(const std::string& backend = "dshow", bool with_probe = false) {
    cfg = ptz::testing::ptz_section();
    follower = std::make_unique<ptz::PtzFollower>(cfg, ptz::testing::intrinsics_section(), settings.source());
    motion = std::make_unique<ptz::PtzMotion>(cfg, settings.source());
    manual = std::make_unique<ptz::PtzManual>(cfg, ptz::testing::intrinsics_section());
    PtzCaptureStep::Options o;
    o.backend = backend;
    o.home_pan = 10.0;
    o.home_tilt = -5.0;
    o.sample_interval_s = 0.2;
    o.raw = settings.source();
    o.mono_s = [this] { return now; };
    o.wall_s = [this] { return 1.7e9 + now; };
    if (with_probe) o.probe = probe;
    o.trace = &trace;
    step = std::make_unique<PtzCaptureStep>(slots(), deciders(), o);
  }
  PtzSlots slots() { return PtzSlots{state, pending, zoom_pending, home_wanted, homed, attempts, last_issue}; }
  PtzDeciders deciders() { return PtzDeciders{*follower, *motion, *manual}; }
  // One stored capture frame: apply, then sample.
  void frame(double dt = 0.033) {
    now += dt;
    step->apply(&gimbal);
    step->sample(&gimbal);
  }
  std::vector<SimGimbal::Write> writes_of(PtzProperty p) const {
    std::vector<SimGimbal::Write> out;
    for (const auto& w : gimbal.writes) {
      if (w.property == p) out.push_back(w);
    }
    return out;
  }

  Json cfg;
  ptz::testing::LiveSettings settings;
  std::unique_ptr<ptz::PtzFollower> follower;
  std::unique_ptr<ptz::PtzMotion> motion;
  std::unique_ptr<ptz::PtzManual> manual;
  LatestSlot<ptz::PtzReading> state;
  LatestSlot<std::pair<double, double>> pending;
  LatestSlot<double> zoom_pending;
  std::atomic<bool> home_wanted{false}, homed{false};
  std::atomic<int> attempts{0};
  std::atomic<double> last_issue{0.0};
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  Trace trace;
  SimGimbal gimbal{1.0};  // dshow: one unit a degree
  double now = 1000.0;
  std::unique_ptr<PtzCaptureStep> step;
};

TEST(PtzCapture, HomingWithoutConfirmationGivesUpAfterFifteenCommands) {
  LogCapture logs;
  PtzRig r;
  r.home_wanted = true;
  r.gimbal.refuse_zoom = true;  // the gimbal never reaches the home zoom: never confirmed
  r.gimbal.put(PtzProperty::zoom, 150.0);
  r.pending.put(std::pair<double, double>{40.0, 0.0});  // queued during homing: discarded
  for (int i = 0; i < 30 * 20 && !r.homed.load(); ++i) r.frame(0.05);
  EXPECT_TRUE(r.homed.load());
  EXPECT_EQ(r.attempts.load(), 15);
  EXPECT_EQ(logs.count("PTZ homing: pan 10 tilt -5 zoom 100"), 1);
  EXPECT_TRUE(logs.has("PTZ home NOT reached after 15 commands - gimbal reads pan 10.0 tilt -5.0 zoom 150, wanted pan "
                       "10 tilt -5 zoom 100. Continuing from where it is."));
  // Commands at least 1.0 s apart: 15 pan writes of the home pan, nothing else pending applied.
  const auto pans = r.writes_of(PtzProperty::pan);
  ASSERT_GE(pans.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_DOUBLE_EQ(pans[i].value, 10.0);
  EXPECT_FALSE(r.pending.get().has_value());
}

TEST(PtzCapture, HomeToleranceBoundsAreIncluded) {
  struct Case {
    double pan, tilt, zoom;
    bool confirmed;
  };
  for (const Case& c : {Case{11.5, -6.5, 105.0, true}, Case{11.6, -5.0, 100.0, false}, Case{10.0, -5.0, 105.1, false}}) {
    SCOPED_TRACE(c.pan);
    LogCapture logs;
    PtzRig r;
    r.home_wanted = true;
    r.frame();  // the first command goes out at once
    EXPECT_EQ(r.attempts.load(), 1);
    r.state.put(ptz::PtzReading{c.pan, c.tilt, c.zoom});
    r.frame();
    EXPECT_EQ(r.homed.load(), c.confirmed);
    if (c.confirmed) {
      EXPECT_TRUE(logs.has("PTZ home confirmed:") && logs.has("(1 command(s))"));
    }
  }
}

TEST(PtzCapture, AReCentreIsNotConfirmedByAReadingFromBeforeIt) {
  PtzRig r;
  r.frame();  // not homing: a reading at home (0, 0, 100) is taken
  r.state.put(ptz::PtzReading{10.0, -5.0, 100.0});  // the old reading already says "home"
  r.gimbal.put(PtzProperty::pan, 40.0);             // but the camera has been moved since
  r.home_wanted = true;
  r.frame(0.01);  // the run's first frame: a command, not a confirmation
  EXPECT_FALSE(r.homed.load());
  EXPECT_EQ(r.attempts.load(), 1);
  r.frame(0.3);  // a reading after the command ...
  r.frame();     // ... confirms on the next frame
  EXPECT_TRUE(r.homed.load());
}

TEST(PtzCapture, ZoomFirstThenPendingPanTiltThenTheMotion) {
  PtzRig r;
  r.motion->seed(0.0, 0.0, 1.7e9 + r.now);
  r.zoom_pending.put(180.0);
  r.pending.put(std::pair<double, double>{12.34, -3.21});
  r.gimbal.writes.clear();
  r.frame();
  ASSERT_EQ(r.gimbal.writes.size(), 3u);
  EXPECT_EQ(r.gimbal.writes[0].property, PtzProperty::zoom);
  EXPECT_DOUBLE_EQ(r.gimbal.writes[0].value, 180.0);
  EXPECT_DOUBLE_EQ(r.gimbal.writes[1].value, 12.34);  // sent unrounded
  EXPECT_DOUBLE_EQ(r.gimbal.writes[2].value, -3.21);
  EXPECT_EQ(r.trace.sent.back(), (std::pair<double, double>{12.34, -3.21}));
  // The motion was re-seeded at the target and stands still: nothing more is written.
  EXPECT_EQ(r.motion->position(), (std::pair<double, double>{12.34, -3.21}));
  r.gimbal.writes.clear();
  r.frame();
  EXPECT_TRUE(r.gimbal.writes.empty());
  // A speed makes the motion hand out whole degrees.
  r.motion->set_velocity(20.0, 0.0, r.now);
  for (int i = 0; i < 30; ++i) r.frame(0.05);
  const auto pans = r.writes_of(PtzProperty::pan);
  ASSERT_FALSE(pans.empty());
  for (const auto& w : pans) EXPECT_DOUBLE_EQ(w.value, std::round(w.value));
}

TEST(PtzCapture, ReadBackIsThrottledSeedsTheMotionAndNeverInventsZeros) {
  LogCapture logs;
  PtzRig r;
  r.gimbal.put(PtzProperty::pan, 7.0);
  r.frame();
  ASSERT_TRUE(r.state.get().has_value());
  EXPECT_DOUBLE_EQ(r.state.get()->pan_deg, 7.0);
  EXPECT_EQ(r.motion->position(), (std::pair<double, double>{7.0, 0.0}));  // the first reading seeds it
  const auto tel = ptz_telemetry(r.slots(), *r.follower);
  ASSERT_TRUE(tel.has_value());
  EXPECT_DOUBLE_EQ(tel->pan_deg, 7.0);
  EXPECT_EQ(tel->reason, r.follower->last_reason());

  r.gimbal.put(PtzProperty::pan, 9.0);
  r.frame(0.1);  // within the interval: no read
  EXPECT_DOUBLE_EQ(r.state.get()->pan_deg, 7.0);
  r.frame(0.1);
  EXPECT_DOUBLE_EQ(r.state.get()->pan_deg, 9.0);

  // A camera without the pan/tilt controls on V4L2 is not driven and has no reading.
  PtzRig v("v4l2", true);
  v.probe->has = false;
  v.step->camera_opened("/dev/video0", false);
  EXPECT_EQ(v.probe->asked, std::vector<std::string>{"/dev/video0"});
  v.zoom_pending.put(150.0);
  v.frame();
  EXPECT_TRUE(v.gimbal.writes.empty());
  EXPECT_FALSE(v.state.get().has_value());
  EXPECT_FALSE(ptz_telemetry(v.slots(), *v.follower).has_value());
  v.probe->has = true;
  v.step->camera_opened("/dev/video0", false);
  v.frame(0.3);
  EXPECT_TRUE(v.state.get().has_value());
  // A file standing in for the camera has no PTZ.
  v.step->camera_opened("", true);
  EXPECT_FALSE(v.step->usable());
}

// Why a camera cannot be aimed names its own cause: the back-end, the file standing in for the
// camera, a source without PTZ properties, or the device without the controls.
TEST(PtzCapture, ACameraWithoutControlSaysWhy) {
  const std::string prefix = "this camera cannot be aimed from here (";
  struct Case {
    const char* name;
    std::string backend;
    bool has_controls;
    bool is_file;
    bool has_properties;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {"a back-end without PTZ", "msmf", true, false, true, prefix + "the msmf camera backend has no PTZ control)"},
      {"the bench's file camera", "v4l2", true, true, false, prefix + "a video file stands in for the camera)"},
      {"a source without PTZ properties", "v4l2", true, false, false,
       prefix + "the camera source has no pan, tilt or zoom)"},
      {"a device without the controls", "v4l2", false, false, true,
       prefix + "the camera /dev/video2 has no pan/tilt controls)"},
      {"a PTZ camera", "v4l2", true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtzRig r(c.backend, true);
    r.probe->has = c.has_controls;
    r.step->camera_opened("/dev/video2", c.is_file, c.has_properties);
    EXPECT_EQ(r.step->lacks_control_reason(), c.why);
    EXPECT_EQ(r.step->lacks_control(), c.why.has_value());
    EXPECT_EQ(r.step->usable(), !c.why.has_value());
    // Once the camera is closed only the back-end is known.
    r.step->camera_closed();
    EXPECT_EQ(r.step->lacks_control_reason().has_value(), c.backend == "msmf");
  }
}

TEST(PtzCapture, ABackendWithoutPtzNeverTouchesTheCamera) {
  PtzRig r("msmf");
  r.home_wanted = true;
  r.zoom_pending.put(150.0);
  r.pending.put(std::pair<double, double>{5.0, 5.0});
  for (int i = 0; i < 20; ++i) r.frame(0.1);
  EXPECT_TRUE(r.gimbal.writes.empty());
  EXPECT_FALSE(r.state.get().has_value());
  EXPECT_FALSE(ptz_telemetry(r.slots(), *r.follower).has_value());
}

TEST(PtzFrameStep, DragStepsQueueTargetsAndFollowIsGatedByTheHold) {
  PtzRig r;
  r.frame();  // a reading seeds the motion
  const body::BodyResult nobody;
  // Drag to the right: a target is queued and the follower adopts it.
  r.manual->set_velocity(1.0, 0.0, r.now);
  r.now += 0.06;
  PtzSlots s = r.slots();
  PtzDeciders d = r.deciders();
  ptz_frame_step(s, d, true, false, nobody, false, 640, 480, 0.0, r.now, &r.trace);
  const auto target = r.pending.get();
  ASSERT_TRUE(target.has_value());
  EXPECT_GT(target->first, 0.0);
  const auto cmd = r.follower->command();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_DOUBLE_EQ(std::get<0>(*cmd), target->first);
  // Homing running: no drag step.
  r.pending.put(std::nullopt);
  r.home_wanted = true;
  r.now += 0.06;
  ptz_frame_step(s, d, true, false, nobody, false, 640, 480, 0.0, r.now, &r.trace);
  EXPECT_FALSE(r.pending.get().has_value());
  r.home_wanted = false;

  // Follow on with a person off to the side: a speed is set, but not while the hold runs.
  const body::BodyResult person = ptz::testing::body_with_shoulders(520, 200, 600, 200);
  r.manual->touch(r.now);
  ptz_frame_step(s, d, false, true, person, false, 640, 480, 1.0, r.now, &r.trace);
  EXPECT_EQ(r.trace.looks, 0);
  r.manual->resume();
  ptz_frame_step(s, d, false, true, person, false, 640, 480, 1.0, r.now, &r.trace);
  EXPECT_EQ(r.trace.looks, 1);
}

// The bench trace: a header, one row per send or look (none for an absent look), the folder made
// on the first row, the row limit with a single warning, and two threads writing at once.
TEST(PtzTraceFile, WritesRowsUpToItsLimitFromTwoThreads) {
  velmora::testing::TempDir dir;
  const fs::path file = dir.path() / "data/logs/ptz_trace.csv";
  LogCapture logs;
  {
    PtzTrace trace(file, 7);
    EXPECT_FALSE(fs::exists(file));  // nothing before the first row
    trace.look(std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    ptz::FollowLook look;
    look.frame_t = 12.5;
    look.err = {1.25, -0.5};
    look.velocity = {3.0, -1.0};
    look.following = true;
    std::thread a([&] {
      for (int i = 0; i < 5; ++i) trace.send(10.0 + i, -2.0);
    });
    std::thread b([&] {
      for (int i = 0; i < 5; ++i) trace.look(look);
    });
    a.join();
    b.join();
    EXPECT_EQ(trace.rows(), 7);
  }
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].rfind("t_s,kind,pan_deg,tilt_deg,", 0), 0u);
  const std::size_t columns = static_cast<std::size_t>(std::count(lines[0].begin(), lines[0].end(), ','));
  int sends = 0, looks = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines[i].begin(), lines[i].end(), ',')), columns) << lines[i];
    if (lines[i].find(",send,") != std::string::npos) {
      ++sends;
      EXPECT_NE(lines[i].find(",-2.000,"), std::string::npos) << lines[i];
    }
    if (lines[i].find(",look,") != std::string::npos) {
      ++looks;
      EXPECT_NE(lines[i].find(",12.500,1.250,-0.500,"), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].back(), '1');
    }
  }
  EXPECT_EQ(sends + looks, 7);
  EXPECT_EQ(logs.count("PTZ trace reached 7 rows"), 1);
}

}  // namespace
}  // namespace velmora::pipeline::testing
