// The whole-body backend's pure arithmetic against worked numbers: the 133 → 33 mapping, the
// body boxes, depth correction and steadying, head depths, limb limits, world landmarks, the
// distance solve and the whole-body palm.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "body/landmarks.h"
#include "wholebody/body_boxes.h"
#include "wholebody/body_depth.h"
#include "wholebody/rtmw_detector.h"
#include "wholebody/rtmw_landmarks.h"

namespace velmora::wholebody {
namespace {

// Where an exact zero comes out as a rounding residue (1e-16), compare within this.
constexpr double EPS = 1e-9;

void expect_box(const Box& got, const Box& want, double tol = EPS) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << "coordinate " << i;
}

TEST(WholeBodyLandmarks, MappingPicksTheNamedPoints) {
  for (int slot = 0; slot <= 16; ++slot) EXPECT_EQ(RTMW_TO_VQ33[static_cast<std::size_t>(slot)], slot);
  struct Case {
    int slot;
    int point;
  };
  // Thumb slots take the tip (91 + 4, not the knuckle 93); foot index is the big toe.
  for (const Case c : {Case{17, 65}, {18, 68}, {19, 62}, {20, 59}, {21, 77}, {22, 71}, {23, 108}, {24, 129},
                       {25, 96}, {26, 117}, {27, 95}, {28, 116}, {29, 19}, {30, 22}, {31, 17}, {32, 20}}) {
    EXPECT_EQ(RTMW_TO_VQ33[static_cast<std::size_t>(c.slot)], c.point) << body::LANDMARK_NAMES[static_cast<std::size_t>(c.slot)];
  }
  EXPECT_EQ(hand_slice("Left").begin, 91);
  EXPECT_EQ(hand_slice("Left").end, 112);
  EXPECT_EQ(hand_slice("Right").begin, 112);
  EXPECT_EQ(hand_slice("Right").end, 133);
  EXPECT_EQ(hand_slice("left").begin, 112);  // case-sensitive
}

TEST(WholeBodyBoxes, WorkedBoxes) {
  const Box d = deflate({100, 200, 388, 584});
  expect_box(d, {128.8, 238.4, 359.2, 545.6});
  expect_box(deflate(d, 1.0 / MODEL_PADDING), {100, 200, 388, 584});

  expect_box(fit_aspect({100, 50, 300, 650}, 0.75), {-25, 50, 425, 650});
  expect_box(fit_aspect({0, 0, 400, 300}, 0.75), {0, -116.66666666666667, 400, 416.66666666666667}, 1e-9);
  expect_box(fit_aspect({0, 0, 300, 400}, 0.75), {0, 0, 300, 400});

  struct Case {
    const char* name;
    Box in;
    Box out;
  };
  for (const Case& c : std::vector<Case>{
           {"moves right, keeps its size", {-25, 50, 425, 650}, {0, 50, 450, 650}},
           {"past the bottom edge", {1000, 600, 1200, 900}, {1000, 420, 1200, 720}},
           {"entirely outside", {-500, 100, -300, 300}, {0, 100, 200, 300}},
           {"taller than the frame", {100, -100, 700, 700}, {100, 0, 700, 720}},
           {"larger on both axes", {-10, -10, 2000, 900}, {0, 0, 1280, 720}},
           {"exactly frame wide", {10, 0, 1290, 100}, {0, 0, 1280, 100}},
       }) {
    SCOPED_TRACE(c.name);
    expect_box(clamp_to_frame(c.in, 1280, 720), c.out);
  }
}

TEST(WholeBodyBoxes, TrackedBoxFromConfidentPoints) {
  const std::vector<Point2d> px = {{600, 200}, {700, 200}, {650, 500}, {620, 650}, {10, 10}};
  const std::vector<double> sc = {0.9, 0.8, 0.5, 0.95, 0.2};
  const auto box = body_box_from_keypoints(px, sc, 0.5, 1.2, 3, 0.75, 1280, 720);
  ASSERT_TRUE(box);
  expect_box(*box, {447.5, 155, 852.5, 695});
  EXPECT_FALSE(body_box_from_keypoints(px, sc, 0.5, 1.2, 5, 0.75, 1280, 720));

  const auto column = body_box_from_keypoints({{640, 100}, {640, 400}}, {1.0, 1.0}, 0.5, 1.0, 2, 0.75, 1280, 720);
  ASSERT_TRUE(column);
  expect_box(*column, {527.5, 100, 752.5, 400});

  const auto single = body_box_from_keypoints({{-40, 30}}, {1.0}, 0.5, 1.0, 1, 0.75, 1280, 720);
  ASSERT_TRUE(single);
  expect_box(*single, {0, 30, 0, 30});
}

TEST(WholeBodyDepth, CorrectZUndoesTheToolsScaleAndShift) {
  EXPECT_NEAR(correct_z(-0.543621725), 0.0, EPS);
  EXPECT_DOUBLE_EQ(correct_z(0.0), 0.7248289666666666);
}

Landmarks33 filled(double v) {
  Landmarks33 a{};
  a.fill(v);
  return a;
}

TEST(WholeBodyDepth, SteadyingLowPassAndRestarts) {
  DepthSteadier s(100.0, 1.0);
  EXPECT_EQ(s.steady(filled(0.0), 1000)[3], 0.0);
  // mid 0.5 after 40 ms: alpha 0.2008, answer 0.1004.
  EXPECT_NEAR(s.steady(filled(1.0), 1040)[3], 0.1004, 5e-5);
  // Exactly 1000 ms continues (filtered); 1001 ms and a repeated time restart (the input back).
  EXPECT_LT(s.steady(filled(5.0), 2040)[0], 5.0);
  EXPECT_EQ(s.steady(filled(7.0), 3041)[0], 7.0);
  EXPECT_EQ(s.steady(filled(9.0), 3041)[0], 9.0);

  // The answer is a copy: writing into it changes nothing of the next call.
  DepthSteadier a(100.0, 1.0), b(100.0, 1.0);
  Landmarks33 first = a.steady(filled(1.0), 0);
  b.steady(filled(1.0), 0);
  first.fill(-50.0);
  EXPECT_EQ(a.steady(filled(2.0), 30), b.steady(filled(2.0), 30));
}

TEST(WholeBodyDepth, SteadyingMedianWindowKeepsAnEntryExactlyItsLengthOld) {
  // A cutoff so high that the low-pass passes the median through.
  DepthSteadier s(100.0, 1e12);
  s.steady(filled(0.0), 0);
  s.steady(filled(10.0), 50);
  EXPECT_NEAR(s.steady(filled(20.0), 100)[0], 10.0, 1e-6);  // 0, 10, 20: the 0 ms entry stays
  EXPECT_NEAR(s.steady(filled(30.0), 101)[0], 20.0, 1e-6);  // 10, 20, 30: it is dropped
}

// A head with its ears 100 px apart on a horizontal line and the nose at (rx, ry) half ear
// spacings from their midpoint; every head score 0.9.
struct Head {
  Landmarks33 u{}, v{}, score{};
};
Head head_at(double rx, double ry, double roll_deg = 0.0, double half = 50.0) {
  Head h;
  h.score.fill(0.9);
  const double mx = 960.0, my = 400.0;
  const double r = roll_deg * std::numbers::pi / 180.0;
  auto put = [&](int slot, double dx, double dy) {
    h.u[static_cast<std::size_t>(slot)] = mx + dx * std::cos(r) - dy * std::sin(r);
    h.v[static_cast<std::size_t>(slot)] = my + dx * std::sin(r) + dy * std::cos(r);
  };
  put(body::LEFT_EAR, half, 0.0);
  put(body::RIGHT_EAR, -half, 0.0);
  put(body::NOSE, rx * half, ry * half);
  put(body::LEFT_EYE, 0.3 * half, -0.2 * half);
  put(body::RIGHT_EYE, -0.3 * half, -0.2 * half);
  return h;
}

TEST(WholeBodyDepth, HeadDepthsFromTheHeadsTurn) {
  const double frontal = 0.02 / 0.096;
  struct Case {
    const char* name;
    double rx, ry;
    bool answered;
    std::optional<std::array<double, 5>> want;  // none: only whether it answers is checked
  };
  const std::vector<Case> cases = {
      {"frontal", 0.0, frontal, true, std::array<double, 5>{0.0, 0.065, 0.065, 0.11, 0.11}},
      {"turned to its own left", 0.5, frontal, true, std::array<double, 5>{0.0, 0.0728, 0.0473, 0.1319, 0.0704}},
      {"nodding down", 0.0, 0.5, true, std::array<double, 5>{0.0, 0.0536, 0.0536, 0.1010, 0.1010}},
      {"68.8 degrees passes", 3.0, frontal, true, std::nullopt},
      {"73.8 degrees refused", 4.0, frontal, false, std::nullopt},
      {"no pitch solution", 0.0, 1.17, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadDepths hd(HeadGeometry{}, HeadSmoothing{false});
    const Head h = head_at(c.rx, c.ry);
    const auto got = hd.depths(h.u, h.v, h.score, 1000);
    ASSERT_EQ(got.has_value(), c.answered);
    if (!c.want) continue;
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR((*got)[k], (*c.want)[k], k == 0 ? EPS : 1e-4) << "head point " << k;
  }
}

TEST(WholeBodyDepth, HeadDepthsRefusedWhenUnmeasurableAndRollFree) {
  HeadDepths hd(HeadGeometry{}, HeadSmoothing{false});
  Head low = head_at(0.5, 0.3);
  low.score[body::RIGHT_EYE] = 0.19;
  EXPECT_FALSE(hd.depths(low.u, low.v, low.score, 0));
  const Head close = head_at(0.0, 0.2, 0.0, 3.5);
  EXPECT_FALSE(hd.depths(close.u, close.v, close.score, 0));

  const Head level = head_at(0.5, 0.3);
  const Head rolled = head_at(0.5, 0.3, 30.0);
  const auto a = hd.depths(level.u, level.v, level.score, 0);
  const auto b = hd.depths(rolled.u, rolled.v, rolled.score, 0);
  ASSERT_TRUE(a && b);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR((*a)[k], (*b)[k], 1e-9);
}

const Intrinsics CAM{1000.0, 1000.0, 960.0, 540.0};

// Every slot at the principal point at depth `z`.
struct Pose {
  Landmarks33 u, v, z, score;
  explicit Pose(double z0 = 2.0) {
    u.fill(CAM.cx);
    v.fill(CAM.cy);
    z.fill(z0);
    score.fill(0.9);
  }
  void at(int slot, double uu, double vv, double zz) {
    u[static_cast<std::size_t>(slot)] = uu;
    v[static_cast<std::size_t>(slot)] = vv;
    z[static_cast<std::size_t>(slot)] = zz;
  }
};

TEST(WholeBodyDepth, LimbLimitsKeepBonesRigid) {
  const auto limbs = arm_limbs(0.3, 0.25);
  struct Case {
    const char* name;
    double elbow_u;
    double model_dz;
    double want_elbow_z;
  };
  for (const Case& c : std::vector<Case>{{"within its length", 1085, 0.1, 2.1},
                                         {"too long toward the back", 1085, 0.3, 2.1365966796875},
                                         {"too long toward the camera", 1085, -0.3, 1.8018798828125},
                                         {"at full length in the picture", 1120, 0.2, 2.0}}) {
    SCOPED_TRACE(c.name);
    Pose p;
    p.at(body::LEFT_ELBOW, c.elbow_u, 540, 2.0 + c.model_dz);
    p.at(body::LEFT_WRIST, c.elbow_u, 540, 2.0 + c.model_dz);
    const Landmarks33 out = limit_limb_depth(p.u, p.v, p.z, CAM, limbs);
    EXPECT_NEAR(out[body::LEFT_ELBOW], c.want_elbow_z, 1e-12);
  }

  // The forearm starts from the limited elbow; the hand points ride the wrist.
  Pose p;
  p.at(body::LEFT_ELBOW, 1085, 540, 2.3);
  p.at(body::LEFT_WRIST, 1085, 540, 2.35);
  for (int k : {23, 25, 27}) p.at(k, 1100, 560, 2.36);
  const Landmarks33 out = limit_limb_depth(p.u, p.v, p.z, CAM, limbs);
  EXPECT_NEAR(out[body::LEFT_WRIST], 2.1365966796875 + 0.05, 1e-12);
  for (int k : {23, 25, 27}) EXPECT_NEAR(out[static_cast<std::size_t>(k)], out[body::LEFT_WRIST] + 0.01, 1e-12);
  EXPECT_EQ(out[body::NOSE], 2.0);
}

TEST(WholeBodyDepth, WorldLandmarksAroundTheHips) {
  Pose p(0.0);
  p.at(body::LEFT_HIP, 900, 600, 0.0);
  p.at(body::RIGHT_HIP, 1020, 600, 0.0);
  p.score[body::RIGHT_HIP] = 0.7;
  const auto world = reconstruct_world(p.u, p.v, p.z, p.score, CAM, 2.0, arm_limbs(0.3, 0.25));
  const WorldPoint& rh = world[body::RIGHT_HIP];
  EXPECT_NEAR(rh[0], 0.12, EPS);
  EXPECT_NEAR(rh[1], 0.0, EPS);
  EXPECT_NEAR(rh[2], 0.0, EPS);
  EXPECT_EQ(rh[3], 0.7);
  EXPECT_NEAR(world[body::LEFT_HIP][0], -0.12, EPS);
  // The nose sits at the principal point at the hips' depth: x = -hx, y = -hy.
  EXPECT_NEAR(world[body::NOSE][0], 0.0, EPS);
  EXPECT_NEAR(world[body::NOSE][1], -0.12, EPS);
  EXPECT_NEAR(world[body::NOSE][2], 0.0, EPS);
}

std::array<Span, 4> spans(double shoulder, double hip, double torso) {
  return {{{body::LEFT_SHOULDER, body::RIGHT_SHOULDER, shoulder},
           {body::LEFT_HIP, body::RIGHT_HIP, hip},
           {body::LEFT_SHOULDER, body::LEFT_HIP, torso},
           {body::RIGHT_SHOULDER, body::RIGHT_HIP, torso}}};
}
std::map<std::string, std::int64_t> stats_of(RootSolver& r) {
  std::map<std::string, std::int64_t> m;
  for (const auto& [k, v] : r.take_stats()) m[k] = v;
  return m;
}

TEST(WholeBodyDistance, ShoulderSpanAloneGivesTwoMetres) {
  RootSolver r(spans(0.4, 0.3, 0.5), 0.5);
  Pose p(0.0);
  p.at(body::LEFT_SHOULDER, 860, 540, 0.0);
  p.at(body::RIGHT_SHOULDER, 1060, 540, 0.0);
  p.score[body::LEFT_HIP] = p.score[body::RIGHT_HIP] = 0.2;
  p.score[body::LEFT_SHOULDER] = 0.5;  // equal to the threshold: counts
  const auto root = r.solve(p.u, p.v, p.z, p.score, CAM);
  ASSERT_TRUE(root);
  EXPECT_NEAR(*root, 2.0, 1e-12);
  EXPECT_EQ(stats_of(r), (std::map<std::string, std::int64_t>{{"ok", 1}, {"fail", 0}, {"spans_used", 1},
                                                              {"rej_score", 3}, {"rej_degenerate", 0},
                                                              {"rej_no_root", 0}}));
  EXPECT_EQ(stats_of(r)["rej_score"], 0);  // a second read starts from 0
}

TEST(WholeBodyDistance, MedianOfSpansAndEveryRefusal) {
  // Shoulders 1 m behind the hips: their span gives 3.0 - 1.0 = 2.0, the hips 2.4; no depth
  // makes a 0.5 m torso out of a 1 m depth step.
  RootSolver r(spans(0.6, 0.3, 0.5), 0.5);
  Pose p(0.0);
  p.at(body::LEFT_SHOULDER, 860, 440, 1.0);
  p.at(body::RIGHT_SHOULDER, 1060, 440, 1.0);
  p.at(body::LEFT_HIP, 897.5, 640, 0.0);
  p.at(body::RIGHT_HIP, 1022.5, 640, 0.0);
  const auto root = r.solve(p.u, p.v, p.z, p.score, CAM);
  ASSERT_TRUE(root);
  EXPECT_NEAR(*root, 2.2, 1e-9);
  auto s = stats_of(r);
  EXPECT_EQ(s["spans_used"], 2);
  EXPECT_EQ(s["rej_no_root"], 2);

  // Every end below the threshold: none, never a made-up distance.
  Pose low(0.0);
  low.score.fill(0.1);
  EXPECT_FALSE(r.solve(low.u, low.v, low.z, low.score, CAM));
  s = stats_of(r);
  EXPECT_EQ(s["fail"], 1);
  EXPECT_EQ(s["rej_score"], 4);

  // All four spans with both ends on one pixel: degenerate.
  Pose same(0.0);
  EXPECT_FALSE(r.solve(same.u, same.v, same.z, same.score, CAM));
  EXPECT_EQ(stats_of(r)["rej_degenerate"], 4);
}

TEST(WholeBodyHands, PalmFromTheWholeBodyBlock) {
  HandBlock b{};
  b.scores.fill(0.5);
  const std::map<int, std::array<double, 2>> pts = {{0, {1000, 500}}, {2, {980, 470}},  {5, {1000, 400}},
                                                    {9, {1020, 395}}, {13, {1040, 405}}, {17, {1060, 420}}};
  for (const auto& [k, xy] : pts) b.points[static_cast<std::size_t>(k)] = xy;
  const auto palm = wholebody_palm(b, 0.5, 1920, 1080);  // a mean equal to the floor passes
  ASSERT_TRUE(palm);
  EXPECT_TRUE(palm->hand_present);
  EXPECT_NEAR((*palm->palm_center_norm)[0], 0.4704861, 1e-7);
  EXPECT_NEAR((*palm->palm_center_norm)[1], 0.3996914, 1e-7);
  EXPECT_NEAR(palm->palm_width_px, 69.74, 0.005);
  EXPECT_FALSE(wholebody_palm(b, 0.5000001, 1920, 1080));
}

}  // namespace
}  // namespace velmora::wholebody
