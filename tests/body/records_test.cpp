#include <gtest/gtest.h>

#include "body/body_clock.h"
#include "body/body_result.h"
#include "body/landmarks.h"

namespace velmora::body {
namespace {

TEST(BodyLandmarks, SlotsNamesAndModelIndices) {
  EXPECT_STREQ(LANDMARK_NAMES[LEFT_WRIST], "left_wrist");
  EXPECT_EQ(MP_EMIT[LEFT_WRIST], 15);
  EXPECT_STREQ(LANDMARK_NAMES[17], "left_eye_inner");
  EXPECT_EQ(MP_EMIT[17], 1);
  EXPECT_STREQ(LANDMARK_NAMES[RIGHT_ANKLE], "right_ankle");
  EXPECT_EQ(MP_EMIT[RIGHT_ANKLE], 28);
  EXPECT_STREQ(LANDMARK_NAMES[32], "right_foot_index");
  EXPECT_EQ(MP_EMIT[32], 32);
  EXPECT_EQ(MP_EMIT[LEFT_SHOULDER], MP_LEFT_SHOULDER);
  EXPECT_EQ(MP_EMIT[RIGHT_HIP], MP_RIGHT_HIP);
  EXPECT_DOUBLE_EQ(MIN_VISIBILITY, 0.5);
}

TEST(BodyResult, DefaultsMeanNoLandmarks) {
  BodyResult r;
  EXPECT_FALSE(r.person_present);
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_FALSE(r.left_wrist_px || r.right_wrist_px || r.left_hip_px || r.right_hip_px ||
               r.left_shoulder_px || r.right_shoulder_px);
  EXPECT_TRUE(r.keypoints_px.empty() && r.keypoints_raw_px.empty() && r.keypoints_z.empty() &&
              r.keypoints_world_m.empty() && r.candidates.empty() && r.keypoints_occluded.empty());
  EXPECT_FALSE(r.camera_angles_valid || r.controls_cursor || r.detected_this_frame);
  EXPECT_FALSE(r.segmentation_mask.has_value());
  EXPECT_EQ(r.capture_ts_ms, 0);
}

TEST(BodyCandidate, KeyValueFormKeepsCreationOrder) {
  BodyCandidate c;
  c.bbox_cx = 320.5;
  c.mid = {1.5, 2.5};
  c.scores.total = 0.875;
  c.track_id = 3;
  const Json j = c.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bbox_cx", "bbox_cy", "bbox_w", "bbox_h", "mean_vis", "mid",
                                            "yaw_deg", "scores", "is_chosen", "track_id", "vel_pxps",
                                            "eligible"}));
  std::vector<std::string> score_keys;
  for (const auto& [k, v] : j["scores"].items()) score_keys.push_back(k);
  EXPECT_EQ(score_keys, (std::vector<std::string>{"center", "facing", "vis", "plant", "total"}));
  EXPECT_EQ(j["mid"], Json::parse("[1.5, 2.5]"));
  EXPECT_EQ(j["track_id"], 3);
  EXPECT_FALSE(j["scores"].contains("eligible"));
}

// Scripted clocks: the wall clock can be stepped; the monotonic one only moves forward.
struct Clocks {
  std::int64_t mono = 1000;
  std::int64_t wall = 1'700'000'000'000;
  BodyClock clock{[this] { return mono; }, [this] { return wall; }};
};

TEST(BodyClock, EpochLikeAndImmuneToWallClockSteps) {
  Clocks c;
  EXPECT_EQ(c.clock.next_ms(), 1'700'000'000'000);
  c.mono += 33;
  c.wall -= 3'600'000;  // the system clock is set back an hour
  EXPECT_EQ(c.clock.next_ms(), 1'700'000'000'033);
  c.mono += 33;
  c.wall += 7'200'000;  // and forward two
  EXPECT_EQ(c.clock.next_ms(), 1'700'000'000'066);
}

TEST(BodyClock, StrictlyIncreasingWithinOneMillisecond) {
  Clocks c;
  const auto a = c.clock.next_ms();
  const auto b = c.clock.next_ms();
  const auto d = c.clock.next_ms();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(d, a + 2);
  c.mono += 10;  // real time catches up: no lasting drift from the raises
  EXPECT_EQ(c.clock.next_ms(), a + 10);
}

TEST(BodyClock, SystemClocksGiveEpochMilliseconds) {
  BodyClock clock;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto t = clock.next_ms();
  EXPECT_LE(std::abs(t - now), 1000);
  EXPECT_GT(clock.next_ms(), t);
}

}  // namespace
}  // namespace velmora::body
