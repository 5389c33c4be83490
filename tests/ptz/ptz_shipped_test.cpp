// The PTZ deciders build from the shipped tuning and operator files, so a missing or mistyped
// key fails here rather than on a kiosk.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "ptz/ptz_manual.h"
#include "ptz/ptz_motion.h"
#include "ptz/ptz_tracker.h"
#include "settings/secure_json.h"

namespace velmora::ptz {
namespace {

TEST(PtzShipped, DecidersBuildAndReadTheOperatorSettings) {
  const auto root = std::filesystem::path(VELMORA_SOURCE_DIR) / "edge" / "config";
  const Json tuning = settings::load(root / "tuning.json");
  auto raw = std::make_shared<Json>(settings::load(root / "edge_settings.json"));
  for (auto it = tuning.begin(); it != tuning.end(); ++it) (*raw)[it.key()] = it.value();
  RawConfigSource source = [raw] { return std::shared_ptr<const Json>(raw); };

  PtzMotion motion(tuning.at("ptz"), source);
  PtzFollower follower(tuning.at("ptz"), tuning.at("camera_intrinsics"), source);
  PtzManual manual(tuning.at("ptz"), tuning.at("camera_intrinsics"));
  motion.seed(0, 0, 1.7e9);
  motion.set_velocity(5, 0, 100.0);
  motion.tick(100.0, 1.7e9);
  motion.tick(100.2, 1.7e9 + 0.2);
  EXPECT_GT(motion.speed(), 0.0);
  body::BodyResult nobody;
  EXPECT_FALSE(follower.update(nobody, false, 1920, 1080, PtzReading{0, 0, 100}, motion, 1.7e9).has_value());
  EXPECT_EQ(follower.last_reason(), "no person");
  // The auto-framing switch is the operator file's, read afresh at each ask.
  const bool shipped = raw->at("ptz_auto_framing").get<bool>();
  EXPECT_EQ(follower.zoom_enabled(), shipped);
  (*raw)["ptz_auto_framing"] = !shipped;
  EXPECT_EQ(follower.zoom_enabled(), !shipped);
  const auto fov = manual.fov_deg(1920, 1080, 100.0);
  EXPECT_GT(fov.first, 30.0);
  EXPECT_LT(fov.first, 120.0);
}

}  // namespace
}  // namespace velmora::ptz
