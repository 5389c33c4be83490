// The real hand and face models on crops cut from a real photograph (opencv-doc's messi5.jpg,
// 548 x 342): the player's open right hand near (360, 165) and his face near (240, 112), raw
// pixels. Skips itself when the model bundles or the photograph are absent.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/damaged_zip.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tracking/face_tracker.h"
#include "tracking/hand_tracker.h"

namespace velmora::tracking {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(VELMORA_SOURCE_DIR) / "models";
const fs::path PHOTO = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

class RealModelTest : public ::testing::Test {
 protected:
  void need(const fs::path& p) {
    if (!fs::exists(p)) GTEST_SKIP() << p << " is absent (fetch the models with tools/fetch-models.sh; install opencv-doc)";
  }
  void SetUp() override {
    need(PHOTO);
    if (IsSkipped()) return;
    frame = cv::imread(PHOTO.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(frame.empty());
  }
  cv::Mat frame;
};

TEST_F(RealModelTest, MissingBundlesAreRefused) {
  HandTracker hand;
  EXPECT_FALSE(hand.initialize("/nonexistent/hand_landmarker.task"));
  EXPECT_FALSE(hand.initialized());
  FaceTracker face;
  EXPECT_FALSE(face.initialize("/nonexistent/face_landmarker.task"));
  EXPECT_FALSE(face.initialized());
}

// A bundle whose member fails its CRC is the tracker's init failure, with the reason.
TEST_F(RealModelTest, ADamagedBundleIsRefusedWithItsReason) {
  need(MODELS / "hand_landmarker.task");
  if (IsSkipped()) return;
  velmora::testing::TempDir dir;
  const fs::path bundle = dir / "hand_landmarker.task";
  fs::copy_file(MODELS / "hand_landmarker.task", bundle);
  velmora::testing::invert_zip_member_bytes(bundle, "hand_landmarks_detector.tflite", 200'000, 4096);
  velmora::testing::LogCapture logs;
  HandTracker hand;
  EXPECT_FALSE(hand.initialize(bundle.string()));
  EXPECT_FALSE(hand.initialized());
  EXPECT_NE(logs.text().find("Hand tracker init failed: Model bundle " + bundle.string() +
                             ": member hand_landmarks_detector.tflite is damaged (CRC error)"),
            std::string::npos)
      << logs.text();
}

TEST_F(RealModelTest, HandCropLandsOnTheHand) {
  need(MODELS / "hand_landmarker.task");
  if (IsSkipped()) return;
  HandTracker tracker(500.0);
  ASSERT_TRUE(tracker.initialize((MODELS / "hand_landmarker.task").string()));
  const CropWindow roi{310, 120, 96, 96};
  const HandResult r = tracker.update(frame, roi, 1000);
  ASSERT_TRUE(r.hand_present);
  ASSERT_TRUE(r.landmarks && r.palm_center_norm && r.landmarks_world);
  EXPECT_EQ(r.landmarks_world->size(), 21u);
  // Back in raw pixels, the palm sits on the hand (x 343..378, y 150..180).
  const double raw_x = frame.cols - (*r.palm_center_norm)[0] * frame.cols;
  const double raw_y = (*r.palm_center_norm)[1] * frame.rows;
  EXPECT_NEAR(raw_x, 360, 12);
  EXPECT_NEAR(raw_y, 165, 12);
  EXPECT_GT(r.palm_width_px, 6.0);
  EXPECT_LT(r.palm_width_px, 25.0);
  // The same frame time again: the tracker raises it, so the video-mode model accepts the call
  // and keeps following the hand from its own previous landmarks.
  const HandResult again = tracker.update(frame, roi, 1000);
  ASSERT_TRUE(again.hand_present);
  EXPECT_EQ(again.inference_ts_ms, 1001);
  EXPECT_NEAR(frame.cols - (*again.palm_center_norm)[0] * frame.cols, raw_x, 3.0);
  EXPECT_TRUE(r.handedness == "Left" || r.handedness == "Right") << r.handedness;
  EXPECT_GT(r.confidence, 0.5);
  tracker.close();
}

TEST_F(RealModelTest, FaceCropLandsOnTheFace) {
  need(MODELS / "face_landmarker.task");
  if (IsSkipped()) return;
  FaceTracker tracker;
  ASSERT_TRUE(tracker.initialize((MODELS / "face_landmarker.task").string()));
  const FaceResult r = tracker.update(frame, CropWindow{180, 50, 120, 120}, 1000);
  ASSERT_TRUE(r.face_present);
  ASSERT_TRUE(r.landmarks_px && r.face_center_norm);
  EXPECT_EQ(r.landmarks_px->size(), 468u);
  // The shipped bundle has no blendshape model: points and an empty map.
  EXPECT_TRUE(r.blendshapes.empty());
  const double raw_cx = frame.cols - (*r.face_center_norm)[0] * frame.cols;
  const double raw_cy = (*r.face_center_norm)[1] * frame.rows;
  EXPECT_NEAR(raw_cx, 240, 12);
  EXPECT_NEAR(raw_cy, 112, 12);
  EXPECT_GT(r.face_size_px, 25.0);
  EXPECT_LT(r.face_size_px, 60.0);
  // Points are mirrored: the first one (mirrored x) maps back into the window.
  const double first_raw_x = frame.cols - (*r.landmarks_px)[0][0];
  EXPECT_GT(first_raw_x, 180);
  EXPECT_LT(first_raw_x, 300);
  tracker.close();
}

}  // namespace
}  // namespace velmora::tracking
