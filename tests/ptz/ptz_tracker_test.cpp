#include "ptz/ptz_tracker.h"

#include <cmath>
#include <deque>
#include <numbers>

#include <gtest/gtest.h>

#include "ptz_fixtures.h"

namespace velmora::ptz {
namespace {

using testing::body_with_shoulders;
using testing::intrinsics_section;
using testing::LiveSettings;
using testing::ptz_section;

constexpr double W0 = 1.7e9;
constexpr int FW = 1920, FH = 1080;  // fx = fy = 1000 px at 1080 rows: scale 1 at zoom 100

double px_for_deg(double deg, double zoom = 100.0) { return 1000.0 * zoom / 100.0 * std::tan(deg * std::numbers::pi / 180.0); }

// Shoulders whose midpoint is `pan_deg` right of centre at the target row, `width` px apart.
body::BodyResult body_at(double pan_deg, double width = 150.0, double zoom = 100.0) {
  const double cx = FW / 2.0 + px_for_deg(pan_deg, zoom);
  const double cy = FH * 0.4;
  return body_with_shoulders(cx - width / 2, cy, cx + width / 2, cy);
}

struct FollowerFixture : ::testing::Test {
  LiveSettings settings;
  PtzMotion motion{ptz_section(), settings.source()};
  PtzFollower follower{ptz_section(), intrinsics_section(), settings.source()};
  std::optional<PtzReading> reading = PtzReading{0.0, 0.0, 100.0};
  double t = W0;

  void SetUp() override { motion.seed(0, 0, W0 - 10); }
  std::optional<FollowCommand> step(const body::BodyResult& b, bool hand = false) {
    t += 1.0 / 30.0;
    return follower.update(b, hand, FW, FH, reading, motion, t);
  }
};

TEST(ZoomFactor, IsZoomOverHundredAndOneForNothingUsable) {
  EXPECT_EQ(zoom_factor(std::nullopt), 1.0);
  EXPECT_EQ(zoom_factor(0.0), 1.0);
  EXPECT_EQ(zoom_factor(-50.0), 1.0);
  EXPECT_EQ(zoom_factor(150.0), 1.5);
}

TEST_F(FollowerFixture, EarlyExitsNameTheirReason) {
  EXPECT_EQ(follower.last_reason(), "idle");
  // Without a reading and no commanded zoom: "no gimbal reading".
  PtzFollower fresh(ptz_section(), intrinsics_section(), settings.source());
  EXPECT_FALSE(fresh.update(body_at(5), false, FW, FH, std::nullopt, motion, W0).has_value());
  EXPECT_EQ(fresh.last_reason(), "no gimbal reading");
  // A first reading with zoom 0 counts as 100.
  fresh.update(body_at(5), false, FW, FH, PtzReading{0, 0, 0}, motion, W0 + 1);
  EXPECT_EQ(std::get<2>(*fresh.command()), 100.0);
  // No seeded motion: "no gimbal reading" as well.
  PtzMotion unseeded(ptz_section(), settings.source());
  EXPECT_FALSE(fresh.update(body_at(5), false, FW, FH, reading, unseeded, W0 + 2).has_value());
  EXPECT_EQ(fresh.last_reason(), "no gimbal reading");

  EXPECT_FALSE(step(body_with_shoulders(0, 0, 0, 0, 0.9, 0.9, false)).has_value());
  EXPECT_EQ(follower.last_reason(), "no person");
  body::BodyResult few;
  few.person_present = true;
  few.keypoints_raw_px.assign(6, body::PixelKeypoint{1, 1, 1});
  EXPECT_FALSE(step(few).has_value());
  EXPECT_EQ(follower.last_reason(), "shoulders not visible");
  EXPECT_FALSE(step(body_with_shoulders(0, 0, 0, 0, 0.1, 0.1)).has_value());
  EXPECT_EQ(follower.last_reason(), "shoulders not visible");

  Json cfg = ptz_section();
  cfg["tracking_enabled"] = false;
  PtzFollower off(cfg, intrinsics_section(), settings.source());
  EXPECT_FALSE(off.update(body_at(5), false, FW, FH, reading, motion, W0).has_value());
  EXPECT_EQ(off.last_reason(), "disabled");
  cfg = ptz_section();
  cfg["hold_while_hand_present"] = true;
  PtzFollower hold(cfg, intrinsics_section(), settings.source());
  EXPECT_FALSE(hold.update(body_at(5), true, FW, FH, reading, motion, W0).has_value());
  EXPECT_EQ(hold.last_reason(), "holding: hand presented");
}

TEST_F(FollowerFixture, QuietZoneHysteresisStartsAbove3AndStopsBelow1) {
  struct Case { double deg; bool following; };
  // From holding: 2.9 keeps holding, 3.1 starts; while following: 1.1 keeps going, 0.9 stops.
  const Case script[] = {{2.9, false}, {3.1, true}, {1.1, true}, {0.9, false}, {2.0, false}};
  for (const auto& c : script) {
    SCOPED_TRACE(c.deg);
    auto cmd = step(body_at(c.deg));
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(follower.last_look()->following, c.following);
    if (c.following) {
      EXPECT_NEAR(cmd->velocity.first, c.deg * 20.0 * 0.1, 1e-6);
      EXPECT_EQ(follower.last_reason().rfind("following ", 0), 0u);
    } else {
      EXPECT_EQ(cmd->velocity, (PanTilt{0.0, 0.0}));
      EXPECT_EQ(follower.last_reason().rfind("holding (err +", 0), 0u);
    }
  }
  EXPECT_EQ(follower.last_reason(), "holding (err +2.0, +0.0)");
}

TEST_F(FollowerFixture, RepeatedBodyResultChangesNothing) {
  auto b = body_at(5);
  ASSERT_TRUE(follower.update(b, false, FW, FH, reading, motion, W0 + 1).has_value());
  const auto reason = follower.last_reason();
  EXPECT_FALSE(follower.update(body_at(-8), false, FW, FH, reading, motion, W0 + 1).has_value());
  EXPECT_EQ(follower.last_reason(), reason);
  EXPECT_NEAR(follower.last_error().first, 5.0, 1e-9);
}

TEST_F(FollowerFixture, ShoulderVisibilityRules) {
  ASSERT_TRUE(step(body_at(0)).has_value());
  EXPECT_NEAR(*follower.last_shoulder_px(), 150.0, 1e-9);
  // Visibility equal to the floor counts as seen.
  auto both = body_at(0, 200);
  both.keypoints_raw_px[body::LEFT_SHOULDER][2] = 0.5;
  step(both);
  EXPECT_NEAR(*follower.last_shoulder_px(), 200.0, 1e-9);
  // Only the left shoulder: aim at it, no width (kept from before), no framing zoom.
  settings.values["ptz_auto_framing"] = true;
  auto left = body_with_shoulders(FW / 2.0 + px_for_deg(4), FH * 0.4, 0, 0, 0.9, 0.1);
  auto cmd = step(left);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_NEAR(follower.last_error().first, 4.0, 1e-9);
  EXPECT_FALSE(cmd->zoom.has_value());
  EXPECT_NEAR(*follower.last_shoulder_px(), 200.0, 1e-9);
}

TEST_F(FollowerFixture, FramingZoomWithinToleranceClampAndDefaultZoom) {
  settings.values["ptz_auto_framing"] = true;
  settings.values["ptz_framing_size"] = 0.2;  // 216 px wanted
  EXPECT_FALSE(step(body_at(0, 200)).value().zoom.has_value());  // ratio 1.08, inside 10%
  auto far = step(body_at(0, 50));                                 // ratio 4.32: limited to 300
  EXPECT_EQ(far->zoom.value(), 300.0);
  EXPECT_EQ(std::get<2>(*follower.command()), 300.0);

  settings.values["ptz_auto_framing"] = false;
  settings.values["ptz_default_zoom"] = 50;  // counts as 100
  EXPECT_EQ(step(body_at(0)).value().zoom.value(), 100.0);
  EXPECT_FALSE(step(body_at(0)).value().zoom.has_value());  // commanded once
}

TEST_F(FollowerFixture, AngleScalesWithZoomAndNotifyMovedIsAdopted) {
  PtzFollower f(ptz_section(), intrinsics_section(), settings.source());
  f.notify_moved(10, 5);
  EXPECT_EQ(f.last_sent(), (PanTilt{10, 5}));
  EXPECT_EQ(*f.command(), std::make_tuple(10.0, 5.0, std::optional<double>()));
  f.notify_moved(10, 5, 200.0);
  const double offset = px_for_deg(6.0);
  f.update(body_with_shoulders(FW / 2.0 + offset - 75, FH * 0.4, FW / 2.0 + offset + 75, FH * 0.4), false, FW, FH,
           reading, motion, W0);
  EXPECT_NEAR(f.last_error().first, std::atan2(offset, 2000.0) * 180 / std::numbers::pi, 1e-9);
  EXPECT_NEAR(f.last_error().first, 3.0, 0.1);
}

TEST_F(FollowerFixture, AMoveAlreadyUnderWayIsNotCorrectedTwice) {
  // The frame was taken while the camera pointed at 0; it has since been told to go to +6.
  motion.seed(0, 0, t - 1.0);
  motion.seed(6, 0, t + 0.01);
  step(body_at(6.0));  // then (0) + error (6) - now (6) = 0 left
  EXPECT_NEAR(follower.last_look()->left.first, 0.0, 1e-9);
  EXPECT_FALSE(follower.last_look()->following);
}

// A person walking across the picture, a gimbal that shows each command one camera latency
// later, and a digital zoom that does the same: the follow converges without overshoot and the
// framing zoom settles after one command instead of compounding.
TEST(PtzFollowerSimulation, FollowsAWalkConvergesAndFramesWithoutOscillating) {
  LiveSettings settings;
  settings.values["ptz_auto_framing"] = true;
  settings.values["ptz_framing_size"] = 0.2;  // 216 px wanted; the person is 150 px at 1x
  PtzMotion motion(ptz_section(), settings.source());
  PtzFollower follower(ptz_section(), intrinsics_section(), settings.source());
  testing::SimGimbal gimbal(ARCSEC_PER_DEG);
  const double latency = 0.15;

  struct Shown { double t, pan, zoom; };
  std::deque<Shown> shown{{-1e9, 0.0, 100.0}};
  auto shown_at = [&](double t) {
    Shown s = shown.front();
    for (const auto& e : shown) if (e.t <= t - latency) s = e;
    return s;
  };

  motion.seed(0, 0, W0);
  double pending_zoom = 0.0;  // 0: none pending
  int zoom_commands = 0;
  double max_pan = 0.0;
  const double dt = 1.0 / 30.0;
  double t = 0.0;
  for (int frame = 0; frame < 30 * 10; ++frame) {
    t += dt;
    // Capture thread: zoom first, then the motion's next position.
    if (pending_zoom > 0.0) {
      set_zoom(&gimbal, pending_zoom);
      pending_zoom = 0.0;
    }
    if (auto p = motion.tick(t, W0 + t)) set_pan_tilt(&gimbal, "v4l2", p->first, p->second);
    const PtzReading r = read_state(&gimbal, "v4l2");
    shown.push_back({t, r.pan_deg, r.zoom});
    max_pan = std::max(max_pan, r.pan_deg);

    // The person walks from -20 to +20 degrees in 4 s, then stands.
    const double person = -20.0 + 40.0 * std::min(t / 4.0, 1.0);
    const Shown pic = shown_at(t);
    const double zf = pic.zoom / 100.0;
    const double cx = FW / 2.0 + 1000.0 * zf * std::tan((person - pic.pan) * std::numbers::pi / 180.0);
    const double width = 150.0 * zf;
    auto body = body_with_shoulders(cx - width / 2, FH * 0.4, cx + width / 2, FH * 0.4);
    if (auto cmd = follower.update(body, false, FW, FH, r, motion, W0 + t)) {
      motion.set_velocity(cmd->velocity.first, cmd->velocity.second, t);
      if (cmd->zoom) {
        pending_zoom = *cmd->zoom;
        ++zoom_commands;
      }
    }
  }
  const PtzReading end = read_state(&gimbal, "v4l2");
  EXPECT_NEAR(end.pan_deg, 20.0, 3.0);
  EXPECT_LE(max_pan, 20.0 + 3.0) << "overshoot";
  EXPECT_LE(zoom_commands, 2) << "framing zoom compounded";
  EXPECT_NEAR(end.zoom, 144.0, 144.0 * 0.1);
}

}  // namespace
}  // namespace velmora::ptz
