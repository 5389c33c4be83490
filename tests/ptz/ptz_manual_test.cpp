#include "ptz/ptz_manual.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ptz_fixtures.h"

namespace velmora::ptz {
namespace {

using testing::intrinsics_section;
using testing::ptz_section;

// Times on a grid of 1/64 s keep every difference exact.
constexpr double T = 4096.0;

struct ManualFixture : ::testing::Test {
  PtzManual manual{ptz_section(), intrinsics_section()};
};

TEST_F(ManualFixture, NewInstanceHasNoHoldAndNoDrag) {
  EXPECT_FALSE(manual.holding(T));
  EXPECT_EQ(manual.hold_left(T), 0.0);
  EXPECT_FALSE(manual.step({0, 0}, 100.0, T).has_value());
  EXPECT_EQ(manual.limits().dump(),
            R"({"pan_deg":170.0,"tilt_deg":30.0,"zoom_min":100.0,"zoom_max":300.0,"pan_sign":1.0,"tilt_sign":1.0,"hold_s":4.0})");
}

TEST_F(ManualFixture, JoystickStepsWaitOneIntervalAreCappedAndGoStale) {
  manual.set_velocity(5, -3, T);  // stored as (1, -1)
  EXPECT_FALSE(manual.step({0, 0}, 100.0, T + 0.03125).has_value());
  auto first = manual.step({0, 0}, 100.0, T + 0.0625);
  ASSERT_TRUE(first.has_value());
  EXPECT_DOUBLE_EQ(first->first, 40.0 * 0.0625);
  EXPECT_DOUBLE_EQ(first->second, -40.0 * 0.0625);
  // Refreshed, but no frame for a long while: at most 0.1 s of travel.
  manual.set_velocity(1, 0, T + 0.25);
  auto late = manual.step({0, 0}, 100.0, T + 0.28125);
  EXPECT_DOUBLE_EQ(late->first, 40.0 * 0.1);
  // Zoom 150: two thirds of the speed.
  manual.set_velocity(1, 0, T + 0.375);
  auto zoomed = manual.step({0, 0}, 150.0, T + 0.4375);
  EXPECT_NEAR(zoomed->first, 40.0 / 1.5 * 0.1, 1e-12);
  // No refresh for more than 0.3 s: the drag stops and stays stopped.
  EXPECT_FALSE(manual.step({0, 0}, 100.0, T + 0.375 + 0.3125).has_value());
  EXPECT_FALSE(manual.step({0, 0}, 100.0, T + 0.375 + 0.375).has_value());
  EXPECT_TRUE(manual.holding(T + 0.375 + 3.9));
}

TEST_F(ManualFixture, HoldTouchResumeAndStop) {
  manual.touch(T);
  EXPECT_TRUE(manual.holding(T + 3.984375));
  EXPECT_FALSE(manual.holding(T + 4.0));
  EXPECT_EQ(manual.hold_left(T + 5.0), 0.0);
  manual.set_velocity(1, 0, T + 10);
  manual.resume();
  EXPECT_FALSE(manual.holding(T + 10));
  EXPECT_FALSE(manual.step({0, 0}, 100.0, T + 10.0625).has_value());
  manual.set_velocity(0, 0, T + 20);  // a stop starts a full hold
  EXPECT_DOUBLE_EQ(manual.hold_left(T + 20), 4.0);
  EXPECT_FALSE(manual.step({0, 0}, 100.0, T + 20.0625).has_value());
}

TEST_F(ManualFixture, CentreMovesByHalfTheFieldOfViewAtTheEdgesWithinLimits) {
  const auto fov = manual.fov_deg(1920, 1080, 100.0);
  EXPECT_NEAR(fov.first, 2 * std::atan2(960.0, 1000.0) * 180 / M_PI, 1e-9);
  EXPECT_EQ(manual.center_target({10, 2}, 100.0, 1920, 1080, 0.5, 0.5), (PanTilt{10, 2}));
  auto left_edge = manual.center_target({10, 0}, 100.0, 1920, 1080, 0.0, 1.0);
  EXPECT_NEAR(left_edge.first, 10 - fov.first / 2, 1e-9);
  EXPECT_NEAR(left_edge.second, fov.second / 2, 1e-9);
  EXPECT_EQ(manual.center_target({169, 29}, 100.0, 1920, 1080, 1.0, 1.0), (PanTilt{170, 30}));
  EXPECT_LT(manual.fov_deg(1920, 1080, 150.0).first, fov.first);
  EXPECT_EQ(manual.fov_deg(1920, 1080, std::nullopt), manual.fov_deg(1920, 1080, -5.0));
  EXPECT_EQ(manual.clamp(-500, 500), (PanTilt{-170, 30}));
  EXPECT_EQ(manual.clamp_zoom(50), 100.0);
  EXPECT_EQ(manual.clamp_zoom(900), 300.0);
}

TEST(PtzManual, MissingKeyFailsConstruction) {
  Json intr = intrinsics_section();
  intr.erase("fy_px");
  EXPECT_THROW(PtzManual(ptz_section(), intr), ConfigError);
}

}  // namespace
}  // namespace velmora::ptz
