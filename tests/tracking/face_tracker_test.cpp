/*
 * Drives FaceTracker with a scripted fake landmarker and checks the FaceResult it returns for
 * chosen windows, timestamps and model outputs. The fixture shares one script with the fake that
 * the tracker owns, so a test sets the model's answer on one side and reads back images,
 * timestamps and close calls on the other. Tests build their own tracker or call ready(), which
 * initializes one and makes the script answer with the fixture's output. Captured log lines
 * confirm the failure paths, where update() answers with the empty record instead of throwing.
 */
#include "tracking/face_tracker.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tracking/tracking_fixtures.h"

namespace velmora::tracking {
namespace {

using testing::FaceScript;
using vision::NormalizedLandmark;

vision::FaceLandmarkerResult face_out(std::vector<std::pair<float, float>> points,
                                      std::vector<vision::Category> blendshapes = {}) {
  vision::FaceLandmarkerResult r;
  std::vector<NormalizedLandmark> lm;
  for (auto [x, y] : points) lm.push_back({x, y, 0.01f, {}, {}});
  r.face_landmarks.push_back(lm);
  // With no blendshapes given, the result has no list for the face at all, rather than an empty
  // list.
  if (!blendshapes.empty()) r.face_blendshapes.push_back(blendshapes);
  return r;
}

class FaceTrackerTest : public ::testing::Test {
 protected:
  velmora::testing::LogCapture logs;

  std::unique_ptr<FaceTracker> ready() {
    auto t = std::make_unique<FaceTracker>(testing::fake_face_factory(script));
    EXPECT_TRUE(t->initialize("face.task"));
    // The lambda reads `out` at the moment the model is called, so a test may replace `out`
    // between updates. It also overwrites any earlier respond, so a test with its own answer must
    // set it after ready().
    script->respond = [this](const cv::Mat&, std::int64_t) { return out; };
    return t;
  }

  std::shared_ptr<FaceScript> script = std::make_shared<FaceScript>();
  // The worked example: points spanning x 0.25..0.75 and y 0.125..0.875 of the window.
  vision::FaceLandmarkerResult out = face_out({{0.25f, 0.125f}, {0.75f, 0.875f}, {0.5f, 0.5f}});
  cv::Mat frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
  CropWindow box{600, 200, 240, 240};
};

TEST_F(FaceTrackerTest, NotReadyAnswersTheEmptyRecord) {
  FaceTracker never(testing::fake_face_factory(script));
  EXPECT_EQ(never.update(frame, box, 1000), FaceResult{});
  EXPECT_EQ(never.last_timestamp_ms(), 0);
  FaceTracker failing([](const vision::FaceLandmarkerOptions&) -> std::unique_ptr<vision::FaceLandmarker> {
    throw ValueError("not a zip bundle");
  });
  EXPECT_FALSE(failing.initialize("bad.task"));
  EXPECT_FALSE(failing.initialized());
  EXPECT_EQ(failing.update(frame, box, 1000), FaceResult{});
  EXPECT_EQ(logs.count(spdlog::level::err, "Face tracker init failed: not a zip bundle"), 1);
  // The fake records the timestamp of a call it accepts, so an empty list shows that the tracker
  // without initialize() did not reach the model.
  EXPECT_TRUE(script->timestamps.empty());
}

TEST_F(FaceTrackerTest, AsksForOneFaceWithBlendshapesAndNoMatrix) {
  vision::FaceLandmarkerOptions seen;
  // The wrapper copies the options and then passes them on to the fake, so initialize() still
  // receives a model and can succeed.
  FaceTracker t([&](const vision::FaceLandmarkerOptions& o) {
    seen = o;
    return testing::fake_face_factory(script)(o);
  });
  ASSERT_TRUE(t.initialize("/opt/velmora/models/face_landmarker.task"));
  EXPECT_EQ(seen.model_asset_path, "/opt/velmora/models/face_landmarker.task");
  EXPECT_EQ(seen.num_faces, 1);
  EXPECT_TRUE(seen.output_face_blendshapes);
  EXPECT_FALSE(seen.output_facial_transformation_matrixes);
  EXPECT_EQ(seen.min_face_detection_confidence, 0.5f);
  EXPECT_EQ(logs.count(spdlog::level::info, "Face tracker initialized: /opt/velmora/models/face_landmarker.task"), 1);
}

TEST_F(FaceTrackerTest, WorkedExampleMapsToMirroredPixels) {
  auto t = ready();
  const FaceResult r = t->update(frame, box, 1000);
  ASSERT_TRUE(r.face_present);
  ASSERT_TRUE(r.landmarks_px);
  ASSERT_EQ(r.landmarks_px->size(), 3u);
  // x: 600 + 0.25 * 240 = 660, mirrored to 1280 - 660 = 620. y is not mirrored: 200 + 0.125 * 240
  // = 230.
  EXPECT_EQ((*r.landmarks_px)[0], (Vec2{620.0, 230.0}));
  EXPECT_EQ((*r.landmarks_px)[1], (Vec2{500.0, 410.0}));
  ASSERT_TRUE(r.face_center_norm);
  // The centre lies at raw x 600 + 0.5 * 240 = 720, and 1 - 720 / 1280 = 0.4375.
  EXPECT_DOUBLE_EQ((*r.face_center_norm)[0], 0.4375);
  EXPECT_DOUBLE_EQ((*r.face_center_norm)[1], 320.0 / 720.0);
  // The points span 0.5 * 240 = 120 pixels across and 0.75 * 240 = 180 down; the size is the
  // larger span.
  EXPECT_DOUBLE_EQ(r.face_size_px, 180.0);
  EXPECT_EQ(r.inference_ts_ms, 1000);
  // The shipped bundle gives no blendshapes: a face with an empty map.
  EXPECT_TRUE(r.blendshapes.empty());
  ASSERT_EQ(script->images.size(), 1u);
  EXPECT_EQ(script->images[0].size(), cv::Size(240, 240));
  // The frame is filled with BGR (1, 2, 3). The fake converts to RGB by the channel order declared
  // in the options, so this fails if that order does not match the pixels the tracker passes.
  EXPECT_EQ(script->images[0].at<cv::Vec3b>(5, 5), cv::Vec3b(3, 2, 1));
}

TEST_F(FaceTrackerTest, PointsRoundToATenthWithTiesToEvenAndAreNotClamped) {
  // A 256-wide window makes the raw positions exact: 660.25 and 660.75 mirror to 619.75 and 619.25.
  out = face_out({{241.0f / 1024, 0.5f}, {243.0f / 1024, 0.5f}, {-0.05f, 1.05f}});
  auto t = ready();
  const FaceResult r = t->update(frame, CropWindow{600, 200, 256, 256}, 1000);
  ASSERT_TRUE(r.landmarks_px);
  EXPECT_DOUBLE_EQ((*r.landmarks_px)[0][0], 619.8);
  EXPECT_DOUBLE_EQ((*r.landmarks_px)[1][0], 619.2);
  EXPECT_DOUBLE_EQ((*r.landmarks_px)[2][0], 692.8);   // 1280 - (600 - 12.8)
  EXPECT_DOUBLE_EQ((*r.landmarks_px)[2][1], 468.8);   // 200 + 268.8, past the window
  // A face reaching past the frame's right edge: its centre (raw 1340) leaves 0..1.
  out = face_out({{0.9f, 0.5f}, {1.6f, 0.6f}});
  const FaceResult edge = t->update(frame, CropWindow{1040, 200, 240, 240}, 1100);
  ASSERT_TRUE(edge.face_center_norm);
  // The expected value is -0.046875. It needs a tolerance because 0.9f and 1.6f are not exact in
  // binary.
  EXPECT_NEAR((*edge.face_center_norm)[0], 1.0 - 1340.0 / 1280.0, 1e-6);
}

TEST_F(FaceTrackerTest, BlendshapesKeepTheModelsNamesAndOrderAndTheLaterOfARepeat) {
  // The scores are exact in binary, so they equal the double literals expected below after
  // widening from float.
  out = face_out({{0.2f, 0.2f}, {0.8f, 0.8f}}, {{0, 0.25f, "mouthSmileRight", ""},
                                                {1, 0.75f, "jawOpen", ""},
                                                {2, 0.5f, "eyeBlinkLeft", ""},
                                                {3, 1.5f, "mouthSmileRight", ""}});
  auto t = ready();
  const FaceResult r = t->update(frame, box, 1000);
  // The model's order, not the names' order; the repeat keeps its first place, not clamped.
  const std::vector<std::pair<std::string, double>> expected = {
      {"mouthSmileRight", 1.5}, {"jawOpen", 0.75}, {"eyeBlinkLeft", 0.5}};
  EXPECT_EQ(r.blendshapes, expected);
}

TEST_F(FaceTrackerTest, TimestampsAndWindowsWithoutAModelCall) {
  auto t = ready();
  // No window: nothing consumed.
  EXPECT_EQ(t->update(frame, std::nullopt, 1000), FaceResult{});
  EXPECT_EQ(t->last_timestamp_ms(), 0);
  // An empty window consumes its timestamp.
  EXPECT_EQ(t->update(frame, CropWindow{10, 10, 0, 120}, 1000), FaceResult{});
  EXPECT_EQ(t->last_timestamp_ms(), 1000);
  EXPECT_TRUE(script->timestamps.empty());
  // The empty window already used up 1000, so the same time is raised to last + 1, and the record
  // carries the raised value.
  EXPECT_EQ(t->update(frame, box, 1000).inference_ts_ms, 1001);
  t->update(frame, box, 999);
  t->update(frame, box, 1500);
  // 999 is behind 1001 and becomes 1002, while 1500 is already ahead and passes unchanged.
  EXPECT_EQ(script->timestamps, (std::vector<std::int64_t>{1001, 1002, 1500}));

  auto first = std::make_shared<FaceScript>();
  FaceTracker zero(testing::fake_face_factory(first));
  ASSERT_TRUE(zero.initialize("face.task"));
  // The last timestamp starts at 0, so a negative first time is raised to 1.
  zero.update(frame, box, -5);
  EXPECT_EQ(first->timestamps, (std::vector<std::int64_t>{1}));
}

TEST_F(FaceTrackerTest, NoCacheAndErrorsGiveTheEmptyRecord) {
  auto t = ready();
  ASSERT_TRUE(t->update(frame, box, 1000).face_present);
  // A result without faces stands for a model miss. The face found 33 ms earlier must not be
  // handed out again.
  out = vision::FaceLandmarkerResult{};
  EXPECT_EQ(t->update(frame, box, 1033), FaceResult{});
  script->respond = [](const cv::Mat&, std::int64_t) -> vision::FaceLandmarkerResult { throw Error("bad tensor"); };
  EXPECT_EQ(t->update(frame, box, 1066), FaceResult{});
  EXPECT_EQ(t->update(frame, box, 1099), FaceResult{});
  // Both failing calls log, so a repeated error is not suppressed. They consume their timestamps
  // too, as the next check shows.
  EXPECT_EQ(logs.count(spdlog::level::warn, "Face detection error: bad tensor"), 2);
  EXPECT_EQ(t->last_timestamp_ms(), 1099);
}

TEST_F(FaceTrackerTest, CloseIsIdempotentAndLaterCallsFailAtTheDetection) {
  // This can be set before ready(), which replaces only respond. The fake counts a close before it
  // throws, so a count of 1 below shows that the second close() does not reach the model even
  // though the first one failed.
  script->fail_close = true;
  auto t = ready();
  t->close();
  t->close();
  EXPECT_EQ(script->closes, 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Face landmarker did not close cleanly: close failed"), 1);
  EXPECT_TRUE(t->initialized());
  // Still ready: each call with a window consumes its timestamp and fails at the detection for
  // want of a model (a warning and the empty record).
  EXPECT_EQ(t->update(frame, box, 1000), FaceResult{});
  EXPECT_EQ(t->last_timestamp_ms(), 1000);
  EXPECT_EQ(t->update(frame, box, 1000), FaceResult{});
  EXPECT_EQ(t->last_timestamp_ms(), 1001);
  EXPECT_TRUE(script->timestamps.empty());
  EXPECT_EQ(logs.count(spdlog::level::warn, "Face detection error: the face landmarker is closed"), 2);
  // Without a window the ready test stops the call first: nothing consumed, nothing logged.
  EXPECT_EQ(t->update(frame, std::nullopt, 1700), FaceResult{});
  EXPECT_EQ(t->last_timestamp_ms(), 1001);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Face detection error"), 2);
}

}  // namespace
}  // namespace velmora::tracking
