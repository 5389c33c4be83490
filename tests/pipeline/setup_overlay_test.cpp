#include "pipeline/setup_overlay.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/pyround.h"
#include "pipeline/frame_path.h"
#include "ptz/ptz_config.h"
#include "settings/config.h"
#include "support/truth_values.h"

namespace velmora::pipeline {
namespace {

body::BodyResult body_at(std::initializer_list<double> xs) {
  body::BodyResult b;
  auto it = xs.begin();
  b.left_shoulder_px = Vec2{*it++, 100};
  b.right_shoulder_px = Vec2{*it++, 100};
  b.left_hip_px = Vec2{*it++, 300};
  b.right_hip_px = Vec2{*it++, 300};
  return b;
}

Json setup(double tol) { return Json{{"centering_tolerance_frac", tol}, {"stream_throttle_ms", 100}}; }

TEST(SetupMetrics, CenteringIsJudgedAgainstTheToleranceAndPalmIsAReadout) {
  tracking::HandResult hand;
  const auto b = body_at({690, 718, 694, 714});  // mean 704: 64 / 640 = 0.1
  auto m = compute_metrics(b, hand, 1280, 720, setup(0.1));
  EXPECT_TRUE(m.centering_valid);
  EXPECT_DOUBLE_EQ(m.centering_frac, 0.1);
  EXPECT_TRUE(m.centering_ok);
  EXPECT_TRUE(m.all_ok());
  EXPECT_FALSE(compute_metrics(b, hand, 1280, 720, setup(0.09)).all_ok());
  EXPECT_DOUBLE_EQ(compute_metrics(body_at({0, 0, 0, 0}), hand, 1280, 720, setup(0.1)).centering_frac, 1.0);

  auto one_hip = b;
  one_hip.right_hip_px.reset();
  hand.hand_present = true;
  hand.palm_width_px = 87.46;
  auto partial = compute_metrics(one_hip, hand, 1280, 720, setup(0.1));
  EXPECT_FALSE(partial.centering_valid);
  EXPECT_FALSE(partial.all_ok());
  EXPECT_EQ(partial.to_dict().dump(),
            R"({"centering_frac":0.0,"centering_ok":false,"centering_valid":false,"palm_px":87.5,"distance_valid":true,"all_ok":false})");
  hand.palm_width_px = 0.0;
  EXPECT_FALSE(compute_metrics(b, hand, 1280, 720, setup(0.1)).distance_valid);
  EXPECT_THROW(compute_metrics(b, hand, 1280, 720, Json::object()), ConfigError);
}

struct SnapshotFixture : ::testing::Test {
  Json ptz = Json::parse(R"({"pan_limit_deg": 170, "tilt_limit_deg": 30, "follow_accel_per_speed": 2.0,
    "motion_write_ms": 100, "follow_keepalive_ms": 500, "tracking_enabled": true, "follow_gain_per_speed": 0.1,
    "quiet_zone_out_deg": 3.0, "quiet_zone_in_deg": 1.0, "camera_latency_ms": 150, "min_visibility": 0.5,
    "pan_sign": 1, "tilt_sign": -1, "hold_while_hand_present": true, "zoom_tolerance_frac": 0.15,
    "zoom_min": 100, "zoom_max": 200, "manual_hold_s": 8.0, "manual_max_speed_deg_s": 30.0})");
  Json intrinsics = Json::parse(R"({"fx_px": 1000.0, "fy_px": 1000.0, "reference_height_px": 720})");
  Json raw = Json::parse(R"({"ptz_follow_enabled": false, "ptz_framing_size": 0.5, "ptz_auto_framing": false})");
  Json cfg_setup = setup(0.1);
  ptz::PtzFollower follower{ptz, intrinsics, [this] { return std::make_shared<const Json>(raw); }};
  ptz::PtzManual manual{ptz, intrinsics};
  body::BodyResult body = body_at({690, 718, 694, 714});

  SetupSnapshotInputs inputs() {
    SetupSnapshotInputs in;
    in.profile_bound = true;
    in.setup_cfg = &cfg_setup;
    in.body = &body;
    in.frame_wh = std::make_pair(1280, 720);
    in.current_fps = 29.96;
    in.current_body_fps = 14.04;
    in.body_interval_s = 0.066;
    in.actual_fourcc = "MJPG";
    in.cam_backend = "v4l2";
    in.follower = &follower;
    in.manual = &manual;
    in.raw = &raw;
    in.now_mono_s = 1000.0;
    return in;
  }
};

TEST_F(SnapshotFixture, NotReadyWithoutAProfileOrAFrame) {
  auto in = inputs();
  in.profile_bound = false;
  EXPECT_EQ(setup_metrics_answer(in).dump(), R"({"ready":false})");
  in = inputs();
  in.frame_wh.reset();
  EXPECT_EQ(setup_metrics_answer(in).dump(), R"({"ready":false})");
}

TEST_F(SnapshotFixture, ReadyAnswerCarriesEveryKeyInOrder) {
  Json a = setup_metrics_answer(inputs());
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "centering_frac", "centering_ok", "centering_valid", "palm_px", "distance_valid", "all_ok",
                      "ready", "measured_fps", "measured_body_fps", "body_fps_target", "capture_width",
                      "capture_height", "capture_fourcc", "ptz_available", "ptz", "ptz_tracking", "ptz_frozen",
                      "ptz_reason", "ptz_commanded", "ptz_error", "ptz_zoom_framing", "ptz_zoom_reason",
                      "ptz_shoulder_px", "ptz_shoulder_target_px", "ptz_manual_hold_s", "ptz_limits",
                      "ptz_fov_deg"}));
  EXPECT_EQ(a["measured_fps"], 30.0);
  EXPECT_EQ(a["body_fps_target"], 15.2);
  EXPECT_TRUE(a["ptz"].is_null());                 // no gimbal reading
  EXPECT_EQ(a["ptz_tracking"], false);              // follow switched off
  EXPECT_EQ(a["ptz_frozen"], true);
  EXPECT_EQ(a["ptz_commanded"].dump(), R"({"pan_deg":0.0,"tilt_deg":0.0})");
  EXPECT_EQ(a["ptz_shoulder_target_px"], 360.0);
  EXPECT_EQ(a["ptz_fov_deg"][0], py_round(2 * std::atan2(640.0, 1000.0) * 180 / M_PI, 1));  // at zoom 100

  raw["ptz_follow_enabled"] = true;
  auto in = inputs();
  in.ptz_state = ptz::PtzReading{5, -2, 200};
  Json b = setup_metrics_answer(in);
  EXPECT_EQ(b["ptz_tracking"], true);
  EXPECT_EQ(b["ptz"].dump(), R"({"pan_deg":5.0,"tilt_deg":-2.0,"zoom":200.0})");
  EXPECT_LT(b["ptz_fov_deg"][0].get<double>(), a["ptz_fov_deg"][0].get<double>());

  in.body_interval_s = 0.0;
  EXPECT_THROW(setup_metrics_answer(in), ValueError);
  raw.erase("ptz_framing_size");
  EXPECT_THROW(setup_metrics_answer(inputs()), ConfigError);
}

// The dashboard stores the switches as it sends them: each reader takes a stored value by its
// truth, and a missing one is an error.
TEST_F(SnapshotFixture, StoredSwitchesAreTakenByTheirTruth) {
  for (const auto& c : velmora::testing::truth_cases()) {
    SCOPED_TRACE(c.name);
    raw = velmora::testing::with_member(Json::parse(R"({"ptz_framing_size": 0.5, "body_backend": "mediapipe"})"),
                                        "ptz_follow_enabled", c);
    for (const char* key : {"ptz_auto_framing", "gesture_wave_enabled", "body_3d_enabled"}) {
      raw.erase(key);
      if (c.value) raw[key] = *c.value;
    }
    const RawConfigSource source = [this] { return std::make_shared<const Json>(raw); };
    if (!c.value) {
      EXPECT_THROW(setup_metrics_answer(inputs()), ConfigError);
      EXPECT_THROW(switch_on(raw, "gesture_wave_enabled"), ConfigError);
      EXPECT_THROW(settings::body_3d_on(raw), ConfigError);
      EXPECT_THROW(ptz::operator_bool(source, "ptz_auto_framing"), ConfigError);
      continue;
    }
    const Json a = setup_metrics_answer(inputs());
    EXPECT_EQ(a["ptz_frozen"], !c.truthy);
    EXPECT_EQ(a["ptz_tracking"], c.truthy);  // the follower's own switch is on
    EXPECT_EQ(switch_on(raw, "gesture_wave_enabled"), c.truthy);
    EXPECT_EQ(settings::body_3d_on(raw), c.truthy);
    EXPECT_EQ(ptz::operator_bool(source, "ptz_auto_framing"), c.truthy);
  }
}

}  // namespace
}  // namespace velmora::pipeline
