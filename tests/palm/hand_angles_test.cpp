/*
 * Checks the angle and distance measures taken from 21 hand landmarks against worked numbers, then
 * against synthetic hands rolled by known angles. Landmarks are normalised per axis, so the
 * measures that take an aspect ratio need the frame's height/width to bring y back to the scale of
 * x. The remaining tests pin down how many points a measure needs before it may read them, and
 * that a tracking result is viewed in place.
 */
#include "palm/hand_angles.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "palm/hand_builder.h"
#include "tracking/hand_result.h"

namespace velmora::palm {
namespace {

// A landmark set with every point at the origin except the ones a case places.
std::vector<Vec3> points(std::initializer_list<std::pair<int, Vec3>> placed) {
  std::vector<Vec3> lm(21, Vec3{0.0, 0.0, 0.0});
  for (const auto& [i, p] : placed) lm[i] = p;
  return lm;
}

TEST(HandAngles, WorkedNumbers) {
  // The std::function gives measures with and without an aspect argument one common type, so they
  // can share a table. A tol of 0.0 demands exact equality.
  struct Case {
    const char* name;
    std::function<double(LandmarkSpan)> measure;
    std::vector<Vec3> lm;
    double expected;
    double tol;
  };
  const auto pitch = [](LandmarkSpan lm) { return finger_pitch_deg(lm); };
  const auto azimuth = [](LandmarkSpan lm) { return tip_azimuth_deg(lm); };
  const auto roll_wide = [](LandmarkSpan lm) { return knuckle_roll_deg(lm, 0.5625); };
  // The inner lambda copies aspect because it outlives the call whose parameter that is.
  const auto fan = [](double aspect) { return [aspect](LandmarkSpan lm) { return splay_fan_deg(lm, aspect); }; };
  // Image y grows downward, so a tip above its knuckle has negative pitch. Straight above, the
  // expected value is -atan(0.1 / 1e-6): the horizontal distance is floored at 1e-6, not increased
  // by it, or the 45 degree rows would miss their 1e-9 tolerance. On a wide frame y is scaled by
  // 0.5625 first, so the roll row is atan2(0.05625, 0.1) = 29.36 degrees, and the fan that is 45
  // on a square frame becomes atan2(0.1, 0.05625) = 60.64.
  const std::vector<Case> cases = {
      {"pitch tip straight above", pitch, points({{MIDDLE_MCP, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.5, 0.4, 0}}}),
       -89.99943, 5e-6},
      {"pitch tip straight below", pitch, points({{MIDDLE_MCP, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.5, 0.6, 0}}}),
       89.99943, 5e-6},
      {"pitch coincident", pitch, points({{MIDDLE_MCP, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.5, 0.5, 0}}}), 0.0, 0.0},
      {"pitch up-left", pitch, points({{MIDDLE_MCP, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.4, 0.4, 0}}}), -45.0, 1e-9},
      {"pitch up-right", pitch, points({{MIDDLE_MCP, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.6, 0.4, 0}}}), -45.0, 1e-9},
      {"azimuth up", azimuth, points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.5, 0.3, 0}}}), 0.0, 1e-12},
      {"azimuth right", azimuth, points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.7, 0.5, 0}}}), 90.0, 1e-12},
      {"azimuth left", azimuth, points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.3, 0.5, 0}}}), -90.0, 1e-12},
      {"azimuth below", azimuth, points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.5, 0.7, 0}}}), 180.0, 1e-12},
      {"azimuth coincident", azimuth, points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_TIP, {0.5, 0.5, 0}}}), 0.0, 0.0},
      {"palm length", [](LandmarkSpan lm) { return wrist_mcp_dist(lm); },
       points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_MCP, {0.6, 0.4, 0}}}), 0.1414214, 5e-8},
      {"lean left is negative", [](LandmarkSpan lm) { return wrist_mcp_x(lm); },
       points({{WRIST, {0.5, 0.5, 0}}, {MIDDLE_MCP, {0.45, 0.4, 0}}}), -0.05, 1e-12},
      {"roll aspect corrected", roll_wide, points({{INDEX_MCP, {0.4, 0.5, 0}}, {PINKY_MCP, {0.5, 0.6, 0}}}),
       29.35775, 5e-6},
      {"roll straight left", roll_wide, points({{INDEX_MCP, {0.5, 0.5, 0}}, {PINKY_MCP, {0.4, 0.5, 0}}}), 180.0,
       1e-12},
      {"roll coincident", roll_wide, points({{INDEX_MCP, {0.5, 0.5, 0}}, {PINKY_MCP, {0.5, 0.5, 0}}}), 0.0, 0.0},
      {"fan 1920x1080", fan(0.5625),
       points({{WRIST, {0.5, 0.5, 0}}, {INDEX_TIP, {0.5, 0.3, 0}}, {PINKY_TIP, {0.6, 0.4, 0}}}), 60.64225, 5e-6},
      {"fan square", fan(1.0),
       points({{WRIST, {0.5, 0.5, 0}}, {INDEX_TIP, {0.5, 0.3, 0}}, {PINKY_TIP, {0.6, 0.4, 0}}}), 45.0, 1e-9},
      {"fan index tip on wrist", fan(1.0),
       points({{WRIST, {0.5, 0.5, 0}}, {INDEX_TIP, {0.5, 0.5, 0}}, {PINKY_TIP, {0.6, 0.4, 0}}}), 0.0, 0.0},
      {"fan pinky tip on wrist", fan(1.0),
       points({{WRIST, {0.5, 0.5, 0}}, {INDEX_TIP, {0.5, 0.3, 0}}, {PINKY_TIP, {0.5, 0.5, 0}}}), 0.0, 0.0},
      // Parallel and opposite rays whose cosine rounds past +-1 must not fail acos.
      {"fan same direction", fan(0.5625),
       points({{WRIST, {0.1, 0.1, 0}}, {INDEX_TIP, {0.3, 0.7, 0}}, {PINKY_TIP, {0.2, 0.4, 0}}}), 0.0, 1e-5},
      {"fan opposite", fan(0.5625),
       points({{WRIST, {0.2, 0.4, 0}}, {INDEX_TIP, {0.3, 0.7, 0}}, {PINKY_TIP, {0.1, 0.1, 0}}}), 180.0, 1e-5},
      {"depth tip nearer the camera", [](LandmarkSpan lm) { return tip_depth(lm); },
       points({{WRIST, {0.5, 0.5, 0.01}}, {MIDDLE_TIP, {0.5, 0.3, -0.03}}}), -0.04, 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double v = c.measure(c.lm);
    // EXPECT_NEAR would fail on NaN as well, but this check names the cause.
    EXPECT_FALSE(std::isnan(v));
    EXPECT_NEAR(v, c.expected, c.tol);
  }
}

TEST(HandAngles, FanIsUnchangedByRollingTheHandInPixelSpace) {
  for (double aspect : {0.5625, 0.75, 1.0}) {
    // The builder rolls in square space and then divides y by aspect, which the measure undoes, so
    // both must be given the same ratio.
    const double rest = splay_fan_deg(testing::HandBuilder().aspect(aspect).splayed().build(), aspect);
    for (double deg : {-60.0, -25.0, 10.0, 45.0, 170.0}) {
      SCOPED_TRACE(deg);
      const auto lm = testing::HandBuilder().aspect(aspect).splayed().roll(deg).build();
      EXPECT_NEAR(splay_fan_deg(lm, aspect), rest, 1e-9);
      // The index and pinky knuckles are level at rest, so the measured roll equals deg with no
      // offset. The chosen angles stay inside +-180, where the result would wrap.
      EXPECT_NEAR(knuckle_roll_deg(lm, aspect), deg, 1e-9);
    }
  }
}

TEST(HandAngles, ShortSetsAreRefusedInsteadOfRead) {
  struct Case {
    const char* name;
    std::function<double(LandmarkSpan)> measure;
    std::size_t need;
  };
  // need is the highest landmark index used plus one: the middle tip is 12, hence 13, and the
  // pinky knuckle is 17, hence 18.
  const std::vector<Case> cases = {
      {"finger_pitch_deg", [](LandmarkSpan lm) { return finger_pitch_deg(lm); }, 13},
      {"tip_azimuth_deg", [](LandmarkSpan lm) { return tip_azimuth_deg(lm); }, 13},
      {"wrist_mcp_dist", [](LandmarkSpan lm) { return wrist_mcp_dist(lm); }, 10},
      {"wrist_mcp_x", [](LandmarkSpan lm) { return wrist_mcp_x(lm); }, 10},
      {"knuckle_roll_deg", [](LandmarkSpan lm) { return knuckle_roll_deg(lm, 1.0); }, 18},
      {"splay_fan_deg", [](LandmarkSpan lm) { return splay_fan_deg(lm, 1.0); }, 21},
      {"tip_depth", [](LandmarkSpan lm) { return tip_depth(lm); }, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All points coincide, so the smallest accepted set also covers zero-length distances.
    const std::vector<Vec3> exact(c.need, Vec3{0.5, 0.5, 0.0});
    EXPECT_NO_THROW(c.measure(exact));
    const std::vector<Vec3> short_set(c.need - 1, Vec3{0.5, 0.5, 0.0});
    EXPECT_THROW(c.measure(short_set), ValueError);
    EXPECT_THROW(c.measure(LandmarkSpan{}), ValueError);
  }
}

TEST(HandAngles, HandResultLandmarksAdaptWithoutCopying) {
  tracking::HandResult hand;
  EXPECT_FALSE(landmark_span(hand.landmarks).has_value());
  hand.landmarks.emplace();
  (*hand.landmarks)[MIDDLE_MCP] = {0.6, 0.4, 0.0};
  const auto lm = landmark_span(hand.landmarks);
  ASSERT_TRUE(lm.has_value());
  EXPECT_EQ(lm->size(), 21u);
  // Equal data pointers show that the span is a view, so it must not outlive the landmarks it was
  // made from.
  EXPECT_EQ(lm->data(), hand.landmarks->data());
  // The wrist is still at the origin after emplace(), so the distance is the knuckle's own hypot.
  EXPECT_NEAR(wrist_mcp_dist(*lm), std::hypot(0.6, 0.4), 1e-12);
}

}  // namespace
}  // namespace velmora::palm
