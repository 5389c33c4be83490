// Synthetic checks of the detection front end and the ROI geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vision/detection.h"
#include "vision/landmarker_common.h"
#include "vision/landmarker_impl.h"
#include "vision/roi.h"

namespace velmora::vision {
namespace {

constexpr double PI = std::numbers::pi;

SsdAnchorOptions anchor_options(int size, std::vector<int> strides) {
  SsdAnchorOptions o;
  o.input_width = o.input_height = size;
  // Read the layer count before strides is moved from on the next line.
  o.num_layers = static_cast<int>(strides.size());
  o.strides = std::move(strides);
  return o;
}

TEST(Anchors, CountsAndPlacesOfTheThreeDetectors) {
  struct Case {
    const char* name;
    int size;
    std::vector<int> strides;
    std::size_t count;
  };
  // Each count is two anchors per cell, summed over the strides. Pose: 2 * 28 * 28 + 2 * 14 * 14 +
  // 3 * (2 * 7 * 7) = 1568 + 392 + 294 = 2254. Repeated strides add their anchors again on the
  // same grid.
  const Case cases[] = {
      {"pose", 224, {8, 16, 32, 32, 32}, 2254},
      {"palm", 192, {8, 16, 16, 16}, 2016},
      {"face", 128, {8, 16, 16, 16}, 896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto anchors = generate_anchors(anchor_options(c.size, c.strides));
    ASSERT_EQ(anchors.size(), c.count);
    // Two anchors per cell of the finest map, centred in the first cell.
    const double cell = static_cast<double>(c.strides[0]) / c.size;
    EXPECT_NEAR(anchors[0].x_center, cell / 2, 1e-6);
    EXPECT_NEAR(anchors[1].x_center, cell / 2, 1e-6);
    EXPECT_NEAR(anchors[2].x_center, cell * 1.5, 1e-6);
    EXPECT_FLOAT_EQ(anchors[0].width, 1.0f);  // fixed anchor size
    // The last anchor sits in the middle of the last cell of the coarsest map; for pose that is 1
    // - 16/224, about 0.929.
    EXPECT_NEAR(anchors.back().x_center, 1 - c.strides.back() / 2.0 / c.size, 1e-6);
  }
}

TEST(DecodeDetections, BoxesKeypointsAndScoreThreshold) {
  std::vector<Anchor> anchors{{0.25f, 0.5f, 1, 1}, {0.75f, 0.5f, 1, 1}};
  DetectionDecodeOptions o;
  // Six numbers per anchor: centre x and y, width, height, then x and y of the single keypoint.
  // The scales of 100 turn them into fractions of the input.
  o.num_coords = 6;
  o.num_keypoints = 1;
  o.x_scale = o.y_scale = o.w_scale = o.h_scale = 100;
  // anchor 0: centre moved by (+10, -20) of 100, box 40 x 20, keypoint at (+5, +5).
  const float boxes[] = {10, -20, 40, 20, 5, 5, 0, 0, 10, 10, 0, 0};
  const float scores[] = {2.0f, -2.0f};
  const auto dets = decode_detections(boxes, scores, anchors, o);
  ASSERT_EQ(dets.size(), 1u);  // sigmoid(-2) = 0.12 is under 0.5
  EXPECT_NEAR(dets[0].score, 1 / (1 + std::exp(-2.0)), 1e-6);
  // The centre is 0.25 + 0.10 = 0.35 across and 0.5 - 0.20 = 0.3 down; half the box size comes off
  // to reach the corner. The keypoint below is offset from the anchor's centre, not from the moved
  // box: 0.25 + 0.05 = 0.3.
  EXPECT_NEAR(dets[0].xmin, 0.35 - 0.2, 1e-6);
  EXPECT_NEAR(dets[0].ymin, 0.3 - 0.1, 1e-6);
  EXPECT_NEAR(dets[0].width, 0.4, 1e-6);
  EXPECT_NEAR(dets[0].height, 0.2, 1e-6);
  EXPECT_NEAR(dets[0].keypoints[0].x, 0.3, 1e-6);
  EXPECT_NEAR(dets[0].keypoints[0].y, 0.55, 1e-6);
}

// A detection with one keypoint, whose x can differ between boxes to show that keypoints are
// merged along with the box.
Detection box(float x, float y, float w, float h, float score, float kx = 0) {
  Detection d;
  d.xmin = x;
  d.ymin = y;
  d.width = w;
  d.height = h;
  d.score = score;
  d.keypoints = {{kx, 0}};
  return d;
}

TEST(WeightedNms, MergesOverlapsByScoreAndKeepsSeparateOnes) {
  // The first two boxes overlap with IoU 0.9 / 1.1 = 0.82, well over 0.3, and the third touches
  // neither. The weaker box of the pair comes first, so the result cannot depend on the input
  // being sorted.
  const auto out = weighted_non_max_suppression(
      {box(0.0f, 0, 1, 1, 0.6f, 0.0f), box(0.1f, 0, 1, 1, 0.9f, 1.0f), box(5, 5, 1, 1, 0.7f)}, 0.3f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);  // the best one's score
  // Coordinates are averages weighted by score: 0.09 / 1.5 = 0.06 for the left edge, and 0.6 for
  // the keypoint.
  EXPECT_NEAR(out[0].xmin, (0.9 * 0.1 + 0.6 * 0.0) / 1.5, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0].x, 0.9 / 1.5, 1e-6);
  EXPECT_FLOAT_EQ(out[1].xmin, 5.0f);
  // Under the threshold nothing merges; the limit keeps the best.
  EXPECT_EQ(weighted_non_max_suppression({box(0, 0, 1, 1, 0.6f), box(0.9f, 0, 1, 1, 0.9f)}, 0.3f).size(), 2u);
  // The better box is second in the input, so a limit applied in input order would keep the wrong
  // one.
  const auto one = weighted_non_max_suppression({box(0, 0, 1, 1, 0.6f), box(5, 5, 1, 1, 0.9f)}, 0.3f, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0].score, 0.9f);
}

TEST(Rotation, TargetAngleRules) {
  struct Case {
    const char* name;
    cv::Point2d p0, p1;
    double target, expected;
  };
  // Image y points down, so the line from p0 to p1 has the angle atan2(-dy, dx), and the result is
  // the target minus that angle. For the tilted head this is 0 - atan2(-10, 10) = PI / 4; positive
  // means clockwise on screen.
  const Case cases[] = {
      {"upright, target 90", {10, 10}, {10, 0}, PI / 2, 0},
      {"pointing right, target 90", {10, 10}, {20, 10}, PI / 2, PI / 2},
      {"pointing left, target 90", {10, 10}, {0, 10}, PI / 2, -PI / 2},
      {"level eyes, target 0", {0, 0}, {10, 0}, 0, 0},
      {"head tilted clockwise", {0, 0}, {10, 10}, 0, PI / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(rotation_to_target(c.p0, c.p1, c.target), c.expected, 1e-9);
  }
  // An odd multiple of pi comes out as -pi, not +pi: the lower end belongs to the range.
  EXPECT_NEAR(normalize_radians(3 * PI), -PI, 1e-9);
}

TEST(Roi, TransformShiftsAlongTheRotatedAxesThenSquaresAndScales) {
  Roi r{100, 100, 40, 20, PI / 2};
  // The shift is a fraction of the original height, -0.5 * 20 = -10, taken before squaring and
  // scaling; with the squared side it would be 20 pixels. The longer side, 40, then becomes both
  // sides and is doubled to 80.
  const Roi t = transform_roi(r, 2.0, 2.0, 0, -0.5, true);
  // Rotated a quarter turn clockwise, "up" in the ROI is +x in the image.
  EXPECT_NEAR(t.cx, 110, 1e-9);
  EXPECT_NEAR(t.cy, 100, 1e-9);
  EXPECT_NEAR(t.width, 80, 1e-9);
  EXPECT_NEAR(t.height, 80, 1e-9);
}

TEST(Roi, CropMapAndProjectionAgree) {
  const Roi r{200, 150, 100, 60, 0.3};
  // The matrix maps pixel indices to pixel indices, while roi_to_image works in continuous
  // coordinates, where a pixel's centre lies 0.5 past its index. Hence the 0.5 added on both sides
  // below. Index 24.5 gives 25 / 50 = 0.5, the centre of the ROI.
  const cv::Matx23d m = roi_input_to_image(r, 50, 50);
  // Input pixel index (u, v) covers continuous (u + 0.5) / 50 of the ROI.
  for (auto [u, v] : {std::pair{0.0, 0.0}, {24.5, 24.5}, {49.0, 10.0}}) {
    const cv::Vec3d in(u, v, 1);
    const cv::Vec2d idx = m * in;
    const cv::Point2d p = roi_to_image(r, (u + 0.5) / 50, (v + 0.5) / 50);
    EXPECT_NEAR(idx[0] + 0.5, p.x, 1e-9);
    EXPECT_NEAR(idx[1] + 0.5, p.y, 1e-9);
  }
  EXPECT_NEAR(roi_to_image(r, 0.5, 0.5).x, 200, 1e-9);
  const auto n = normalize_roi(r, 400, 300);
  const auto back = denormalize_roi(n, 400, 300);
  EXPECT_NEAR(back.cx, r.cx, 1e-9);
  EXPECT_NEAR(back.height, r.height, 1e-9);
}

TEST(Roi, LetterboxCentresTheImage) {
  // The scale is image pixels per input pixel, 400 / 100 = 4. The 200 image rows fill 50 input
  // rows, leaving 25 above and 25 below, so the picture spans y from 0.25 to 0.75 of the input.
  const Letterbox l = make_letterbox(400, 200, 100, 100);
  EXPECT_DOUBLE_EQ(l.scale, 4.0);
  EXPECT_DOUBLE_EQ(l.pad_y, 25.0);
  EXPECT_NEAR(l.to_image(0.5, 0.5).x, 200, 1e-9);
  EXPECT_NEAR(l.to_image(0.5, 0.25).y, 0, 1e-9);
  EXPECT_NEAR(l.to_image(1.0, 0.75).y, 200, 1e-9);
}

TEST(Roi, AssociationKeepsTrackedAndAddsOnlyNewOnes) {
  const NormalizedRoi a{0.3, 0.5, 0.2, 0.2, 0}, a_moved{0.31, 0.5, 0.2, 0.2, 0}, b{0.8, 0.5, 0.2, 0.2, 0};
  EXPECT_NEAR(roi_iou(a, a), 1.0, 1e-12);
  EXPECT_EQ(roi_iou(a, b), 0.0);
  // a and a_moved overlap with IoU 0.19 / 0.21 = 0.90, over the 0.5 limit, so the detection counts
  // as the object already tracked.
  const auto both = associate_rois({a}, {a_moved, b}, 0.5, 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_DOUBLE_EQ(both[0].cx, a.cx);  // the tracked one wins over its re-detection
  EXPECT_DOUBLE_EQ(both[1].cx, b.cx);
  EXPECT_EQ(associate_rois({}, {a, b}, 0.5, 1).size(), 1u);
  // Two tracks on one object merge; a collapsed or non-finite ROI is dropped.
  EXPECT_EQ(associate_rois({a, a_moved}, {}, 0.5, 2).size(), 1u);
  const NormalizedRoi collapsed{0.5, 0.5, 0, 0, 0}, broken{NAN, 0.5, 0.2, 0.2, 0};
  EXPECT_TRUE(associate_rois({collapsed, broken}, {}, 0.5, 2).empty());
}

// 21 hand points of an upright hand (fingers up), optionally turned about the wrist.
std::vector<cv::Point2d> synthetic_hand(double turn) {
  std::vector<cv::Point2d> p(21);
  // Finger f has points 1 + 4f to 4 + 4f, running up from y = -30 to -90, with x from -40 to 40.
  // Finger 2 stands at x = 0, straight above the wrist.
  for (int f = 0; f < 5; ++f)
    for (int j = 0; j < 4; ++j) p[1 + 4 * f + j] = {-40.0 + 20 * f, -30.0 - 20 * j};
  // The wrist has to be the origin, as the turn below pivots there before moving the hand to (100,
  // 200).
  p[0] = {0, 0};
  // The braced value is built in full before it is assigned, so both coordinates use the old q.x
  // and q.y.
  for (auto& q : p)
    q = {100 + std::cos(turn) * q.x - std::sin(turn) * q.y, 200 + std::sin(turn) * q.x + std::cos(turn) * q.y};
  return p;
}

TEST(Roi, HandRoiFollowsTheHandsTurn) {
  for (double turn : {0.0, 0.5, -1.2}) {
    SCOPED_TRACE(turn);
    // The size is expected to be the same at every turn, which holds only if the box is measured
    // along the hand's own axes; one along the image axes would change as the hand turns.
    const Roi r = hand_roi_from_landmarks(synthetic_hand(turn));
    EXPECT_NEAR(r.rotation, turn, 1e-9);
    EXPECT_NEAR(r.width, r.height, 1e-9);
    // The box of the points used is 80 wide and 70 high (wrist to finger bases); squared and
    // doubled.
    EXPECT_NEAR(r.width, 160, 1e-9);
  }
}

TEST(Roi, PoseRoiIsUprightSquareAroundTheBody) {
  // The first point is the centre and the second, 80 pixels straight above it, gives radius and
  // direction: the side is 2 * 80 * 1.25 = 200, with no rotation.
  const Roi r = pose_roi_from_keypoints({100, 200}, {100, 120});
  EXPECT_NEAR(r.rotation, 0, 1e-12);
  EXPECT_NEAR(r.width, 2 * 80 * 1.25, 1e-9);
  EXPECT_NEAR(r.cy, 200, 1e-9);
}

}  // namespace
}  // namespace velmora::vision
