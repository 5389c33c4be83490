/*
 * Drives HandTracker with a scripted fake landmarker and checks both its coordinate mapping and
 * its short memory of the last detection. A call to update() with a usable crop raises the
 * timestamp past the last one, runs the model on the cut-out pixels and maps the points to
 * mirrored full-frame fractions, which are then smoothed. A missing crop, an empty crop, a model
 * miss and a detection error all end in the same miss step, which returns the held record while it
 * is young enough and the empty record afterwards. The fixture's script is shared with the fake,
 * so tests steer the answers and read back what the model was given.
 */
#include "tracking/hand_tracker.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tracking/tracking_fixtures.h"

namespace velmora::tracking {
namespace {

using testing::FaceScript;
using testing::HandOut;
using testing::HandScript;
using vision::NormalizedLandmark;

CropWindow roi(int x, int y, int w, int h) { return {x, y, w, h}; }

class HandTrackerTest : public ::testing::Test {
 protected:
  velmora::testing::LogCapture logs;

  // A ready tracker on a scripted model that answers `out` on every call.
  std::unique_ptr<HandTracker> ready(double cache_ms = 500.0) {
    auto t = std::make_unique<HandTracker>(cache_ms, testing::fake_hand_factory(script));
    EXPECT_TRUE(t->initialize("hand.task"));
    // Both `hit` and `out` are read on each model call, so a test can switch to a miss or move the
    // points between updates without building a new tracker.
    script->respond = [this](const cv::Mat&, std::int64_t) { return hit ? out.build() : vision::HandLandmarkerResult{}; };
    return t;
  }

  std::shared_ptr<HandScript> script = std::make_shared<HandScript>();
  HandOut out;
  bool hit = true;
  cv::Mat frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  CropWindow crop = roi(600, 200, 240, 240);
};

TEST_F(HandTrackerTest, NotReadyAnswersTheEmptyRecordWithoutTheModel) {
  HandTracker never(500.0, testing::fake_hand_factory(script));
  EXPECT_EQ(never.update(frame, crop, 1000), HandResult{});
  EXPECT_EQ(never.last_timestamp_ms(), 0);

  // The factory's exception must stay inside initialize(), which turns it into a false return and
  // an error log. The tracker then behaves like one that was never initialized.
  HandTracker failing(500.0, [](const vision::HandLandmarkerOptions&) -> std::unique_ptr<vision::HandLandmarker> {
    throw FileNotFoundError("no such bundle: missing.task");
  });
  EXPECT_FALSE(failing.initialize("missing.task"));
  EXPECT_FALSE(failing.initialized());
  const HandResult r = failing.update(frame, crop, 1000);
  EXPECT_FALSE(r.hand_present);
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_TRUE(r.handedness.empty());
  EXPECT_FALSE(r.landmarks || r.landmarks_world || r.palm_center_norm);
  EXPECT_EQ(r.palm_width_px, 0.0);
  EXPECT_EQ(r.inference_ts_ms, 0);
  EXPECT_EQ(failing.last_timestamp_ms(), 0);
  EXPECT_TRUE(script->timestamps.empty());
  EXPECT_EQ(logs.count(spdlog::level::err, "Hand tracker init failed: no such bundle"), 1);
}

TEST_F(HandTrackerTest, AskedForOneHandInVideoModeAtHalfConfidence) {
  vision::HandLandmarkerOptions seen;
  // The options are captured on the way to the real fake factory, so the tracker still ends up
  // with a model.
  HandTracker t(500.0, [&](const vision::HandLandmarkerOptions& o) {
    seen = o;
    return testing::fake_hand_factory(script)(o);
  });
  ASSERT_TRUE(t.initialize("/opt/velmora/models/hand_landmarker.task"));
  EXPECT_EQ(seen.model_asset_path, "/opt/velmora/models/hand_landmarker.task");
  EXPECT_EQ(seen.num_hands, 1);
  EXPECT_EQ(seen.min_hand_detection_confidence, 0.5f);
  EXPECT_EQ(seen.min_hand_presence_confidence, 0.5f);
  EXPECT_EQ(seen.min_tracking_confidence, 0.5f);
  EXPECT_TRUE(t.initialized());
  EXPECT_EQ(logs.count(spdlog::level::info,
                                          "Hand tracker initialized: /opt/velmora/models/hand_landmarker.task"),
            1);
}

TEST_F(HandTrackerTest, RepeatedOrOlderTimestampsAreRaisedPastTheLast) {
  auto t = ready();
  std::vector<std::int64_t> stamped;
  for (std::int64_t ts : {1000, 1000, 999, 1500}) stamped.push_back(t->update(frame, crop, ts).inference_ts_ms);
  // The second 1000 becomes 1001 and 999 becomes 1002, each one past the previous call; 1500 is
  // already ahead and is kept. The fake throws on a timestamp that does not increase, as the
  // video-mode models do.
  EXPECT_EQ(script->timestamps, (std::vector<std::int64_t>{1000, 1001, 1002, 1500}));
  // The record carries the raised timestamp, not the one the caller passed.
  EXPECT_EQ(stamped, script->timestamps);

  auto first = std::make_shared<HandScript>();
  HandTracker zero(500.0, testing::fake_hand_factory(first));
  ASSERT_TRUE(zero.initialize("hand.task"));
  // The last timestamp starts at 0, so even a first call at 0 is raised to 1.
  zero.update(frame, crop, 0);
  EXPECT_EQ(first->timestamps, (std::vector<std::int64_t>{1}));
}

TEST_F(HandTrackerTest, MapsTheCropBackToMirroredFullFrameCoordinates) {
  // Point 0 maps to raw x 600 + 0.25 * 240 = 660, which mirrors to 1 - 660 / 1280 = 0.484375.
  // Points 5 and 17 map to raw 696 and 744, and the palm width is measured between them.
  out.points = {{0, NormalizedLandmark{0.25f, 0.5f, -0.1f, {}, {}}},
                {5, NormalizedLandmark{0.4f, 0.5f, 0.0f, {}, {}}},
                {17, NormalizedLandmark{0.6f, 0.5f, 0.0f, {}, {}}}};
  auto t = ready();
  const HandResult r = t->update(frame, crop, 1000);
  ASSERT_TRUE(r.hand_present);
  ASSERT_TRUE(r.landmarks);
  // The first detection passes the filters unchanged.
  EXPECT_NEAR((*r.landmarks)[0][0], 0.484375, 1e-7);
  EXPECT_NEAR((*r.landmarks)[0][1], 320.0 / 720.0, 1e-7);
  // Depth is scaled like x, by crop width over frame width, but is not mirrored: -0.1 * 240 / 1280
  // = -0.01875.
  EXPECT_NEAR((*r.landmarks)[0][2], -0.01875, 1e-7);
  EXPECT_NEAR((*r.landmarks)[5][0], 0.45625, 1e-7);
  EXPECT_NEAR((*r.landmarks)[17][0], 0.41875, 1e-7);
  EXPECT_NEAR(r.palm_width_px, 48.0, 1e-4);
  // The model's label is passed through as it is; mirroring the coordinates does not swap it.
  EXPECT_EQ(r.handedness, "Left");
  EXPECT_NEAR(r.confidence, 0.9, 1e-6);
  ASSERT_TRUE(r.landmarks_world);
  EXPECT_EQ(r.landmarks_world->size(), 21u);
  // World points are copied without mapping: the builder gives point 3 a y of -0.02 * 3 = -0.06.
  EXPECT_NEAR((*r.landmarks_world)[3][1], -0.06, 1e-6);
  // Palm centre: mean of points 0, 2, 5, 9, 13, 17 (2, 9 and 13 sit at the crop centre).
  const double mx = 1.0 - (600 + 240 * (0.25 + 0.5 + 0.4 + 0.5 + 0.5 + 0.6) / 6.0) / 1280.0;
  ASSERT_TRUE(r.palm_center_norm);
  EXPECT_NEAR((*r.palm_center_norm)[0], mx, 1e-6);
  EXPECT_NEAR((*r.palm_center_norm)[1], 320.0 / 720.0, 1e-6);
  // The model was given the crop alone, and sees it in RGB.
  ASSERT_EQ(script->images.size(), 1u);
  EXPECT_EQ(script->images[0].size(), cv::Size(240, 240));
  EXPECT_EQ(script->images[0].at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));

  // A vertical 48-pixel span counts in frame widths on both axes: 48 / 720 * 1280.
  out.points = {{5, NormalizedLandmark{0.5f, 0.4f, 0.0f, {}, {}}}, {17, NormalizedLandmark{0.5f, 0.6f, 0.0f, {}, {}}}};
  // The result is about 85.33. It is exact although a detection came before it, so the palm width
  // does not pass through the smoothing filters.
  EXPECT_NEAR(t->update(frame, crop, 1033).palm_width_px, 48.0 / 720.0 * 1280.0, 1e-4);
}

TEST_F(HandTrackerTest, MissingHandednessAndWorldPoints) {
  out.handedness = false;
  out.world = false;
  auto t = ready();
  const HandResult r = t->update(frame, crop, 1000);
  EXPECT_TRUE(r.hand_present);
  EXPECT_EQ(r.handedness, "");
  // Without a handedness entry there is no score to report, and a found hand then counts as fully
  // confident.
  EXPECT_EQ(r.confidence, 1.0);
  EXPECT_FALSE(r.landmarks_world);
  EXPECT_TRUE(r.landmarks);
}

TEST_F(HandTrackerTest, LaterDetectionsAreSmoothedButThePalmIsNot) {
  auto t = ready();
  t->update(frame, crop, 1000);
  // Moves all 21 points from crop x 0.5 to 0.7. In mirrored frame fractions that is a step from
  // 0.4375 down to 0.4, so a smoothed landmark must lie strictly between the two.
  out.fill = NormalizedLandmark{0.7f, 0.5f, 0.0f, {}, {}};
  const HandResult r = t->update(frame, crop, 1033);
  const double mapped_x = 1.0 - (600 + 0.7 * 240) / 1280.0;
  ASSERT_TRUE(r.landmarks && r.palm_center_norm);
  const double before = 1.0 - (600 + 0.5 * 240) / 1280.0;
  EXPECT_LT((*r.landmarks)[0][0], before);
  EXPECT_GT((*r.landmarks)[0][0], mapped_x + 1e-4);  // not all the way: smoothed
  // The palm centre is taken from the unsmoothed points, so it reaches 0.4 at once.
  EXPECT_NEAR((*r.palm_center_norm)[0], mapped_x, 1e-6);
}

TEST_F(HandTrackerTest, MissesInsideTheWindowHandOutTheLastDetection) {
  auto t = ready(500.0);
  const HandResult hit1000 = t->update(frame, crop, 1000);
  ASSERT_TRUE(hit1000.hand_present);
  // No crop: the held record itself, stamped with its own detection time.
  EXPECT_EQ(t->update(frame, nullptr, 1300), hit1000);
  // The age is 1499 - 1000 = 499, the last whole millisecond below the 500 ms limit.
  EXPECT_EQ(t->update(frame, nullptr, 1499), hit1000);
  EXPECT_EQ(t->update(frame, nullptr, 1300).inference_ts_ms, 1000);
  // The window is strict: at 1500 the record is dropped and the filters reset.
  EXPECT_EQ(t->update(frame, nullptr, 1500), HandResult{});
  // 1300 would be inside the window of the detection at 1000, but the call at 1500 already dropped
  // that record, and an earlier time does not bring it back.
  EXPECT_EQ(t->update(frame, nullptr, 1300), HandResult{});
  out.fill = NormalizedLandmark{0.9f, 0.1f, 0.0f, {}, {}};
  const HandResult again = t->update(frame, crop, 1600);
  // Exactly the mapped values: the filters were reset.
  EXPECT_DOUBLE_EQ((*again.landmarks)[0][0], 1.0 - (600 + double(0.9f) * 240) / 1280.0);
  // Had the filters kept their state from the detection at 1000, this value would be pulled
  // towards the old position instead of matching exactly.
  EXPECT_DOUBLE_EQ((*again.landmarks)[0][1], (200 + double(0.1f) * 240) / 720.0);
  // A model miss goes the same road as no crop.
  hit = false;
  EXPECT_EQ(t->update(frame, crop, 1700), again);
  // The age counts from the detection at 1600, not from the miss at 1700: 2100 - 1600 = 500 is no
  // longer inside the window. Handing a record out does not extend its life.
  EXPECT_EQ(t->update(frame, crop, 2100), HandResult{});
  EXPECT_EQ(logs.count(spdlog::level::warn, "Hand detection error"), 0);
}

TEST_F(HandTrackerTest, ZeroWindowNeverHandsARecordOutAgain) {
  auto t = ready(0.0);
  ASSERT_TRUE(t->update(frame, crop, 1000).hand_present);
  // The age is 0, and 0 is not less than a window of 0.
  EXPECT_EQ(t->update(frame, nullptr, 1000), HandResult{});
  // By plain subtraction the age would be -1, which is below 0, so this also expects the record to
  // be gone after the miss before it.
  EXPECT_EQ(t->update(frame, nullptr, 999), HandResult{});
}

TEST_F(HandTrackerTest, EmptyCropConsumesTheTimestampWithoutTheModel) {
  auto t = ready();
  const HandResult held = t->update(frame, crop, 1000);
  // A crop of zero width still takes its timestamp but skips the model, and the record from 1000
  // is only 100 ms old, so it is returned.
  EXPECT_EQ(t->update(frame, roi(600, 200, 0, 240), 1100), held);
  EXPECT_EQ(t->last_timestamp_ms(), 1100);
  EXPECT_EQ(script->timestamps.size(), 1u);
  EXPECT_EQ(t->update(frame, roi(600, 200, 240, -5), 1700), HandResult{});
  t->update(frame, crop, 1700);
  // The crop with negative height consumed 1700, so the next real detection at 1700 is stamped
  // 1701.
  EXPECT_EQ(script->timestamps.back(), 1701);
}

TEST_F(HandTrackerTest, CropReachingPastTheFrameIsCutToIt) {
  out.points = {{0, NormalizedLandmark{0.0f, 0.0f, 0.0f, {}, {}}}, {20, NormalizedLandmark{1.0f, 1.0f, 0.5f, {}, {}}}};
  auto t = ready();
  // Of the 160 x 160 crop only 80 x 40 pixels lie inside the 1280 x 720 frame.
  const HandResult r = t->update(frame, roi(1200, 680, 160, 160), 1000);
  ASSERT_EQ(script->images.back().size(), cv::Size(80, 40));
  ASSERT_TRUE(r.landmarks);
  EXPECT_NEAR((*r.landmarks)[0][0], 1.0 - 1200.0 / 1280.0, 1e-12);
  EXPECT_NEAR((*r.landmarks)[20][0], 0.0, 1e-12);
  EXPECT_NEAR((*r.landmarks)[20][1], 1.0, 1e-12);
  // The scale is the cut width of 80, not the requested 160. The points must be mapped with the
  // rectangle the model really saw, or they would land outside the frame.
  EXPECT_NEAR((*r.landmarks)[20][2], 0.5 * 80 / 1280.0, 1e-12);
  // Entirely outside: nothing to look at.
  EXPECT_EQ(t->update(frame, roi(1300, 0, 50, 50), 2000), HandResult{});
  EXPECT_EQ(script->timestamps.size(), 1u);
}

TEST_F(HandTrackerTest, DetectionErrorsAreLoggedAndAnsweredFromTheCache) {
  auto t = ready(500.0);
  const HandResult held = t->update(frame, crop, 1000);
  script->respond = [](const cv::Mat&, std::int64_t) -> vision::HandLandmarkerResult {
    throw Error("inference blew up");
  };
  EXPECT_EQ(t->update(frame, crop, 1100), held);
  EXPECT_EQ(t->update(frame, crop, 1200), held);
  // Errors use the same age limit as misses: 1600 - 1000 = 600 is past 500. The failed calls at
  // 1100 and 1200 do not renew the record.
  EXPECT_EQ(t->update(frame, crop, 1600), HandResult{});
  EXPECT_EQ(logs.count(spdlog::level::warn, "Hand detection error: inference blew up"), 3);
  // A frame the colour conversion cannot take is the same kind of error.
  EXPECT_EQ(t->update(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(0)), crop, 1700), HandResult{});
  EXPECT_EQ(logs.count(spdlog::level::warn, "Hand detection error"), 4);
}

TEST_F(HandTrackerTest, CloseIsIdempotentAndLaterCallsAreDetectionErrors) {
  script->fail_close = true;
  auto t = ready(500.0);
  const HandResult held = t->update(frame, crop, 1000);
  t->close();
  t->close();
  // The fake counts the close before throwing, so one count shows that the failed first close()
  // still leaves nothing for the second to close.
  EXPECT_EQ(script->closes, 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Hand landmarker did not close cleanly: close failed"), 1);
  EXPECT_TRUE(t->initialized());
  // Still ready: each call with a crop consumes its timestamp and fails at the detection for
  // want of a model (a warning, then the miss step, which still holds the last detection).
  EXPECT_EQ(t->update(frame, crop, 1100), held);
  EXPECT_EQ(t->last_timestamp_ms(), 1100);
  // The repeated 1100 is raised to 1101, so the timestamp is consumed before the missing model is
  // noticed.
  EXPECT_EQ(t->update(frame, crop, 1100), held);
  EXPECT_EQ(t->last_timestamp_ms(), 1101);
  EXPECT_EQ(t->update(frame, crop, 1600), HandResult{});
  // Only the detection before close() reached the fake; the later failures come from the tracker
  // itself.
  EXPECT_EQ(script->timestamps.size(), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Hand detection error: the hand landmarker is closed"), 3);
  // Without a crop the ready test stops the call first: nothing consumed, nothing logged.
  EXPECT_EQ(t->update(frame, nullptr, 1700), HandResult{});
  EXPECT_EQ(t->last_timestamp_ms(), 1600);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Hand detection error"), 3);
}

TEST_F(HandTrackerTest, CallsFromTwoThreadsNeverOverlapOnTheModel) {
  auto t = ready(500.0);
  auto worker = [&](std::int64_t start) {
    for (int i = 0; i < 300; ++i) t->update(frame, crop, start + i);
  };
  // Both threads send the same times, 1000 to 1299, so nearly half of the calls depend on the
  // tracker raising them.
  std::thread a(worker, 1000), b(worker, 1000);
  a.join();
  b.join();
  EXPECT_FALSE(script->overlapped);
  // The fake refuses an older timestamp before recording it. All 600 calls are present only if
  // raising the timestamp and calling the model happen as one step; otherwise a later stamp could
  // reach the model first and the earlier one would be lost.
  ASSERT_EQ(script->timestamps.size(), 600u);
  for (std::size_t i = 1; i < script->timestamps.size(); ++i) ASSERT_GT(script->timestamps[i], script->timestamps[i - 1]);
}

}  // namespace
}  // namespace velmora::tracking
