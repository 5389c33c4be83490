#include "core/coords.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Coords, MirrorIsWidthMinusXBothWays) {
  EXPECT_EQ(mirror_x_px(0, 640), 640.0);
  EXPECT_EQ(mirror_x_px(640, 640), 0.0);
  EXPECT_EQ(mirror_x_px(mirror_x_px(100, 640), 640), 100.0);
}

TEST(Coords, FractionsToPixelsTieToEven) {
  struct Case { double frac; int size; std::int64_t px; };
  const Case cases[] = {{0.25, 10, 2}, {0.25, 14, 4}, {0.25, 18, 4}, {0.5, 3, 2}, {0.889, 240, 213}, {0.0, 720, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frac << " of " << c.size);
    EXPECT_EQ(frac_of_height_px(c.frac, c.size), c.px);
    EXPECT_EQ(frac_of_width_px(c.frac, c.size), c.px);
  }
  EXPECT_EQ(frac_of_height_px_f(0.25, 10), 2.5);
}

TEST(Coords, ResolveRoiFloorsAndOrdersSizesWithoutTouchingTheInput) {
  Json roi = Json::parse(R"({"a": 1, "acquiring_size_frac": 0.5, "min_size_frac": 0.3,
                             "max_size_frac": 0.889, "z": "keep"})");
  const Json before = roi;
  Json low = resolve_roi_px(roi, 240);
  EXPECT_EQ(roi, before);
  EXPECT_EQ(low.dump(), R"({"a":1,"z":"keep","acquiring_size_px":224,"min_size_px":224,"max_size_px":224})");

  Json hd = resolve_roi_px(roi, 1080);
  EXPECT_EQ(hd["acquiring_size_px"], 540);
  EXPECT_EQ(hd["min_size_px"], 324);
  EXPECT_EQ(hd["max_size_px"], 960);

  Json unfloored = resolve_roi_px(roi, 240, 0);
  EXPECT_EQ(unfloored["acquiring_size_px"], 120);
  EXPECT_EQ(unfloored["min_size_px"], 72);
  EXPECT_EQ(unfloored["max_size_px"], 213);

  // Each fault names the key and the section it is missing from or wrong in.
  Json missing = roi;
  missing.erase("max_size_frac");
  try {
    resolve_roi_px(missing, 720);
    ADD_FAILURE() << "a missing key was taken";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Config key missing: 'max_size_frac' not found in the 'roi' section");
  }
  Json wrong = roi;
  wrong["min_size_frac"] = "0.3";
  try {
    resolve_roi_px(wrong, 720);
    ADD_FAILURE() << "a text was taken for a number";
  } catch (const WrongTypeError& e) {
    EXPECT_STREQ(e.what(), "Config key 'min_size_frac' must be a number, found string in the 'roi' section");
  }
  try {
    resolve_roi_px(Json::array(), 720);
    ADD_FAILURE() << "a section that is no object was taken";
  } catch (const WrongTypeError& e) {
    EXPECT_STREQ(e.what(), "The 'roi' section must be an object");
  }
}

TEST(Coords, RulersAndOutputFrame) {
  std::vector<Vec3> hand(21, Vec3{0, 0, 0});
  hand[5] = {1, 1, 9};
  hand[17] = {4, 5, -9};
  EXPECT_EQ(palm_width(hand), 5.0);
  EXPECT_EQ(palm_width(std::vector<Vec3>(21, Vec3{2, 2, 2})), 0.0);
  EXPECT_THROW(palm_width(std::vector<Vec2>(17)), ValueError);
  EXPECT_EQ(shoulder_width(Vec2{0, 0}, Vec2{3, 4}), 5.0);
  EXPECT_EQ(shoulder_width(Vec2{3, 4}, Vec2{0, 0}), 5.0);

  std::array<double, 4> world{0.0, 1.5, -2.0, 0.9};
  Vec3 u = camera_to_unity(world);
  EXPECT_TRUE(std::signbit(u[0]));
  EXPECT_EQ(u[1], -1.5);
  EXPECT_EQ(u[2], 2.0);
}

}  // namespace
}  // namespace velmora
