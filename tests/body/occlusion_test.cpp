#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "body/occlusion_mask.h"

namespace velmora::body {
namespace {

Json occ(bool enabled = true, bool frame = true, bool vis = true) {
  return Json{{"enabled", enabled}, {"test_out_of_frame", frame}, {"test_visibility", vis}};
}

TEST(OcclusionMask, FlagsPointsOutsideThePictureOrBelowTheFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    PixelKeypoint kp;
    bool flagged;
  };
  const Case cases[] = {
      {"left edge is inside", {0.0, 100, 0.9}, false},
      {"right edge is inside", {640.0, 100, 0.9}, false},
      {"top edge is inside", {10, 0.0, 0.9}, false},
      {"bottom edge is inside", {10, 480.0, 0.9}, false},
      {"just beyond left", {-0.01, 100, 0.9}, true},
      {"just beyond right", {640.01, 100, 0.9}, true},
      {"just beyond bottom", {10, 480.001, 0.9}, true},
      {"visibility exactly at the floor is seen", {10, 10, 0.5}, false},
      {"visibility just below the floor", {10, 10, 0.4999}, true},
      {"NaN coordinate is outside", {nan, 10, 0.9}, true},
      {"NaN visibility is not below the floor", {10, 10, nan}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OcclusionMask m(occ(), 0.5);
    EXPECT_EQ(m.update({c.kp}, 640, 480), std::vector<bool>{c.flagged});
  }
}

TEST(OcclusionMask, TelemetryCountsEachPointOnceOutOfFrameFirst) {
  OcclusionMask m(occ(), 0.5);
  EXPECT_TRUE(m.telemetry().empty());
  const auto flags = m.update({{-5, 10, 0.0}, {10, 10, 0.2}, {10, 10, 0.9}}, 640, 480);
  EXPECT_EQ(flags, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(m.telemetry(),
            Json::parse(R"({"stage":"masking","landmarks":3,"out_of_frame":1,"not_visible":1})"));
  Json copy = m.telemetry();
  copy["stage"] = "changed";
  EXPECT_EQ(m.telemetry()["stage"], "masking");
}

TEST(OcclusionMask, SkippedPassesEmptyTheRowButTestsOffStillReport) {
  OcclusionMask on(occ(), 0.5);
  on.update({{-5, 10, 0.0}}, 640, 480);
  EXPECT_TRUE(on.update({}, 640, 480).empty());
  EXPECT_TRUE(on.telemetry().empty());

  OcclusionMask off(occ(false), 0.5);
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.update({{-5, 10, 0.0}, {1, 1, 0.1}}, 640, 480), (std::vector<bool>{false, false}));
  EXPECT_TRUE(off.telemetry().empty());

  OcclusionMask no_tests(occ(true, false, false), 0.5);
  EXPECT_EQ(no_tests.update({{-5, 10, 0.0}}, 640, 480), std::vector<bool>{false});
  EXPECT_EQ(no_tests.telemetry(),
            Json::parse(R"({"stage":"all_visible","landmarks":1,"out_of_frame":0,"not_visible":0})"));
}

TEST(OcclusionMask, MissingKeyFailsConstruction) {
  Json cfg = occ();
  cfg.erase("test_visibility");
  EXPECT_THROW(OcclusionMask(cfg, 0.5), ConfigError);
}

}  // namespace
}  // namespace velmora::body
