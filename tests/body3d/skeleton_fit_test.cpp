/*
 * Exercises the bone-length medians, the leg model and the per-frame skeleton refit on a synthetic
 * person standing 2.5 m in front of a test camera. Pixels are projected from the true joints,
 * while the joints handed to the fit may be scaled, flattened or partly hidden, so a test can tell
 * what the fit restored. Lengths have to be learned before any refit or scaling takes place, so
 * most refit tests first feed standing frames and then the frame of interest. The static leg
 * functions and the solver are also tested directly, with rows built from known angles. Time is
 * passed in explicitly in milliseconds, and the refit fixture keeps one clock that its tests
 * advance themselves.
 */
#include "body3d/skeleton_fit.h"

#include <cmath>
#include <functional>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "body3d_fixture.h"
#include "core/errors.h"

namespace velmora::body3d {
namespace {

using Eigen::Vector3d;
using testing::FRAME_H;
using testing::FRAME_W;
using testing::standing_person_world;
using testing::test_camera;

constexpr double PI = std::numbers::pi;
// Settings are written in degrees while the joint angles and their limits are in radians, so
// expected values are multiplied by this.
constexpr double DEG = PI / 180.0;

// A complete section that the constructor accepts; each call builds a new one, so a test can edit
// its copy freely. Several tests lean on these numbers: three samples 100 ms apart make a length
// known, and a dead band of 0.1 means torso ratios from 0.9 to 1.1 need no correction.
Json skeleton_section() {
  return Json{{"enabled", true},
              {"sigma_px", 4.0},
              {"sigma_m", 0.08},
              {"back_sigma_deg", 20.0},
              {"prior_sigma_deg", 25.0},
              {"continuity_sigma_deg", 15.0},
              {"ranges_deg",
               {{"hip_back", 30.0}, {"hip_forward", 120.0}, {"hip_in_out", 45.0}, {"hip_twist", 45.0}, {"knee_bend", 150.0}}},
              {"lengths",
               {{"plane_deg", 25.0},
                {"min_solve_points", 8},
                {"max_reproj_px", 15.0},
                {"reset_after_ms", 1000.0},
                {"min_samples", 3},
                {"max_samples", 10},
                {"sample_every_ms", 100.0},
                {"shin_over_thigh_until_measured", 0.95}}},
              {"root", {{"scale_min", 0.7}, {"scale_max", 1.4}, {"ratio_dead_band", 0.1}}}};
}

// The synthetic person 2.5 m in front of the camera, square to it.
std::vector<Vec3> standing_cam() {
  std::vector<Vec3> cam = standing_person_world();
  // Only the depth moves, so bone lengths stay the same. The depth has to be positive because
  // pixels_of divides by it.
  for (auto& p : cam) p[2] += 2.5;
  return cam;
}

// Pinhole projection without clipping or a depth check: a point may land outside the frame, and a
// depth of zero would divide by zero. The third value of each entry is the visibility, which tests
// overwrite to hide a landmark.
std::vector<body::PixelKeypoint> pixels_of(const std::vector<Vec3>& cam, double vis = 1.0) {
  const cv::Matx33d k = test_camera();
  std::vector<body::PixelKeypoint> px;
  for (const auto& p : cam) px.push_back({k(0, 0) * p[0] / p[2] + k(0, 2), k(1, 1) * p[1] / p[2] + k(1, 2), vis});
  return px;
}

// learn, pelvis and scale take Eigen vectors, while apply edits the plain Vec3 joints in place;
// this bridges the two.
std::vector<Vector3d> eigen(const std::vector<Vec3>& pts) {
  std::vector<Vector3d> out;
  for (const auto& p : pts) out.emplace_back(p[0], p[1], p[2]);
  return out;
}

double dist(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

const std::vector<bool> ALL_SEEN(33, true);

// Indices must lie in 0 to 32, as nothing checks them. Showing just the two ends of a bone lets a
// test teach that bone without touching the others.
std::vector<bool> seen_only(std::initializer_list<int> idx) {
  std::vector<bool> s(33, false);
  for (int i : idx) s[i] = true;
  return s;
}

// ---- BoneLength ------------------------------------------------------------------------------

TEST(BoneLengthTest, RunningMedianTimeGateAndFreeze) {
  {
    SCOPED_TRACE("two samples give their mean");
    // The arguments are the samples needed for a value, the samples at which learning stops, and
    // the least spacing in milliseconds. A spacing of 0 accepts samples that share a time stamp.
    BoneLength b(2, 10, 0.0);
    b.add(1.0, 0);
    EXPECT_FALSE(b.value());
    b.add(2.0, 1);
    EXPECT_DOUBLE_EQ(*b.value(), 1.5);
  }
  {
    SCOPED_TRACE("even count: mean of the middle two");
    BoneLength b(1, 10, 0.0);
    // Added out of order on purpose: sorted they are 1, 2, 3, 10, so the median is (2 + 3) / 2 =
    // 2.5, whereas the plain mean would be 4.
    for (double v : {10.0, 1.0, 3.0, 2.0}) b.add(v, 0);
    EXPECT_DOUBLE_EQ(*b.value(), 2.5);
  }
  {
    SCOPED_TRACE("time gate counts from the last accepted sample");
    BoneLength b(1, 10, 200.0);
    // Each value equals its time, so the median shows which samples got in. 150 is too early after
    // 0, 200 is accepted, and 390 is just 190 ms after 200. Had the refused 150 restarted the
    // wait, 200 would have been refused too.
    for (double t : {0.0, 150.0, 200.0, 390.0}) b.add(t, t);
    EXPECT_EQ(b.sample_count(), 2u);
    EXPECT_DOUBLE_EQ(*b.value(), 100.0);  // median of the samples taken at 0 and 200
  }
  {
    SCOPED_TRACE("frozen at max_samples, reset empties it");
    BoneLength b(1, 3, 0.0);
    for (double v : {1.0, 2.0, 3.0}) b.add(v, 0);
    EXPECT_TRUE(b.frozen());
    // Had this been accepted, the median of 1, 2, 3 and 100 would move to 2.5; staying at 2.0
    // shows the sample was dropped.
    b.add(100.0, 5);
    EXPECT_DOUBLE_EQ(*b.value(), 2.0);
    EXPECT_EQ(b.sample_count(), 3u);
    b.reset();
    EXPECT_FALSE(b.frozen());
    EXPECT_FALSE(b.value());
    b.add(7.0, 0);  // taken at once whatever its time
    EXPECT_DOUBLE_EQ(*b.value(), 7.0);
  }
  {
    SCOPED_TRACE("min above max freezes without a value");
    // Learning stops at two samples but a value needs five, so the length can never become known,
    // however many more are offered.
    BoneLength b(5, 2, 0.0);
    b.add(1.0, 0);
    b.add(1.0, 0);
    EXPECT_TRUE(b.frozen());
    EXPECT_FALSE(b.value());
  }
}

// ---- settings --------------------------------------------------------------------------------

TEST(SkeletonFitTest, ReadsSettingsStrictly) {
  const SkeletonFit fit(skeleton_section());
  Eigen::Matrix<double, 4, 2> want;
  // One row per joint angle, lower limit then upper: hip flexion, abduction, twist, knee bend.
  // Backward flexion is configured as a positive 30 and becomes a negative lower limit; hip_in_out
  // and hip_twist each give a symmetric pair; the knee starts at 0 because it bends one way.
  want << -30 * DEG, 120 * DEG, -45 * DEG, 45 * DEG, -45 * DEG, 45 * DEG, 0.0, 150 * DEG;
  EXPECT_TRUE(fit.range().isApprox(want, 1e-15));

  const auto lengths = fit.lengths();
  // The order is part of the check: leg bones first, left before right, then the torso. Bones not
  // yet learned are still listed, with an empty value.
  std::vector<std::string> keys;
  for (const auto& [k, v] : lengths) {
    keys.push_back(k);
    EXPECT_FALSE(v.has_value());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Left_thigh", "Left_shin", "Right_thigh", "Right_shin", "shoulders",
                                            "hips", "left_side", "right_side"}));

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string key;
  };
  // The error has to name the full dotted path. When two keys are absent the order of the settings
  // table decides which is reported, so sigma_m comes before root.scale_min.
  const std::vector<Case> missing = {
      {"subsection key", [](Json& j) { j["lengths"].erase("reset_after_ms"); }, "skeleton_fit.lengths.reset_after_ms"},
      {"first missing in table order", [](Json& j) { j.erase("sigma_m"); j["root"].erase("scale_min"); },
       "skeleton_fit.sigma_m"},
      {"range", [](Json& j) { j["ranges_deg"].erase("knee_bend"); }, "skeleton_fit.ranges_deg.knee_bend"},
      {"last key", [](Json& j) { j.erase("continuity_sigma_deg"); }, "skeleton_fit.continuity_sigma_deg"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    Json cfg = skeleton_section();
    c.edit(cfg);
    try {
      SkeletonFit f(cfg);
      // Reached only if the constructor did not throw; without it a missing key that went
      // unnoticed would let the case pass.
      ADD_FAILURE() << "built";
    } catch (const ConfigError& e) {
      // The surrounding quotes pin the whole key, so a longer key that merely begins with the same
      // text does not match.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + c.key + "'"));
    }
  }
  Json bad = skeleton_section();
  // A key that is present but unusable raises ValueError, not the ConfigError used for an absent
  // key. A sigma of zero falls in the same group, since a sigma serves as a divisor.
  bad["sigma_px"] = "wide";
  EXPECT_THROW(SkeletonFit{bad}, ValueError);
  Json zero = skeleton_section();
  zero["sigma_m"] = 0.0;
  EXPECT_THROW(SkeletonFit{zero}, ValueError);
  Json extra = skeleton_section();
  // Strictness covers missing and bad values; an unknown key is ignored.
  extra["not_a_setting"] = 1;
  EXPECT_NO_THROW(SkeletonFit{extra});
}

TEST(SkeletonFitTest, MinSamplesIsTruncated) {
  Json cfg = skeleton_section();
  // 5.9 has to act as 5. The four samples at 0, 250, 500 and 750 ms are too few, and the fifth at
  // 1000 ms gives the value; rounding up to 6 would leave it empty there. The spacing is an
  // integer here, so whole numbers are read as well as fractions.
  cfg["lengths"]["min_samples"] = 5.9;
  cfg["lengths"]["sample_every_ms"] = 250;
  SkeletonFit fit(cfg);
  const auto cam = eigen(standing_cam());
  for (int i = 0; i < 4; ++i) fit.learn(cam, ALL_SEEN, i * 250.0);
  EXPECT_FALSE(fit.leg_bone("Left_thigh").value());
  fit.learn(cam, ALL_SEEN, 999.0);  // 249 ms after the last accepted sample: refused
  EXPECT_FALSE(fit.leg_bone("Left_thigh").value());
  fit.learn(cam, ALL_SEEN, 1000.0);
  EXPECT_TRUE(fit.leg_bone("Left_thigh").value());
}

// ---- learning --------------------------------------------------------------------------------

TEST(SkeletonFitTest, LearnsInPlaneLegBonesAndTorsoAtAnyTilt) {
  Json cfg = skeleton_section();
  // With one sample enough, a single learn call shows directly whether a bone was accepted.
  cfg["lengths"]["min_samples"] = 1;
  struct Case {
    const char* name;
    double thigh_tilt_deg;
    bool thigh_sampled;
  };
  // The limit is plane_deg, 25 degrees out of the image plane, tried just inside and just outside.
  // The negative tilt shows that leaning toward the camera is refused like leaning away.
  for (const Case& c : {Case{"inside the plane band", 24.9, true}, Case{"beyond it", 25.1, false},
                        Case{"pointing at the camera", -60.0, false}}) {
    SCOPED_TRACE(c.name);
    SkeletonFit fit(cfg);
    auto cam = eigen(standing_cam());
    const double L = 0.45;
    // Cosine goes down the image and sine into depth, so the angle is exactly the tilt out of the
    // image plane and the bone keeps its length L at any tilt. An accepted sample must therefore
    // read 0.45, not a shortened projection.
    cam[L_KNEE] = cam[L_HIP] + L * Vector3d(0.0, std::cos(c.thigh_tilt_deg * DEG), std::sin(c.thigh_tilt_deg * DEG));
    // The whole torso leans toward the camera: torso bones are sampled anyway.
    cam[L_SHOULDER].z() -= 0.3;
    // The leaning trunk makes the two side bones leave the image plane; unlike leg bones they have
    // no tilt limit.
    cam[R_SHOULDER].z() -= 0.3;
    fit.learn(cam, ALL_SEEN, 0.0);
    EXPECT_EQ(fit.leg_bone("Left_thigh").value().has_value(), c.thigh_sampled);
    if (c.thigh_sampled) {
      EXPECT_NEAR(*fit.leg_bone("Left_thigh").value(), L, 1e-12);
    }
    // The right leg was not moved, so refusing one thigh must not hold back the other.
    EXPECT_TRUE(fit.leg_bone("Right_thigh").value());
    for (const auto& t : TORSO) EXPECT_TRUE(fit.torso_bone(t.key).value()) << t.key;
  }
}

TEST(SkeletonFitTest, UnseenOrCoincidentEndsOfferNoSample) {
  Json cfg = skeleton_section();
  cfg["lengths"]["min_samples"] = 1;
  SkeletonFit fit(cfg);
  auto cam = eigen(standing_cam());
  cam[R_ANKLE] = cam[R_KNEE];  // right shin of zero length
  std::vector<bool> seen = ALL_SEEN;
  // A bone needs both ends seen, so hiding the ankle costs the left shin while the left thigh is
  // still sampled. The zero-length right shin has no direction whose tilt could be judged.
  seen[L_ANKLE] = false;
  fit.learn(cam, seen, 0.0);
  EXPECT_FALSE(fit.leg_bone("Left_shin").value());
  EXPECT_FALSE(fit.leg_bone("Right_shin").value());
  EXPECT_TRUE(fit.leg_bone("Left_thigh").value());
  EXPECT_TRUE(fit.leg_bone("Right_thigh").value());
}

TEST(SkeletonFitTest, ReadyFrozenAndShinFallback) {
  Json cfg = skeleton_section();
  cfg["lengths"]["min_samples"] = 1;
  // With minimum and maximum both 1, a single accepted sample makes a length known and also
  // freezes it, which lets the blocks below tell ready from frozen in one or two calls.
  cfg["lengths"]["max_samples"] = 1;
  const auto cam = eigen(standing_cam());
  const double thigh = (cam[L_KNEE] - cam[L_HIP]).norm();
  const double shin = (cam[L_ANKLE] - cam[L_KNEE]).norm();
  {
    SCOPED_TRACE("one thigh missing");
    SkeletonFit fit(cfg);
    // Everything but the right thigh: the right knee is seen only when the hip is not.
    std::vector<bool> s = ALL_SEEN;
    // The hidden knee blocks both the right thigh and the right shin in this frame. The next call
    // shows knee and ankle without the hip, which adds the shin but still not the thigh.
    s[R_KNEE] = false;
    fit.learn(cam, s, 0.0);
    fit.learn(cam, seen_only({R_KNEE, R_ANKLE}), 100.0);
    EXPECT_TRUE(fit.leg_bone("Right_shin").value());
    EXPECT_FALSE(fit.leg_bone("Right_thigh").value());
    EXPECT_FALSE(fit.ready());
  }
  {
    SCOPED_TRACE("thighs and torso, no shins: ready, not frozen");
    SkeletonFit fit(cfg);
    std::vector<bool> s = ALL_SEEN;
    s[L_ANKLE] = s[R_ANKLE] = false;
    fit.learn(cam, s, 0.0);
    // Ready needs both thighs and the four torso bones. Shins may be missing because their length
    // can be derived from the thigh, but frozen waits for them too.
    EXPECT_TRUE(fit.ready());
    EXPECT_FALSE(fit.frozen());  // max_samples 1: thighs and torso frozen, shins still learning
    // Until the shin is measured it is taken as shin_over_thigh_until_measured times the thigh, so
    // a thigh of 0.40 m would give 0.38 m.
    EXPECT_NEAR(fit.shin("Left"), 0.95 * thigh, 1e-12);
    fit.learn(cam, ALL_SEEN, 100.0);
    EXPECT_NEAR(fit.shin("Left"), shin, 1e-12);  // the measured shin wins from now on
    EXPECT_TRUE(fit.frozen());
  }
  {
    SCOPED_TRACE("one torso bone missing");
    SkeletonFit fit(cfg);
    // Teach everything but the shoulder width: shoulders are seen only one at a time.
    fit.learn(cam, seen_only({11, 12, 13, 14, 15, 16, 5}), 0.0);
    // Landmarks 5 and 6 do not appear in the same call, so the width between them is never
    // measured. 5 served the left side in the first call, and 6 with 12 serves the right side
    // here.
    fit.learn(cam, seen_only({12, 6}), 100.0);
    EXPECT_TRUE(fit.torso_bone("left_side").value());
    EXPECT_TRUE(fit.torso_bone("right_side").value());
    EXPECT_FALSE(fit.torso_bone("shoulders").value());
    EXPECT_FALSE(fit.ready());
  }
}

// ---- leg model -------------------------------------------------------------------------------

const PelvisBasis FACING{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};

// FACING, declared above, is the pelvis of a person looking at the camera. Image x grows to the
// right, y downward and z away from the camera, so the person's right is minus x, up is minus y
// and forward is minus z.
TEST(LegModelTest, RodriguesAndPelvis) {
  EXPECT_TRUE(rodrigues({0, 0, 1}, 0.0).isApprox(Eigen::Matrix3d::Identity()));
  // Fixes the sense of rotation: a positive quarter turn about z takes x to y. The opposite sense
  // would mirror the joint angles.
  EXPECT_TRUE((rodrigues({0, 0, 1}, PI / 2) * Vector3d(1, 0, 0)).isApprox(Vector3d(0, 1, 0), 1e-15));

  const auto b = SkeletonFit::pelvis(eigen(standing_cam()));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->right.isApprox(FACING.right, 1e-12));
  EXPECT_TRUE(b->up.isApprox(FACING.up, 1e-12));
  EXPECT_TRUE(b->forward.isApprox(FACING.forward, 1e-12));

  auto lean = eigen(standing_cam());
  // The shoulders shift by unequal amounts, so the trunk is no longer square to the hip line. The
  // basis must still come out with unit axes at right angles, because the leg model turns about
  // them.
  lean[L_SHOULDER] += Vector3d(0.15, 0.05, -0.1);
  lean[R_SHOULDER] += Vector3d(0.15, 0.0, -0.1);
  const auto l = SkeletonFit::pelvis(lean);
  ASSERT_TRUE(l);
  EXPECT_NEAR(l->right.norm(), 1.0, 1e-12);
  EXPECT_NEAR(l->up.norm(), 1.0, 1e-12);
  EXPECT_NEAR(l->forward.norm(), 1.0, 1e-12);
  EXPECT_NEAR(l->right.dot(l->up), 0.0, 1e-12);
  EXPECT_NEAR(l->right.dot(l->forward), 0.0, 1e-12);
  EXPECT_NEAR(l->up.dot(l->forward), 0.0, 1e-12);

  auto coincident = eigen(standing_cam());
  // Hips at one point give no left-right direction, so there is no basis and the result is empty.
  coincident[R_HIP] = coincident[L_HIP];
  EXPECT_FALSE(SkeletonFit::pelvis(coincident));
  auto on_line = eigen(standing_cam());
  // Both shoulders land on the hip line, and their equal and opposite offsets put their midpoint
  // on that of the hips. Nothing then points off the line, so no up direction can be formed.
  on_line[L_SHOULDER] = on_line[L_HIP] + Vector3d(0.3, 0, 0);
  on_line[R_SHOULDER] = on_line[R_HIP] - Vector3d(0.3, 0, 0);
  EXPECT_FALSE(SkeletonFit::pelvis(on_line));
}

TEST(LegModelTest, LegPointsTable) {
  const Vector3d hip(0.1, 0.0, 2.5);
  const double L1 = 0.44, L2 = 0.42;
  const Vector3d& right = FACING.right;
  const Vector3d& up = FACING.up;
  const Vector3d& fwd = FACING.forward;
  struct Case {
    const char* name;
    JointAngles p;
    // 1 for the left leg and -1 for the right. It mirrors the sideways angles so that a positive
    // abduction moves either leg away from the body.
    double sgn;
    Vector3d knee, ankle;
  };
  // Up is minus y, so subtracting it goes down the image: from the hip at (0.1, 0, 2.5) the
  // straight knee is at (0.1, 0.44, 2.5) and the ankle at (0.1, 0.86, 2.5).
  const Vector3d straight_knee = hip - L1 * up;
  // The angles are flexion, abduction, twist and knee bend. Bending the knee by 90 degrees sends
  // the shin backward, from depth 2.5 to 2.92. The twist case compares with the same pose at zero
  // twist: a straight shin lies on the thigh's axis, so turning about that axis moves nothing.
  const std::vector<Case> cases = {
      {"straight, left", {0, 0, 0, 0}, 1.0, hip - L1 * up, hip - (L1 + L2) * up},
      {"straight, right", {0, 0, 0, 0}, -1.0, hip - L1 * up, hip - (L1 + L2) * up},
      {"flexion 90", {PI / 2, 0, 0, 0}, 1.0, hip + L1 * fwd, hip + (L1 + L2) * fwd},
      {"abduction 90, left goes to minus right", {0, PI / 2, 0, 0}, 1.0, hip - L1 * right, hip - (L1 + L2) * right},
      {"abduction 90, right goes to plus right", {0, PI / 2, 0, 0}, -1.0, hip + L1 * right, hip + (L1 + L2) * right},
      {"knee bend 90", {0, 0, 0, PI / 2}, 1.0, straight_knee, straight_knee - L2 * fwd},
      {"twist with a straight knee changes nothing", {0.3, 0.2, 0.7, 0}, 1.0,
       SkeletonFit::leg_points({0.3, 0.2, 0, 0}, 1.0, FACING, hip, L1, L2).knee,
       SkeletonFit::leg_points({0.3, 0.2, 0, 0}, 1.0, FACING, hip, L1, L2).ankle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LegPoints lp = SkeletonFit::leg_points(c.p, c.sgn, FACING, hip, L1, L2);
    EXPECT_TRUE(lp.knee.isApprox(c.knee, 1e-12)) << lp.knee.transpose();
    EXPECT_TRUE(lp.ankle.isApprox(c.ankle, 1e-12)) << lp.ankle.transpose();
    // Angles must only turn the bones; a change in length here would spoil the lengths the fit
    // learned.
    EXPECT_NEAR((lp.knee - hip).norm(), L1, 1e-12);
    EXPECT_NEAR((lp.ankle - lp.knee).norm(), L2, 1e-12);
  }
}

// A row whose knee landmark is the projection of the leg at `truth`; every weight off.
LegRow row_for(const JointAngles& truth, double sgn = 1.0) {
  LegRow row;
  row.sgn = sgn;
  row.hip = Vector3d(0.1, 0.0, 2.5);
  row.L1 = 0.44;
  row.L2 = 0.42;
  // The landmarks come from the same leg model that the residuals use, so at the true angles the
  // knee and ankle differences vanish.
  const LegPoints lp = SkeletonFit::leg_points(truth, sgn, FACING, row.hip, row.L1, row.L2);
  const cv::Matx33d k = test_camera();
  row.k2 = {k(0, 0) * lp.knee.x() / lp.knee.z() + k(0, 2), k(1, 1) * lp.knee.y() / lp.knee.z() + k(1, 2)};
  row.a2 = {k(0, 0) * lp.ankle.x() / lp.ankle.z() + k(0, 2), k(1, 1) * lp.ankle.y() / lp.ankle.z() + k(1, 2)};
  row.k3 = lp.knee;
  row.a3 = lp.ankle;
  return row;
}

// Focal lengths first, then the image centre, from the same matrix that row_for and pixels_of
// project with. A different camera here would leave an error even at the true angles.
Intrinsics intrinsics() {
  const cv::Matx33d k = test_camera();
  return {k(0, 0), k(1, 1), k(0, 2), k(1, 2)};
}

TEST(LegModelTest, Residuals) {
  const SkeletonFit fit(skeleton_section());
  const JointAngles at(0.4, 0.0, 0.0, 0.9);
  const LegResiduals r = fit.residuals(at, row_for(at), FACING, intrinsics());
  // A tolerance of 0.0 demands exact zeros. That works because the flexion is forward, so the
  // backward penalty is off, and abduction and twist are 0, so their priors are too.
  EXPECT_TRUE(r.isZero(0.0)) << r.transpose();

  const JointAngles back(-0.2, 0.0, 0.0, 0.0);
  const LegResiduals rb = fit.residuals(back, row_for(back), FACING, intrinsics());
  // Entry 6 penalises backward flexion alone: -0.2 / 0.349 is about -0.573. The forward flexion of
  // 0.1 in the next pose has to give exactly 0.
  EXPECT_DOUBLE_EQ(rb[6], -0.2 / (20 * DEG));
  const JointAngles spread(0.1, 0.3, -0.2, 0.0);
  const LegResiduals rs = fit.residuals(spread, row_for(spread), FACING, intrinsics());
  EXPECT_DOUBLE_EQ(rs[6], 0.0);
  // Entries 7 and 8 pull abduction and twist toward zero, each divided by prior_sigma_deg in
  // radians: 0.3 / 0.436 is about 0.688. The sign is kept, since the cost squares it.
  EXPECT_DOUBLE_EQ(rs[7], 0.3 / (25 * DEG));
  EXPECT_DOUBLE_EQ(rs[8], -0.2 / (25 * DEG));

  // A knee behind the camera projects as if 1 mm in front of it: large but finite.
  LegRow behind = row_for(at);
  // The flexed knee ends up near depth -1.17. Dividing by that depth would mirror the point
  // through the image centre, so the projection uses a small positive depth instead.
  behind.hip = Vector3d(0.1, 0.0, -1.0);
  EXPECT_TRUE(fit.residuals(at, behind, FACING, intrinsics()).allFinite());
}

TEST(LegModelTest, SolveKeepsLimitsAndRowsIndependent) {
  const SkeletonFit fit(skeleton_section());
  const Intrinsics cam = intrinsics();

  // A start that already minimises its cost is returned unchanged with that cost.
  const JointAngles at(0.4, 0.0, 0.0, 0.9);
  {
    // solve returns two lists, the angles and the costs, with one entry per row in the order
    // given. All rows of a call share one pelvis and one camera.
    const auto [p, c] = fit.solve({at}, {row_for(at)}, FACING, cam);
    EXPECT_EQ(p[0], at);
    EXPECT_EQ(c[0], 0.0);
  }
  // Starts outside the ranges are clamped and no angle ever leaves its range; a knee landmark
  // straight above the hip would need a flexion past hip_forward: the answer stops at the limit.
  LegRow impossible = row_for(at);
  const cv::Matx33d k = test_camera();
  // Image y grows downward, so minus 0.44 is a full thigh length above the hip. Reaching it needs
  // 180 degrees of flexion, against a limit of 120.
  const Vector3d above = impossible.hip + Vector3d(0, -0.44, 0);
  impossible.k2 = {k(0, 0) * above.x() / above.z() + k(0, 2), k(1, 1) * above.y() / above.z() + k(1, 2)};
  // k3 still holds the knee of the pose the row was built from; with its weight at zero it cannot
  // pull the answer back from the limit.
  impossible.w_k3 = 0.0;
  // The first start breaks all four limits: 3.0 is above 2.094, -2.0 is below -0.785, 2.0 is above
  // 0.785 and -1.0 is below 0. The other two begin inside the ranges.
  const std::vector<JointAngles> starts = {{3.0, -2.0, 2.0, -1.0}, {1.0, 0, 0, 1.0}, {-0.5, 0, 0, 0.2}};
  const std::vector<LegRow> rows(3, impossible);
  const auto [p, c] = fit.solve(starts, rows, FACING, cam);
  for (std::size_t i = 0; i < p.size(); ++i) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_GE(p[i][j], fit.range()(j, 0)) << i << "," << j;
      EXPECT_LE(p[i][j], fit.range()(j, 1)) << i << "," << j;
    }
    // The reported cost must belong to the angles returned, not to an earlier or rejected step.
    EXPECT_DOUBLE_EQ(c[i], fit.residuals(p[i], rows[i], FACING, cam).squaredNorm());
  }
  EXPECT_DOUBLE_EQ(p[0][0], 120 * DEG);  // the clamped start is already at the flexion limit

  // A row solved alone or among others gives the same answer.
  const JointAngles truth(0.9, 0.1, 0.0, 0.7);
  const LegRow row = row_for(truth);
  const auto alone = fit.solve({JointAngles(1.0, 0, 0, 1.0)}, {row}, FACING, cam);
  // The ordinary row shares this call with one that ends at a limit. The exact equality below
  // means neither the steps nor the stopping of one row may depend on another.
  const auto batch = fit.solve({starts[0], JointAngles(1.0, 0, 0, 1.0)}, {impossible, row}, FACING, cam);
  EXPECT_EQ(alone.first[0], batch.first[1]);
  EXPECT_EQ(alone.second[0], batch.second[1]);
  EXPECT_LT(alone.second[0], fit.residuals(JointAngles(1.0, 0, 0, 1.0), row, FACING, cam).squaredNorm());
}

// ---- root scale ------------------------------------------------------------------------------

// A fit whose torso bones learned lengths giving these model-to-learned ratios on the standing
// person (one ratio per bone of TORSO; a ratio of 0 leaves that bone unseen at evaluation).
struct ScaleCase {
  const char* name;
  std::array<double, 4> ratios;
  // Expected scale: 1 inside the dead band, otherwise the factor that brings the median ratio to
  // the nearer edge of the band, then held between scale_min and scale_max.
  double want;
};

TEST(SkeletonFitTest, RootScaleTable) {
  Json cfg = skeleton_section();
  cfg["lengths"]["min_samples"] = 1;
  // Lowered from 0.7 so that 1.1 / 3, about 0.367, is seen unclamped; the last block restores 0.7
  // to show the clamp.
  cfg["root"]["scale_min"] = 0.3;
  // In the first row the ratios sort to 0.70, 1.28, 1.30 and 1.35, so the median is 1.29 and the
  // outlier does no harm; the scale is 1.1 / 1.29, about 0.853. A single ratio of 0.8 is raised to
  // the lower edge, 0.9 / 0.8 = 1.125. With 0.4 the result would be 2.25, which is cut to 1.4.
  const std::vector<ScaleCase> cases = {
      {"outside the band above", {1.30, 1.28, 1.35, 0.70}, 1.1 / 1.29},
      {"inside the band", {0.95, 1.02, 1.08, 0.0}, 1.0},
      {"three of 3.0", {3.0, 3.0, 3.0, 0.0}, 1.1 / 3.0},
      {"one bone alone", {0.0, 0.8, 0.0, 0.0}, 0.9 / 0.8},
      {"exactly at the upper edge", {1.1, 1.1, 1.1, 1.1}, 1.0},
      {"exactly at the lower edge", {0.9, 0.9, 0.9, 0.9}, 1.0},
      {"clamped to scale_max", {0.4, 0.4, 0.4, 0.4}, 1.4},
  };
  const auto cam = eigen(standing_cam());
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SkeletonFit fit(cfg);
    std::vector<bool> seen(33, false);
    for (std::size_t i = 0; i < TORSO.size(); ++i) {
      const TorsoBone& bone = TORSO[i];
      // A listed 0 still teaches the true length, so a bone whose ends become visible through its
      // neighbours counts with ratio 1.
      const double r = c.ratios[i] == 0.0 ? 1.0 : c.ratios[i];
      // Teach this bone alone a length that makes its ratio r on the standing person.
      std::vector<Vector3d> teach = cam;
      // The ratio is the present length over the learned one, so the taught bone is divided by r:
      // a 0.2 m bone with r = 0.8 is taught as 0.25 m, and 0.2 / 0.25 gives 0.8 back.
      teach[bone.b] = teach[bone.a] + (cam[bone.b] - cam[bone.a]) / r;
      // Just the two ends are shown, so the displaced end cannot teach a wrong length to the
      // neighbouring bones.
      fit.learn(teach, seen_only({bone.a, bone.b}), 100.0 * static_cast<double>(i));
      if (c.ratios[i] != 0.0) {
        seen[bone.a] = seen[bone.b] = true;
      }
    }
    // Bones whose ends are all seen count too (ratio 1.0 where none is listed).
    const double s = fit.scale(cam, seen);
    EXPECT_NEAR(s, c.want, 1e-12);
  }
  {
    SCOPED_TRACE("three of 3.0 raised to scale_min");
    Json c2 = skeleton_section();
    c2["lengths"]["min_samples"] = 1;
    SkeletonFit fit(c2);  // scale_min 0.7 > 1.1 / 3
    for (std::size_t i = 0; i < TORSO.size(); ++i) {
      std::vector<Vector3d> teach = cam;
      teach[TORSO[i].b] = teach[TORSO[i].a] + (cam[TORSO[i].b] - cam[TORSO[i].a]) / 3.0;
      fit.learn(teach, seen_only({TORSO[i].a, TORSO[i].b}), 100.0 * static_cast<double>(i));
    }
    EXPECT_DOUBLE_EQ(fit.scale(cam, ALL_SEEN), 0.7);
    // Without a visible torso bone there is no ratio to judge, and the scale stays neutral.
    EXPECT_DOUBLE_EQ(fit.scale(cam, std::vector<bool>(33, false)), 1.0);
  }
}

// ---- per-frame refit -------------------------------------------------------------------------

class RefitTest : public ::testing::Test {
 protected:
  // Healthy frames of the standing person, 100 ms apart, until every length is learned.
  void learn_standing(SkeletonFit& fit, int frames = 3) {
    for (int i = 0; i < frames; ++i) {
      // apply rewrites the joints it is given, so each frame starts from a new copy.
      auto cam = standing_cam();
      // 19 points and a 1 px error are well within the limits for a healthy solve, so the frame
      // may teach lengths. Three such frames just reach min_samples.
      fit.apply(pixels_of(standing_cam()), cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
      ts_ += 100.0;
    }
  }
  // Frame clock in milliseconds, new for each test. It has to advance at least 100 between frames
  // for a sample to be taken, and no more than 1000 or the learned lengths are dropped.
  double ts_ = 10000.0;
};

TEST_F(RefitTest, LearnsLengthsOverFramesThenRefits) {
  SkeletonFit fit(skeleton_section());
  const auto truth = standing_cam();
  // Two frames are one short of min_samples, so the fit may learn but must not yet move anything.
  for (int i = 0; i < 2; ++i) {
    auto cam = truth;
    const auto [s, tr] = fit.apply(pixels_of(truth), cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
    ts_ += 100.0;
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(cam, truth);  // not ready: joints untouched
    EXPECT_FALSE(fit.ready());
  }
  auto cam = truth;
  fit.apply(pixels_of(truth), cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
  ASSERT_TRUE(fit.ready());  // the third healthy frame's samples count at once
  EXPECT_NEAR(*fit.leg_bone("Left_thigh").value(), dist(truth[L_HIP], truth[L_KNEE]), 1e-12);
  EXPECT_NEAR(*fit.leg_bone("Right_shin").value(), dist(truth[R_KNEE], truth[R_ANKLE]), 1e-12);
  EXPECT_NEAR(*fit.torso_bone("hips").value(), 0.2, 1e-12);
  EXPECT_EQ(fit.last().scale, 1.0);
  EXPECT_EQ(fit.last().fitted, (std::vector<std::string>{"Left", "Right"}));
  // The rigid legs agree with a model that was right: the joints stay where they were.
  for (int i : {L_KNEE, R_KNEE, L_ANKLE, R_ANKLE}) EXPECT_LT(dist(cam[i], truth[i]), 0.01) << i;
  EXPECT_LT(fit.last().knee_px.at("Left"), 1.0);
  // A refitted leg is rebuilt from the learned lengths, so this holds almost to rounding, unlike
  // the position check above with its 1 cm allowance.
  EXPECT_NEAR(dist(cam[L_HIP], cam[L_KNEE]), *fit.leg_bone("Left_thigh").value(), 1e-9);
}

TEST_F(RefitTest, UnhealthySolvesTeachNothing) {
  SkeletonFit fit(skeleton_section());
  struct Case {
    const char* name;
    int num_points;
    double reproj;
    bool learns;
  };
  // Both limits include their own value: 8 points and 15.0 px still teach. nextafter gives the
  // next double above 15, and each failing case breaks one limit while the other is met.
  for (const Case& c : {Case{"at both limits", 8, 15.0, true}, Case{"one point fewer", 7, 1.0, false},
                        Case{"error above the ceiling", 19, std::nextafter(15.0, 16.0), false}}) {
    SCOPED_TRACE(c.name);
    SkeletonFit f(skeleton_section());
    auto cam = standing_cam();
    f.apply(pixels_of(cam), cam, {0, 0, 2.5}, test_camera(), 0.0, c.num_points, c.reproj);
    EXPECT_EQ(f.leg_bone("Left_thigh").sample_count(), c.learns ? 1u : 0u);
  }
}

// The model shortens a thigh that points at the camera; the refit restores it from the 2D knee
// and the learned length, inside the joint limits.
TEST_F(RefitTest, RestoresAForeshortenedThigh) {
  Json cfg = skeleton_section();
  cfg["lengths"]["max_samples"] = 3;  // frozen after the standing frames
  SkeletonFit fit(cfg);
  // The later frames contain a flattened thigh lying in the image plane, which the tilt limit
  // would accept as a sample. Freezing the lengths first keeps those short values out of the
  // medians.
  learn_standing(fit);
  ASSERT_TRUE(fit.frozen());
  const double L1 = *fit.leg_bone("Left_thigh").value();
  const double L2 = fit.shin("Left");

  // The thigh swings forward toward the camera over six frames, to 60 degrees, the shin hanging
  // straight down; the model keeps the knee and ankle flat at the hip's depth.
  std::vector<Vec3> truth, model, cam;
  Vector3d heel_offset;
  // The swing goes in steps of 10 degrees because the fit also weighs closeness to the angles of
  // the previous frame; a jump straight to 60 would be a different test.
  for (int step = 1; step <= 6; ++step) {
    truth = standing_cam();
    const double a = 10.0 * step * DEG;
    const Vector3d hip(truth[L_HIP][0], truth[L_HIP][1], truth[L_HIP][2]);
    // Minus z is toward the camera. At the last step the knee is 0.5 L1 below the hip and 0.866 L1
    // in front of it.
    const Vector3d knee = hip + L1 * Vector3d(0.0, std::cos(a), -std::sin(a));
    const Vector3d ankle = knee + L2 * Vector3d(0, 1, 0);
    heel_offset = eigen(truth)[L_HEEL] - eigen(truth)[L_ANKLE];
    const Vector3d heel = ankle + heel_offset;
    truth[L_KNEE] = {knee.x(), knee.y(), knee.z()};
    truth[L_ANKLE] = {ankle.x(), ankle.y(), ankle.z()};
    truth[L_HEEL] = {heel.x(), heel.y(), heel.z()};
    model = truth;
    // Removing the depth leaves a thigh of L1 times the cosine of the angle, so at 60 degrees the
    // model shows half the real length.
    model[L_KNEE][2] = hip.z();
    model[L_ANKLE][2] = hip.z();
    model[L_HEEL][2] = hip.z() + heel_offset.z();
    cam = model;
    // The pixels come from the true pose and the joints from the flattened one, so the lost depth
    // has to be recovered from the pixels and the learned lengths.
    fit.apply(pixels_of(truth), cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
    ts_ += 100.0;
  }
  ASSERT_EQ(fit.last().fitted, (std::vector<std::string>{"Left", "Right"}));
  EXPECT_NEAR(dist(cam[L_HIP], cam[L_KNEE]), L1, 1e-9);
  EXPECT_NEAR(dist(cam[L_KNEE], cam[L_ANKLE]), L2, 1e-9);
  // The lengths above are exact by construction, but the position is a compromise between pixels,
  // model joints and priors, hence centimetres here.
  EXPECT_LT(dist(cam[L_KNEE], truth[L_KNEE]), 0.03);
  EXPECT_LT(dist(cam[L_ANKLE], truth[L_ANKLE]), 0.06);
  EXPECT_LT(fit.last().knee_px.at("Left"), 2.0);
  // The heel moved with the ankle.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(cam[L_HEEL][k] - cam[L_ANKLE][k], model[L_HEEL][k] - model[L_ANKLE][k], 1e-12);
  // The knee bends backward only: the shin never swings ahead of the thigh's line.
  const Vector3d thigh = (eigen(cam)[L_KNEE] - eigen(cam)[L_HIP]).normalized();
  const Vector3d shin = (eigen(cam)[L_ANKLE] - eigen(cam)[L_KNEE]).normalized();
  // Rounding can push the dot product of two unit vectors slightly past 1, where acos gives NaN;
  // the clamp prevents that.
  EXPECT_LE(std::acos(std::clamp(thigh.dot(shin), -1.0, 1.0)), 150 * DEG + 1e-9);
  // For the true pose the thigh is (0, 0.5, -0.866) and the shin (0, 1, 0); their cross product is
  // 0.866 along x, and its dot with (-1, 0, 0) is -0.866. A knee bent the wrong way would make it
  // positive.
  EXPECT_LE(thigh.cross(shin).dot(Vector3d(-1, 0, 0)), 1e-9);  // a backward bend about the pelvis right axis
}

TEST_F(RefitTest, RootScaleWithoutALegRefit) {
  SkeletonFit fit(skeleton_section());
  learn_standing(fit);
  // The solve put the person 30% too far: every joint along its ray, the pixels unchanged.
  const auto truth = standing_cam();
  // Multiplying a whole point by 1.3 leaves x/z and y/z as they were, so the pixels of the true
  // pose still match while each bone is 1.3 times too long.
  auto far = truth;
  for (auto& p : far)
    for (double& v : p) v *= 1.3;
  auto px = pixels_of(truth);
  // 0.2 is below the visibility limit of 0.5, so neither leg is refitted and any change to the
  // joints comes from the scale alone.
  px[L_KNEE][2] = px[R_KNEE][2] = 0.2;  // no leg has hip and knee seen
  Pose3DResult pose;
  pose.valid = true;
  pose.num_points = 19;
  pose.reproj_error_px = 1.0;
  pose.translation_m = {0.0, 0.0, 3.25};
  pose.distance_m = 3.25;
  pose.rotation_deg = {1.0, 2.0, 3.0};
  pose.keypoints_cam_m = far;
  body::BodyResult body;
  body.keypoints_raw_px = px;
  const double s = fit.apply_to(body, pose, test_camera(), static_cast<std::int64_t>(ts_));
  // This frame is healthy and may teach as well, but the median of three true lengths and one 1.3
  // times longer is still the true one. The ratio is therefore 1.3 and the scale 1.1 / 1.3, about
  // 0.846.
  EXPECT_NEAR(s, 1.1 / 1.3, 1e-12);
  EXPECT_TRUE(fit.last().fitted.empty());
  for (std::size_t i = 0; i < 33; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(pose.keypoints_cam_m[i][k], far[i][k] * s, 1e-12);
  // Scaling about the camera centre must not shift the image, so the projections before and after
  // have to agree.
  const auto before = pixels_of(far);
  const auto after = pixels_of(pose.keypoints_cam_m);
  for (std::size_t i = 0; i < 33; ++i) {
    EXPECT_NEAR(after[i][0], before[i][0], 1e-9);
    EXPECT_NEAR(after[i][1], before[i][1], 1e-9);
  }
  // The translation scales with the joints, from 3.25 to 2.75 m, and the distance follows. The
  // rotation stays as it was, since scaling turns nothing.
  EXPECT_NEAR(pose.translation_m[2], 3.25 * s, 1e-12);
  EXPECT_NEAR(pose.distance_m, 3.25 * s, 1e-12);
  EXPECT_EQ(pose.rotation_deg, (Vec3{1.0, 2.0, 3.0}));
  EXPECT_TRUE(pose.valid);
}

TEST_F(RefitTest, UnseenKneeOrAnkle) {
  SkeletonFit fit(skeleton_section());
  learn_standing(fit);
  const auto truth = standing_cam();
  {
    SCOPED_TRACE("left knee unseen: that leg only scaled");
    auto cam = truth;
    auto px = pixels_of(truth);
    px[L_KNEE][2] = 0.0;
    fit.apply(px, cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
    ts_ += 100;
    EXPECT_EQ(fit.last().fitted, (std::vector<std::string>{"Right"}));
    // The torso ratios are all 1 here, so the scale is 1 and the unfitted leg must come back
    // exactly equal, not merely close.
    for (int i : {L_KNEE, L_ANKLE, L_HEEL, L_TOE}) EXPECT_EQ(cam[i], truth[i]) << i;
  }
  {
    SCOPED_TRACE("left ankle unseen: the ankle, heel and toe still follow the shin");
    auto model = truth;
    model[L_ANKLE][2] -= 0.15;  // a wrong ankle the refit must not keep
    model[L_HEEL][2] -= 0.15;
    model[L_TOE][2] -= 0.15;
    auto cam = model;
    auto px = pixels_of(truth);
    // With the ankle hidden its pixel gives no evidence, yet the leg counts as fitted because hip
    // and knee are enough. The ankle is then placed one shin length from the knee.
    px[L_ANKLE][2] = 0.0;
    fit.apply(px, cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
    ts_ += 100;
    EXPECT_EQ(fit.last().fitted, (std::vector<std::string>{"Left", "Right"}));
    EXPECT_NE(cam[L_ANKLE], model[L_ANKLE]);
    EXPECT_NEAR(dist(cam[L_KNEE], cam[L_ANKLE]), fit.shin("Left"), 1e-9);
    // Heel and toe are carried along with the ankle, so their offsets from it stay those of the
    // incoming model.
    for (int f : {L_HEEL, L_TOE})
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(cam[f][k] - cam[L_ANKLE][k], model[f][k] - model[L_ANKLE][k], 1e-12);
  }
}

TEST_F(RefitTest, SeenIsInclusiveOfTheFrameEdges) {
  struct Case {
    const char* name;
    double knee_x, vis;
    bool left_fitted;
  };
  // A landmark counts as seen from x = 0 up to and including the frame width, with visibility of
  // at least 0.5. nextafter gives the largest double below 0.5, so the last case misses by the
  // smallest possible step.
  for (const Case& c : {Case{"x at the frame width, visibility 0.5", double(FRAME_W), 0.5, true},
                        Case{"x at 0", 0.0, 1.0, true}, Case{"x at -1", -1.0, 1.0, false},
                        Case{"visibility just below 0.5", 600.0, std::nextafter(0.5, 0.0), false}}) {
    SCOPED_TRACE(c.name);
    SkeletonFit fit(skeleton_section());
    learn_standing(fit);
    auto cam = standing_cam();
    auto px = pixels_of(cam);
    // The knee pixel is moved far from where the knee really is; the test asks whether the leg was
    // fitted, not where it ended up.
    px[L_KNEE][0] = c.knee_x;
    px[L_KNEE][2] = c.vis;
    fit.apply(px, cam, {0, 0, 2.5}, test_camera(), ts_, 19, 1.0);
    const auto& fitted = fit.last().fitted;
    EXPECT_EQ(std::find(fitted.begin(), fitted.end(), "Left") != fitted.end(), c.left_fitted);
  }
}

TEST_F(RefitTest, GapResetStartsTheLengthsAgain) {
  Json cfg = skeleton_section();
  cfg["lengths"]["min_samples"] = 1;
  // With no spacing and one sample enough, each frame adds exactly one sample, so the counts below
  // show directly what was kept.
  cfg["lengths"]["sample_every_ms"] = 0.0;
  SkeletonFit fit(cfg);
  const auto truth = standing_cam();
  auto grown = truth;
  for (auto& p : grown) {  // a taller person (every bone 20% longer) at the same place
    p[0] *= 1.2;
    p[1] *= 1.2;
  }
  auto run = [&](const std::vector<Vec3>& person, double ts) {
    auto cam = person;
    fit.apply(pixels_of(person), cam, {0, 0, 2.5}, test_camera(), ts, 19, 1.0);
  };
  run(truth, 0.0);
  run(truth, 1000.0);  // exactly reset_after_ms later: kept
  EXPECT_EQ(fit.resets(), 0);
  EXPECT_EQ(fit.leg_bone("Left_thigh").sample_count(), 2u);
  // 2001 - 1000 is 1001 ms, past the limit. The reset has to come before learning: a count of 1
  // with the taller person's length shows that the old samples are gone and this frame was still
  // used.
  run(grown, 2001.0);  // one millisecond more: everything learned afresh from this frame
  EXPECT_EQ(fit.resets(), 1);
  EXPECT_EQ(fit.leg_bone("Left_thigh").sample_count(), 1u);
  EXPECT_NEAR(*fit.leg_bone("Left_thigh").value(), dist(grown[L_HIP], grown[L_KNEE]), 1e-12);
}

TEST_F(RefitTest, GatesLeaveThePoseAlone) {
  SkeletonFit fit(skeleton_section());
  learn_standing(fit);
  const auto truth = standing_cam();
  Pose3DResult pose;
  pose.valid = true;
  pose.num_points = 19;
  pose.reproj_error_px = 1.0;
  pose.translation_m = {0.0, 0.0, 2.5};
  pose.distance_m = 0.0;  // deliberately stale: a refit that ran rewrites it
  pose.keypoints_cam_m = truth;
  body::BodyResult body;
  body.keypoints_raw_px = pixels_of(truth);
  fit.apply_to(body, pose, test_camera(), static_cast<std::int64_t>(ts_));
  ASSERT_FALSE(fit.last().fitted.empty());
  // A copy, so the later comparison holds even if the fit rewrites its own report.
  const FitReport kept = fit.last();

  {
    SCOPED_TRACE("invalid pose: nothing changes, last kept");
    Pose3DResult bad = pose;
    bad.valid = false;
    bad.keypoints_cam_m = truth;
    bad.distance_m = 0.0;
    const std::size_t samples = fit.leg_bone("Left_thigh").sample_count();
    // The time lies 5000 ms ahead, far past the reset gap. An invalid pose must return before the
    // gap is checked, or the learned lengths would be lost.
    EXPECT_EQ(fit.apply_to(body, bad, test_camera(), static_cast<std::int64_t>(ts_ + 5000)), 1.0);
    EXPECT_EQ(bad.keypoints_cam_m, truth);
    EXPECT_EQ(bad.distance_m, 0.0);
    EXPECT_EQ(fit.last().fitted, kept.fitted);
    EXPECT_EQ(fit.resets(), 0);  // the gap clock did not move either
    EXPECT_EQ(fit.leg_bone("Left_thigh").sample_count(), samples);
  }
  struct Case {
    const char* name;
    bool enabled;
    std::size_t joints, pixels;
  };
  // These gates differ from the invalid pose above: the joints stay untouched and nothing is
  // learned, but the report is replaced by a neutral one with scale 1 and no fitted legs. A list
  // with fewer than 33 entries has to be caught before landmarks are looked up by index.
  for (const Case& c : {Case{"switched off", false, 33, 33}, Case{"32 joints", true, 32, 33},
                        Case{"32 pixels", true, 33, 32}}) {
    SCOPED_TRACE(c.name);
    Json cfg = skeleton_section();
    cfg["enabled"] = c.enabled;
    // A new fit for each case, so a sample count of 0 shows that the gated call itself taught
    // nothing.
    SkeletonFit f(cfg);
    Pose3DResult p = pose;
    p.keypoints_cam_m.resize(c.joints);
    body::BodyResult b = body;
    b.keypoints_raw_px.resize(c.pixels);
    const auto joints = p.keypoints_cam_m;
    EXPECT_EQ(f.apply_to(b, p, test_camera(), 0), 1.0);
    EXPECT_EQ(p.keypoints_cam_m, joints);
    EXPECT_EQ(p.translation_m, (Vec3{0.0, 0.0, 2.5}));
    EXPECT_DOUBLE_EQ(p.distance_m, 2.5);  // stored again as the translation's length
    EXPECT_EQ(f.last().scale, 1.0);
    EXPECT_TRUE(f.last().fitted.empty());
    EXPECT_EQ(f.leg_bone("Left_thigh").sample_count(), 0u);
  }
}

}  // namespace
}  // namespace velmora::body3d
