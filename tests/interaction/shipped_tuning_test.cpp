// The factory tuning file must build every interaction engine, and its values must respect
// the relations between engines that the tuning relies on.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/coords.h"
#include "interaction/click_detector.h"
#include "interaction/cursor_engine.h"
#include "interaction/gesture_detector.h"
#include "interaction/roi_pipeline.h"
#include "settings/secure_json.h"

namespace velmora::interaction {
namespace {

Json tuning() {
  return settings::load(std::filesystem::path(VELMORA_SOURCE_DIR) / "edge/config/tuning.json");
}

TEST(ShippedTuning, BuildsEveryEngine) {
  const Json t = tuning();
  for (int frame_h : {480, 720, 1080}) {
    SCOPED_TRACE(frame_h);
    EXPECT_NO_THROW(RoiPipeline{resolve_roi_px(t.at("roi"), frame_h)});
  }
  EXPECT_NO_THROW(CursorEngine{t.at("cursor")});
  EXPECT_NO_THROW(ClickDetector{t.at("click")});
  EXPECT_NO_THROW(GestureDetector(t.at("gesture"), VELMORA_SOURCE_DIR));
}

TEST(ShippedTuning, CursorOutlastsPoseFlickerAndClickTilts) {
  const Json t = tuning();
  const Json& cursor = t.at("cursor");
  const Json& gate = t.at("pose_gate");
  const Json& click = t.at("click");
  // A single stray pointing frame can confirm the pose, which then stays confirmed for
  // exit_ms plus up to one frame (67 ms at 15 fps): that alone must not engage the cursor.
  EXPECT_GT(cursor.at("engage_min_ms").get<double>(), gate.at("exit_ms").get<double>() + 67.0);
  // A wrist tilt drops the pointing pose, and the frame's first cursor update never runs under
  // the aim freeze, so only the grace keeps the engagement (and with it the click path) alive:
  // it must outlast a click that fires and is held until it releases by itself.
  EXPECT_GE(cursor.at("pose_grace_ms").get<double>(), click.at("auto_release_ms").get<double>());
  EXPECT_GE(cursor.at("pose_grace_ms").get<double>(), click.at("freeze_timeout_ms").get<double>());
}

}  // namespace
}  // namespace velmora::interaction
