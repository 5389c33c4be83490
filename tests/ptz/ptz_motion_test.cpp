#include "ptz/ptz_motion.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ptz_fixtures.h"

namespace velmora::ptz {
namespace {

using testing::LiveSettings;
using testing::ptz_section;

constexpr double T0 = 5000.0;        // monotonic seconds
constexpr double W0 = 1.7e9;          // wall-clock seconds

struct MotionFixture : ::testing::Test {
  LiveSettings settings;
  PtzMotion motion{ptz_section(), settings.source()};
};

TEST_F(MotionFixture, NothingBeforeASeedAndTheFirstTickAfterItMovesNothing) {
  EXPECT_FALSE(motion.tick(T0, W0).has_value());
  EXPECT_FALSE(motion.position().has_value());
  EXPECT_FALSE(motion.at(W0).has_value());
  motion.set_velocity(10, 0, T0);  // dropped by the seed
  motion.seed(10.0, 5.0, W0);
  EXPECT_FALSE(motion.tick(T0 + 1, W0 + 1).has_value());  // dt = 0 on the first tick
  EXPECT_FALSE(motion.tick(T0 + 1.05, W0 + 1.05).has_value());  // the seed's speed was dropped
  EXPECT_EQ(motion.position()->first, 10.0);
}

TEST_F(MotionFixture, SpeedIsCappedAsAVectorAndAcceleratesAtTheLimit) {
  settings.values["ptz_follow_speed"] = 10.0;  // accel = 20 deg/s^2
  motion.seed(0, 0, W0);
  motion.tick(T0, W0);
  motion.set_velocity(30, 40, T0);  // stored as (6, 8)
  double t = T0;
  for (int i = 0; i < 20; ++i) {
    t += 0.05;
    motion.tick(t, W0 + i);
    motion.set_velocity(30, 40, t);
  }
  EXPECT_NEAR(motion.speed(), 10.0, 1e-9);
  auto p = motion.position();
  EXPECT_NEAR(p->second / p->first, 8.0 / 6.0, 1e-9);  // direction kept
}

TEST_F(MotionFixture, FromRestTheSpeedGrowsByAccelTimesDtAndLongGapsCountAsATenth) {
  motion.seed(0, 0, W0);
  motion.tick(T0, W0);
  motion.set_velocity(20, 0, T0);
  motion.tick(T0 + 0.05, W0);
  EXPECT_NEAR(motion.speed(), 40.0 * 0.05, 1e-9);
  motion.set_velocity(20, 0, T0 + 0.55);
  motion.tick(T0 + 0.6, W0);  // a 0.55 s gap advances by 0.1 s
  EXPECT_NEAR(motion.speed(), 2.0 + 40.0 * 0.1, 1e-9);
  const double pan = motion.position()->first;
  motion.tick(T0 + 0.55, W0);  // a clock that went back advances nothing
  EXPECT_EQ(motion.position()->first, pan);
}

TEST_F(MotionFixture, ATargetLapsesAfterTheKeepaliveAndTheMotionEasesToAStop) {
  // Steps of 1/16 s keep the times exact: 0.375 s is inside the 0.4 s keepalive, 0.4375 s is not.
  motion.seed(0, 0, W0);
  motion.tick(T0, W0);
  motion.set_velocity(20, 0, T0);
  double t = T0;
  for (int i = 0; i < 6; ++i) motion.tick(t += 0.0625, W0);
  EXPECT_DOUBLE_EQ(motion.speed(), 6 * 2.5);
  motion.tick(t += 0.0625, W0);  // lapsed: slows by accel * dt instead of stopping at once
  EXPECT_DOUBLE_EQ(motion.speed(), 15.0 - 2.5);
  for (int i = 0; i < 10; ++i) motion.tick(t += 0.0625, W0);
  EXPECT_EQ(motion.speed(), 0.0);
}

TEST_F(MotionFixture, BrakesBeforeTheLimitAndNeverPassesIt) {
  motion.seed(0, 25, W0);
  motion.tick(T0, W0);
  double t = T0;
  for (int i = 0; i < 200; ++i) {
    motion.set_velocity(0, 20, t);
    motion.tick(t += 0.02, W0);
    const auto p = *motion.position();
    ASSERT_LE(p.second, 30.0);
  }
  EXPECT_NEAR(motion.position()->second, 30.0, 0.5);
  // Moving away from the limit is not braked.
  motion.set_velocity(0, -20, t);
  motion.tick(t += 0.05, W0);
  EXPECT_NEAR(motion.speed(), 2.0, 1e-9);
  // A seed beyond a limit is brought to it by the next tick.
  motion.seed(0, 45, W0);
  motion.tick(t += 0.05, W0);
  EXPECT_EQ(motion.position()->second, 30.0);
}

TEST_F(MotionFixture, HandsOutRoundedPositionsThroughTheWriteGate) {
  motion.seed(12.5, -0.5, W0);  // sent = (12, -0) rounded half to even
  EXPECT_EQ(motion.at(W0)->first, 12.0);
  EXPECT_EQ(motion.at(W0)->second, 0.0);
  motion.tick(T0, W0);
  motion.set_velocity(20, 0, T0);
  std::vector<double> handed;
  double t = T0;
  for (int i = 0; i < 60; ++i) {
    t += 0.01;  // ticks faster than the 50 ms write interval
    motion.set_velocity(20, 0, t);
    if (auto p = motion.tick(t, W0 + i)) {
      handed.push_back(p->first);
      EXPECT_EQ(p->first, std::nearbyint(p->first));
    }
  }
  ASSERT_GE(handed.size(), 2u);
  EXPECT_LE(handed.size(), 60u * 0.01 / 0.05 + 1);
  for (std::size_t i = 1; i < handed.size(); ++i) EXPECT_NE(handed[i], handed[i - 1]);
}

TEST_F(MotionFixture, HistoryAnswersWhereTheCameraWasToldToPoint) {
  for (int i = 0; i < 250; ++i) motion.seed(i % 100, 0, W0 + i);
  // 250 seeds: the oldest ten are gone.
  EXPECT_EQ(motion.at(W0)->first, 10.0);
  EXPECT_EQ(motion.at(W0 + 20)->first, 20.0);
  EXPECT_EQ(motion.at(W0 + 20.5)->first, 20.0);
  EXPECT_EQ(motion.at(W0 + 1e6)->first, 249 % 100);
}

TEST(PtzMotion, MissingTuningKeyFailsConstruction) {
  LiveSettings s;
  Json cfg = ptz_section();
  cfg.erase("motion_write_ms");
  EXPECT_THROW(PtzMotion(cfg, s.source()), ConfigError);
  cfg = ptz_section();
  cfg["pan_limit_deg"] = "wide";
  EXPECT_THROW(PtzMotion(cfg, s.source()), WrongTypeError);
}

}  // namespace
}  // namespace velmora::ptz
