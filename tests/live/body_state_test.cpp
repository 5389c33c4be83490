// body_state: the worked values as a golden message, the disabled and empty cases, nulls for
// occluded landmarks in both keypoint lists, hands and face rules.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/broadcaster.h"
#include "live/live_fixture.h"

namespace velmora::live {
namespace {

using testing::broadcast_section;

std::string repeated(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
  return out;
}

body3d::Pose3DResult worked_pose() {
  body3d::Pose3DResult p;
  p.valid = true;
  p.num_points = 21;
  p.translation_m = {0.1234, -0.9876, 2.5};
  p.distance_m = 2.6908328;
  p.rotation_deg = {10.26, -3.04, 179.96};
  p.reproj_error_px = 1.2345;
  p.keypoints_cam_m = {{0.1, 0.2, 0.3}, {9.0, 9.0, 9.0}, {1.2344, -0.5, 2.0}};
  return p;
}

body3d::Pose3DResult disabled_pose() {
  body3d::Pose3DResult p;
  p.fail_reason = body3d::FAIL_DISABLED;
  return p;
}

tracking::HandResult worked_hand() {
  tracking::HandResult h;
  h.hand_present = true;
  tracking::HandLandmarks lm{};
  for (auto& p : lm) p = {0.5123456, 0.25, -0.0312345};
  h.landmarks = lm;
  return h;
}

TEST(BodyState, GoldenWorkedValues) {
  body::BodyResult body;
  body.person_present = true;
  body.controls_cursor = true;
  body.keypoints_px = {{412.3456, 233.0, 0.98764}, {5.0, 5.0, 0.1}, {1.0, 2.0, 0.5}};
  body.keypoints_z = {-0.123456, 0.7};           // no depth for entry 2: sent as 0.0
  body.keypoints_occluded = {false, true};       // entry 2 past the end: seen
  const BoneMap bones = {{"Hips", {0.0, 0.0, 0.0, 1.0}}, {"Spine", {0.1, 0.2, 0.3, 0.9273618495495703}}};
  const tracking::HandResult left = worked_hand();
  const HandsBySide hands = {{"Left", &left}, {"Right", nullptr}};
  tracking::FaceResult face;
  face.face_present = true;
  face.blendshapes = {{"jawOpen", 0.0005}, {"browDownLeft", 0.12345}};  // the model's order, kept
  face.landmarks_px = std::vector<Vec2>{{10.1, 20.2}};

  const Broadcaster b(broadcast_section());
  const Json msg = b.build_body_state(body, worked_pose(), 1280, 720, 1700000000789, &bones, &hands, &face);
  EXPECT_GOLDEN(msg, R"({"type": "body_state", "ts": 1700000000789, "payload": {
      "schema": "vq-bones-1", "person_present": true, "controls": true, "frame_w": 1280, "frame_h": 720,
      "keypoints": [[412.3, 233.0, -0.1235, 0.988], null, [1.0, 2.0, 0.0, 0.5]],
      "bones": {"Hips": [0.0, 0.0, 0.0, 1.0], "Spine": [0.1, 0.2, 0.3, 0.9273618495495703]},
      "hands": {"Left": {"landmarks_raw": [)" + repeated("[0.51235, 0.25, -0.03123]", 21) +
                         R"(], "landmarks_px": [)" + repeated("[655.8, 180.0]", 21) + R"(]}},
      "face": {"blendshapes": {"jawOpen": 0.001, "browDownLeft": 0.123}, "landmarks_px": [[10.1, 20.2]]},
      "pose3d": {"valid": true, "fail_reason": "", "num_points": 21, "translation_m": [-0.123, 0.988, -2.5],
                 "distance_m": 2.691, "rotation_deg": [-10.3, 3.0, -180.0], "reproj_error_px": 1.2,
                 "keypoints_m": [[-0.1, -0.2, -0.3], null, [-1.234, 0.5, -2.0]]}}})");
}

TEST(BodyState, NoPersonWithTheSolveSwitchedOff) {
  const Broadcaster b(broadcast_section());
  const BoneMap empty_bones;
  for (const BoneMap* bones : {static_cast<const BoneMap*>(nullptr), &empty_bones}) {
    const Json msg = b.build_body_state({}, disabled_pose(), 640, 480, 10, bones);
    EXPECT_GOLDEN(msg, R"({"type": "body_state", "ts": 10, "payload": {
        "schema": "vq-bones-1", "person_present": false, "controls": false, "frame_w": 640, "frame_h": 480,
        "keypoints": [], "bones": {}, "hands": {},
        "pose3d": {"valid": false, "fail_reason": "disabled", "num_points": 0,
                   "translation_m": [-0.0, -0.0, -0.0], "distance_m": 0.0, "rotation_deg": [-0.0, -0.0, -0.0],
                   "reproj_error_px": 0.0, "keypoints_m": []}}})");
  }
}

TEST(BodyState, OccludedLandmarkIsNullInBothListsWhichKeepTheirLength) {
  body::BodyResult body = testing::body_with_person();
  body.keypoints_occluded[7] = true;
  body3d::Pose3DResult pose = worked_pose();
  pose.keypoints_cam_m.assign(33, Vec3{0.0, 1.0, 2.0});
  const Json p = Broadcaster(broadcast_section()).build_body_state(body, pose, 1280, 720, 1)["payload"];
  ASSERT_EQ(p["keypoints"].size(), 33u);
  ASSERT_EQ(p["pose3d"]["keypoints_m"].size(), 33u);
  EXPECT_TRUE(p["keypoints"][7].is_null());
  EXPECT_TRUE(p["pose3d"]["keypoints_m"][7].is_null());
  EXPECT_EQ(p["keypoints"][8], Json::parse("[108.0, 208.0, -0.08, 0.5]"));
}

TEST(BodyState, AnInvalidSolveIsSentAsItsRecordHoldsIt) {
  body3d::Pose3DResult pose;
  pose.fail_reason = body3d::FAIL_REPROJ_ERROR;
  pose.num_points = 14;
  pose.translation_m = {0.0, 0.0, 3.0};
  pose.reproj_error_px = 48.25;
  const Json p3 = Broadcaster(broadcast_section()).build_body_state({}, pose, 1280, 720, 1)["payload"]["pose3d"];
  EXPECT_EQ(p3["valid"], false);
  EXPECT_EQ(p3["fail_reason"], "reproj_error");
  EXPECT_EQ(p3["num_points"], 14);
  EXPECT_EQ(p3["translation_m"][2], -3.0);
  EXPECT_EQ(p3["reproj_error_px"], 48.2);
}

TEST(BodyState, FaceOnlyWithExpressionDials) {
  const Broadcaster b(broadcast_section());
  tracking::FaceResult points_only;
  points_only.landmarks_px = std::vector<Vec2>{{1.0, 2.0}};
  tracking::FaceResult dials_only;
  dials_only.blendshapes = {{"jawOpen", 0.5}};

  EXPECT_FALSE(b.build_body_state({}, disabled_pose(), 1, 1, 1, nullptr, nullptr, &points_only)["payload"]
                   .contains("face"));
  EXPECT_FALSE(b.build_body_state({}, disabled_pose(), 1, 1, 1)["payload"].contains("face"));
  const Json face = b.build_body_state({}, disabled_pose(), 1, 1, 1, nullptr, nullptr, &dials_only)["payload"]["face"];
  EXPECT_EQ(face, Json::parse(R"({"blendshapes": {"jawOpen": 0.5}, "landmarks_px": null})"));
}

TEST(BodyState, NonFiniteValuesBecomeNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  body::BodyResult body;
  body.keypoints_px = {{nan, 1.0, 0.5}};
  body.keypoints_z = {std::numeric_limits<double>::infinity()};
  body3d::Pose3DResult pose;
  pose.distance_m = nan;
  const BoneMap bones = {{"Head", {nan, 0.0, 0.0, 1.0}}};
  const Json msg = Broadcaster(broadcast_section()).build_body_state(body, pose, 1, 1, 1, &bones);
  EXPECT_EQ(msg["payload"]["keypoints"][0], Json::parse("[null, 1.0, null, 0.5]"));
  EXPECT_TRUE(msg["payload"]["pose3d"]["distance_m"].is_null());
  EXPECT_TRUE(msg["payload"]["bones"]["Head"][0].is_null());
  EXPECT_NO_THROW(msg.dump(-1, ' ', false, Json::error_handler_t::strict));
}

}  // namespace
}  // namespace velmora::live
