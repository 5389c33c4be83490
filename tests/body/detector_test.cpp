/*
 * Drives BodyDetector cycle by cycle against scripted models and checks the published record, the
 * cached state, the log lines and how often a model is built and closed. A test queues what the
 * model will return, calls update with a timestamp of its own choosing, then reads the BodyResult
 * and, through TestDetector, the detector's inner state. Waits and expiries therefore depend on
 * the timestamps passed in, not on real time. Rig goes through the pose landmarker step, while
 * StepRig scripts the model step itself; the later tests run both side by side and require
 * identical records. Because state carries over between cycles, the order and spacing of the calls
 * inside a test are part of what it checks.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "body_fixtures.h"
#include "core/pyround.h"
#include "vision/landmarker.h"

namespace velmora::body {
namespace {

using testing::blank_frame;
using testing::body_cfg;
using testing::body_section;
using testing::frame_of;
using testing::FRAME_H;
using testing::FRAME_W;
using testing::LogCapture;
using testing::Person;
using testing::Script;
using testing::record_of;
using testing::scripted_factory;
using testing::scripted_steps;
using testing::StepScript;
using testing::TestDetector;

// A detector on a scripted landmarker, initialized unless told otherwise.
struct Rig {
  // Passing init = false leaves the detector built but without a model, for tests that call
  // initialize themselves or check behaviour before it.
  explicit Rig(const Json& section = body_section(), bool init = true)
      : script(std::make_shared<Script>()), d(body_cfg(section), scripted_factory(script)) {
    if (init) {
      // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot
      // be used in a constructor.
      EXPECT_TRUE(d.initialize());
    }
  }
  // One cycle on which the model returns `r`.
  BodyResult cycle(std::int64_t ts, vision::PoseLandmarkerResult r = {}) {
    // The scripted model takes one entry per call from the front. A cycle that never reaches the
    // model leaves its entry in the queue, where a later call would receive it. The default empty
    // result means that nobody was found.
    script->results.push_back(std::move(r));
    return d.update(frame, ts);
  }
  // Declared before d because members are constructed in declaration order and d's factory is made
  // from this pointer; swapped, it would be read before it exists. The test and the factory share
  // ownership, so the counters stay readable after a landmarker is gone.
  std::shared_ptr<Script> script;
  TestDetector d;
  cv::Mat frame = blank_frame();
};

// Starts from a fresh full section and replaces one top-level key, so every other setting keeps
// its fixture value. Nested settings have to be edited by hand on the result.
Json with(const char* key, const Json& value) {
  Json s = body_section();
  s[key] = value;
  return s;
}

// Facing away: never eligible, so nobody is selected (the fallback pose is shown).
Person facing_away(double cx) {
  Person p(cx);
  // Swaps the shoulders' x positions compared with Person's constructor. The height 0.3 is what
  // that constructor gives as well (0.15 + 0.15), so the left-right order is the only difference
  // from a person facing the camera.
  p.set(MP_LEFT_SHOULDER, cx - 0.06, 0.3).set(MP_RIGHT_SHOULDER, cx + 0.06, 0.3);
  return p;
}

TEST(BodyDetector, UpdateBeforeInitializeOnlyStampsTheRecord) {
  Rig rig(body_section(), false);
  // A person is queued, so the empty record shows that the model was skipped, not that it saw
  // nobody.
  const BodyResult r = rig.cycle(1234, frame_of({Person()}));
  EXPECT_EQ(r.capture_ts_ms, 1234);
  EXPECT_TRUE(r.keypoints_px.empty() && r.candidates.empty());
  EXPECT_FALSE(r.person_present || r.detected_this_frame);
  EXPECT_TRUE(rig.script->timestamps.empty());  // the model was not run
}

TEST(BodyDetector, InitializeBuildsTheLandmarkerFromTheSettings) {
  LogCapture logs;
  Rig rig(body_section(), false);
  // The scripted factory throws before it records the options, so this failed build does not
  // appear in builds and the next one is builds[0].
  rig.script->fail_builds = 1;
  EXPECT_FALSE(rig.d.initialize("", true));
  EXPECT_TRUE(rig.d.segmentation_on());  // the wish stays even though the build failed
  EXPECT_FALSE(rig.d.initialized());
  EXPECT_EQ(logs.count("ERROR: Body detector init failed: model bundle not found"), 1);

  // Leaves the segmentation argument at its default of false, which replaces the earlier wish for
  // masks; hence no mask output is requested below.
  EXPECT_TRUE(rig.d.initialize("other/path.task"));
  ASSERT_EQ(rig.script->builds.size(), 1u);
  const auto& o = rig.script->builds[0];
  EXPECT_EQ(o.model_asset_path, "other/path.task");
  EXPECT_EQ(o.num_poses, 3);
  EXPECT_FLOAT_EQ(o.min_pose_detection_confidence, 0.5f);
  EXPECT_FLOAT_EQ(o.min_tracking_confidence, 0.5f);
  EXPECT_FALSE(o.output_segmentation_masks);
  EXPECT_EQ(logs.count("INFO: Body detector initialized: other/path.task"), 1);
}

TEST(BodyDetector, PublishesTheChosenPoseInAllItsSpaces) {
  Rig rig;
  Person p(0.5);
  p.vis(15, 0.1f);                    // left wrist (model index 15) barely seen
  p.set(23, 0.54, 1.2);               // left hip below the picture
  const BodyResult r = rig.cycle(1000, frame_of({p}));

  ASSERT_TRUE(r.detected_this_frame);
  EXPECT_TRUE(r.controls_cursor);
  ASSERT_EQ(r.keypoints_px.size(), 33u);
  ASSERT_EQ(r.keypoints_raw_px.size(), 33u);
  ASSERT_EQ(r.keypoints_z.size(), 33u);
  ASSERT_EQ(r.keypoints_world_m.size(), 33u);
  ASSERT_EQ(r.keypoints_occluded.size(), 33u);
  for (std::size_t s = 0; s < 33; ++s) {
    SCOPED_TRACE(LANDMARK_NAMES[s]);
    // The record is in published slot order and the fixture in the model's order, so MP_EMIT[s]
    // names the fixture landmark that belongs in slot s.
    const auto& lm = p.lm[static_cast<std::size_t>(MP_EMIT[s])];
    // First cycle of a fresh selection: the filters pass the values through.
    EXPECT_NEAR(r.keypoints_px[s][0], FRAME_W - double(lm.x) * FRAME_W, 1e-9);
    EXPECT_NEAR(r.keypoints_px[s][1], double(lm.y) * FRAME_H, 1e-9);
    // The published x is the raw x mirrored about the frame, so the two add up to the width. The
    // left shoulder at 0.56 is 358.4 raw and 281.6 mirrored, together 640.
    EXPECT_NEAR(r.keypoints_raw_px[s][0] + r.keypoints_px[s][0], FRAME_W, 1e-9);
    EXPECT_EQ(r.keypoints_raw_px[s][1], r.keypoints_px[s][1]);
    EXPECT_EQ(r.keypoints_raw_px[s][2], r.keypoints_px[s][2]);
    EXPECT_NEAR(r.keypoints_z[s], lm.z, 1e-9);
    EXPECT_NEAR(r.keypoints_world_m[s][0], lm.x - 0.5f, 1e-6);
  }
  // A barely seen wrist still has its point; only its visibility and flag say so.
  ASSERT_TRUE(r.left_wrist_px.has_value());
  EXPECT_NEAR(r.left_wrist_vis, 0.1, 1e-6);
  // Indexed by published slot, unlike the 15 and 23 used above, which are model indices.
  EXPECT_TRUE(r.keypoints_occluded[LEFT_WRIST]);
  EXPECT_TRUE(r.keypoints_occluded[LEFT_HIP]);  // out of frame
  EXPECT_FALSE(r.keypoints_occluded[RIGHT_WRIST]);
  EXPECT_TRUE(r.right_wrist_px && r.left_hip_px && r.right_hip_px && r.left_shoulder_px && r.right_shoulder_px);
  EXPECT_NEAR((*r.left_hip_px)[1], 1.2 * FRAME_H, 1e-4);
  // Level shoulders of a person facing the camera.
  EXPECT_TRUE(r.camera_angles_valid);
  EXPECT_NEAR(r.camera_horizon_angle_rad, 0.0, 1e-6);
  // Confidence: mean visibility of both shoulders, elbows and wrists.
  EXPECT_NEAR(r.confidence, (5 * 0.9 + 0.1) / 6.0, 1e-6);

  ASSERT_EQ(r.candidates.size(), 1u);
  const BodyCandidate& c = r.candidates[0];
  EXPECT_TRUE(c.is_chosen && c.eligible);
  EXPECT_EQ(c.track_id, 1);
  EXPECT_DOUBLE_EQ(c.scores.plant, 0.0);  // a new track
  EXPECT_DOUBLE_EQ(c.scores.center, 1.0);
  EXPECT_DOUBLE_EQ(c.scores.facing, 1.0);
  // The mean runs over all 33 landmarks and is rounded to three places: (28.8 + 0.1) / 33 =
  // 0.8757..., published as 0.876. The visibility score equals the rounded value, not the raw
  // mean.
  EXPECT_DOUBLE_EQ(c.mean_vis, py_round((32 * 0.9 + 0.1) / 33.0, 3));
  EXPECT_DOUBLE_EQ(c.scores.vis, c.mean_vis);
  EXPECT_DOUBLE_EQ(c.mid[0], 320.0);
  // The box spans every landmark (the hip below the picture too) and is not clamped.
  EXPECT_DOUBLE_EQ(c.bbox_h, py_round(double(p.lm[23].y) * FRAME_H - double(p.lm[0].y) * FRAME_H, 1));
  // The top landmark lies at 0.15 * 480 = 72 and the hip at 1.2 * 480 = 576, giving a height of
  // 504 around a centre of 324. The lower edge is thus 576, beyond the 480 rows of the frame.
  EXPECT_GT(c.bbox_cy + c.bbox_h / 2, FRAME_H);
}

TEST(BodyDetector, ShoulderLineAngleFollowsTheRightShoulder) {
  Rig rig;
  Person p(0.5);
  p.set(MP_RIGHT_SHOULDER, 0.44, 0.40);  // the person's right shoulder lower in the picture
  const BodyResult r = rig.cycle(1000, frame_of({p}));
  ASSERT_TRUE(r.camera_angles_valid);
  // Right shoulder minus left, in mirrored pixels: dx = 358.4 - 281.6 = 76.8 and dy = 192 - 144 =
  // 48, so the angle is atan2(48, 76.8), about 0.56 rad. In raw coordinates dx would be negative
  // and the angle would come out differently.
  const double dx = (FRAME_W - 0.44 * FRAME_W) - (FRAME_W - 0.56f * FRAME_W);
  const double dy = 0.40f * FRAME_H - 0.30f * FRAME_H;
  EXPECT_NEAR(r.camera_horizon_angle_rad, std::atan2(dy, dx), 1e-5);
  EXPECT_GT(r.camera_horizon_angle_rad, 0.0);
}

TEST(BodyDetector, CycleWithoutLandmarksKeepsItsOtherFields) {
  Rig rig;
  const BodyResult r = rig.cycle(1000);
  EXPECT_EQ(r.capture_ts_ms, 1000);
  EXPECT_TRUE(r.keypoints_px.empty() && r.keypoints_occluded.empty() && r.keypoints_world_m.empty());
  EXPECT_FALSE(r.left_wrist_px.has_value());
  EXPECT_FALSE(r.camera_angles_valid || r.controls_cursor || r.detected_this_frame);
  EXPECT_EQ(r.camera_horizon_angle_rad, 0.0);
}

TEST(BodyDetector, PresenceEntersAfterTheEnterWait) {
  struct Case {
    const char* name;
    int enter_ms;
    std::vector<std::pair<std::int64_t, bool>> cycles;  // (ts, someone there)
    std::vector<bool> present;
  };
  // In the last case the person seen at 0 is missing at 100, so the wait starts over at 200. At
  // 400 only 200 ms have passed; at 500 the full 300 ms are reached and presence begins.
  const Case cases[] = {
      {"no wait", 0, {{0, true}}, {true}},
      {"300 ms", 300, {{0, true}, {100, true}, {200, true}, {300, true}}, {false, false, false, true}},
      {"a failing cycle restarts the wait",
       300,
       {{0, true}, {100, false}, {200, true}, {400, true}, {500, true}},
       {false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own detector and script. The timestamps start at 0 again, which a script
    // that has already seen later ones would reject, and no presence state leaks from one case to
    // the next.
    Rig rig(with("presence_enter_ms", c.enter_ms));
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
      const auto [ts, there] = c.cycles[i];
      const BodyResult r = rig.cycle(ts, there ? frame_of({Person()}) : vision::PoseLandmarkerResult{});
      EXPECT_EQ(r.person_present, c.present[i]) << "at " << ts;
    }
  }
}

TEST(BodyDetector, PresenceNeedsControlAndCountsVisibilityAtTheFloor) {
  // With no enter wait and a confidence floor of 0, the visible count is what decides. Requiring
  // 33 means that a single landmark below the floor is enough to fail the cycle.
  Json all_seen = with("presence_enter_ms", 0);
  all_seen["presence_confidence"] = 0.0;
  all_seen["presence_min_visible"] = 33;
  {
    SCOPED_TRACE("visibility exactly 0.5 counts as seen");
    Rig rig(all_seen);
    // The second argument is the visibility. 0.5 is exact in binary, so the float stored in the
    // landmark compares equal to the configured floor without rounding.
    EXPECT_TRUE(rig.cycle(0, frame_of({Person(0.5, 0.5)})).person_present);
  }
  {
    SCOPED_TRACE("one landmark just below 0.5 does not");
    Rig rig(all_seen);
    EXPECT_FALSE(rig.cycle(0, frame_of({Person(0.5, 0.5).vis(0, 0.49f)})).person_present);
  }
  {
    SCOPED_TRACE("a shown pose without control never enters");
    // The enter wait is 0, so waiting cannot be the reason that presence stays false during these
    // ten cycles.
    Rig rig(with("presence_enter_ms", 0));
    for (std::int64_t ts = 0; ts < 1000; ts += 100) {
      const BodyResult r = rig.cycle(ts, frame_of({facing_away(0.5)}));
      EXPECT_EQ(r.keypoints_px.size(), 33u);
      EXPECT_FALSE(r.controls_cursor);
      EXPECT_FALSE(r.person_present);
    }
  }
}

TEST(BodyDetector, ExitClearsThePoseAndItsSilhouetteAfterTheExitCycle) {
  Json s = with("presence_enter_ms", 0);
  s["presence_exit_ms"] = 300;
  Rig rig(s);
  // Without this the detector publishes no mask even if the model returns one, and the mask checks
  // below would have nothing to test.
  rig.d.set_segmentation(true);
  ASSERT_TRUE(rig.cycle(0, frame_of({Person()}, true, 1)).person_present);
  BodyResult r = rig.cycle(100);  // nobody: the pose and mask are kept
  EXPECT_TRUE(r.person_present);
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_TRUE(r.segmentation_mask.has_value());
  // The exit wait counts from the first failing cycle at 100, so only 100 of the 300 ms have
  // passed here.
  rig.cycle(200);
  r = rig.cycle(400);  // 300 ms since the first failing cycle: exit
  EXPECT_FALSE(r.person_present);
  EXPECT_EQ(r.keypoints_px.size(), 33u);  // the exit cycle still carries them
  r = rig.cycle(500);
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_FALSE(r.segmentation_mask.has_value());
}

TEST(BodyDetector, APoseOfSomeoneWhoLeftBeforePresenceIsNotRepublishedForever) {
  Json s = body_section();  // enter 300 ms, exit 1000 ms
  Rig rig(s);
  rig.d.set_segmentation(true);
  // One sighting at 0 cannot satisfy the 300 ms enter wait, so presence never begins. The cached
  // pose must therefore expire by a route that does not depend on presence having been entered.
  BodyResult r = rig.cycle(0, frame_of({Person()}, true, 1));  // seen once, then gone
  EXPECT_TRUE(r.controls_cursor);
  for (std::int64_t ts = 100; ts < 1100; ts += 100) {
    r = rig.cycle(ts);
    EXPECT_FALSE(r.person_present);
    EXPECT_EQ(r.keypoints_px.size(), 33u) << ts;  // held for the exit time, as for a present person
  }
  r = rig.cycle(1100);  // 1000 ms of nobody (from 100): cleared after this record
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  r = rig.cycle(1200);
  EXPECT_TRUE(r.keypoints_px.empty());
  EXPECT_FALSE(r.controls_cursor);
  EXPECT_FALSE(r.segmentation_mask.has_value());
  // The cached state is checked as well as the record, since a leftover flag or world list could
  // surface again in a later cycle.
  EXPECT_FALSE(rig.d.controls_);
  EXPECT_FALSE(rig.d.last_world_.has_value());
  // Someone coming back is published again.
  r = rig.cycle(5000, frame_of({Person()}));
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_TRUE(r.detected_this_frame);
}

TEST(BodyDetector, NobodyFoundKeepsTheCachedPoseAndMask) {
  Rig rig;
  rig.d.set_segmentation(true);
  rig.cycle(0, frame_of({Person()}, true, 1));
  const BodyResult r = rig.cycle(100);
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_TRUE(r.candidates.empty());
  // The confidence falls to 0 at once, although the pose, the mask and control are all kept.
  EXPECT_EQ(rig.d.last_confidence_, 0.0);
  EXPECT_TRUE(rig.d.controls_);
  EXPECT_TRUE(r.segmentation_mask.has_value());
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_TRUE(r.controls_cursor);
}

TEST(BodyDetector, HeldPersonKeepsThePreviousPoseWithControl) {
  Rig rig;
  rig.d.set_segmentation(true);
  rig.cycle(0, frame_of({Person(0.5)}, true, 1));
  // Taken as a copy, because the detector may overwrite its cache during the next cycle and a
  // reference would then compare the cache with itself.
  const auto before = *rig.d.last_keypoints_;
  // Only a stranger at the edge is seen: the controlling track is alive, so "hold".
  const BodyResult r = rig.cycle(100, frame_of({Person(0.15)}, true, 1));
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_TRUE(r.controls_cursor);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_FALSE(r.candidates[0].is_chosen);
  // The stranger's box spans x 0.05 to 0.25 and the first person's 0.4 to 0.6. They do not
  // overlap, so the stranger cannot match track 1 and gets a new one.
  EXPECT_EQ(r.candidates[0].track_id, 2);
  // The model did return a mask this time, but it belongs to the stranger, so it is not published
  // beside the held pose.
  EXPECT_FALSE(r.segmentation_mask.has_value());
  EXPECT_EQ(rig.d.last_keypoints_->at(0).x, before.at(0).x);
}

TEST(BodyDetector, NobodyInControlShowsTheFirstBestPoseWithoutControl) {
  Rig rig;
  rig.d.set_segmentation(true);
  // 0.3 and 0.7 lie equally far from the centre, which makes the two scores tie.
  Person a = facing_away(0.3);
  Person b = facing_away(0.7);  // the same scores as a
  const BodyResult r = rig.cycle(0, frame_of({a, b}, true, 2));
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_FALSE(r.controls_cursor);
  ASSERT_EQ(r.candidates.size(), 2u);
  // Confirms the tie first; without it, the choice of the first pose below would say nothing about
  // how equal scores are resolved.
  EXPECT_DOUBLE_EQ(r.candidates[0].scores.total, r.candidates[1].scores.total);
  EXPECT_TRUE(r.candidates[0].is_chosen);
  EXPECT_FALSE(r.candidates[1].is_chosen);
  EXPECT_FALSE(r.segmentation_mask.has_value());
  // The cache holds the model's normalised, unmirrored coordinates, so it compares directly with
  // the fixture and needs no pixel conversion.
  EXPECT_NEAR(rig.d.last_keypoints_->at(0).x, a.lm[0].x, 1e-9);
}

TEST(BodyDetector, SilhouetteOfTheChosenPersonOnly) {
  {
    SCOPED_TRACE("chosen person's mask, as a copy");
    Rig rig;
    rig.d.set_segmentation(true);
    auto res = frame_of({facing_away(0.2), Person(0.5)}, true, 2);
    // Copying a cv::Mat copies only its header, so this shares the model's pixels and also keeps
    // them alive. Were they freed, a new mask could land at the same address and spoil the pointer
    // comparison below.
    const cv::Mat second = res.segmentation_masks[1];
    const BodyResult r = rig.cycle(0, std::move(res));
    ASSERT_TRUE(r.segmentation_mask.has_value());
    EXPECT_TRUE(r.candidates[1].is_chosen);
    // frame_of fills mask i with 0.1 * (i + 1), so 0.2 identifies the mask at index 1, that of the
    // chosen second person.
    EXPECT_FLOAT_EQ(r.segmentation_mask->at<float>(0, 0), 0.2f);
    EXPECT_NE(r.segmentation_mask->data, second.data);
  }
  {
    SCOPED_TRACE("fewer masks than the chosen index");
    Rig rig;
    rig.d.set_segmentation(true);
    // Two people but one mask: the chosen index 1 has none, and the first person's mask must not
    // stand in for it.
    const BodyResult r = rig.cycle(0, frame_of({facing_away(0.2), Person(0.5)}, true, 1));
    EXPECT_TRUE(r.candidates[1].is_chosen);
    EXPECT_FALSE(r.segmentation_mask.has_value());
  }
  {
    SCOPED_TRACE("masks off: none even when the model sends one");
    Rig rig;
    EXPECT_FALSE(rig.cycle(0, frame_of({Person()}, true, 1)).segmentation_mask.has_value());
  }
}

TEST(BodyDetector, PoseWithoutWorldPoints) {
  Rig rig;
  const BodyResult r = rig.cycle(0, frame_of({Person()}, false));
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_TRUE(r.keypoints_world_m.empty());
}

TEST(BodyDetector, ModelErrorIsLoggedAndTheCachedPoseStays) {
  LogCapture logs;
  Rig rig;
  rig.cycle(1000, frame_of({Person(0.5)}));
  const BodyResult r = rig.cycle(1000, frame_of({Person(0.4)}));  // not after the last timestamp
  EXPECT_EQ(logs.count("WARNING: Body detection error: timestamp must increase"), 1);
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_EQ(r.keypoints_px.size(), 33u);
  // The scripted landmarker rejects the repeated timestamp before it takes a result, so the person
  // at 0.4 never reaches the detector and the cache still shows the one at 0.5.
  EXPECT_NEAR(rig.d.last_keypoints_->at(0).x, Person(0.5).lm[0].x, 1e-9);
}

TEST(BodyDetector, SegmentationSwitchRebuildsTheLandmarker) {
  LogCapture logs;
  Rig rig;
  rig.d.set_segmentation(true);
  rig.cycle(0, frame_of({Person()}, true, 1));
  ASSERT_TRUE(rig.d.last_mask_.has_value());

  EXPECT_FALSE(rig.d.set_segmentation(true));  // no change: nothing happens
  EXPECT_TRUE(rig.d.last_mask_.has_value());
  // One build from the Rig and one from switching masks on. Repeating the same wish adds none.
  EXPECT_EQ(rig.script->builds.size(), 2u);

  EXPECT_TRUE(rig.d.set_segmentation(false));
  EXPECT_FALSE(rig.d.last_mask_.has_value());
  EXPECT_EQ(rig.script->builds.size(), 3u);
  EXPECT_FALSE(rig.script->builds.back().output_segmentation_masks);
  // Each of the two switches closes the landmarker it replaces; the third one is still in use.
  EXPECT_EQ(rig.script->closes, 2);
  EXPECT_EQ(logs.count("INFO: Body segmentation mask ON (rebuilt: ok)"), 1);
  EXPECT_EQ(logs.count("INFO: Body segmentation mask off (rebuilt: ok)"), 1);
  // Tracks and selection survive the switch.
  const BodyResult r = rig.cycle(100, frame_of({Person()}));
  EXPECT_EQ(r.candidates.at(0).track_id, 1);
  EXPECT_TRUE(r.controls_cursor);
}

TEST(BodyDetector, FailedRebuildIsRetriedOnLaterCycles) {
  LogCapture logs;
  Rig rig;
  rig.cycle(0, frame_of({Person()}));
  // The first failure is used up by the switch below and the second by the first retry, so the
  // retry after that succeeds.
  rig.script->fail_builds = 2;
  // The result tells whether the wish changed, not whether the rebuild worked: it is true here
  // although the build failed.
  EXPECT_TRUE(rig.d.set_segmentation(true));
  EXPECT_EQ(logs.count("Body segmentation mask ON (rebuilt: FAILED)"), 1);
  EXPECT_FALSE(rig.d.set_segmentation(true));  // the same wish again: no retry here
  EXPECT_EQ(logs.count("Body detector init failed"), 1);

  // Not initialized: records carry only their timestamp; retries at most every interval.
  BodyResult r = rig.cycle(10'000, frame_of({Person()}));
  EXPECT_TRUE(r.keypoints_px.empty());
  // One millisecond short of the interval. The count stays at 1, so neither this cycle nor the one
  // at 10'000 tried to build: the first cycle after the failure only starts the interval.
  rig.cycle(10'000 + INIT_RETRY_INTERVAL_MS - 1);
  EXPECT_EQ(logs.count("Body detector init failed"), 1);
  rig.cycle(10'000 + INIT_RETRY_INTERVAL_MS);  // second failure, logged
  EXPECT_EQ(logs.count("Body detector init failed"), 2);
  // The three cycles without a model left their results in the queue. Clearing them makes the next
  // call receive the result queued with it.
  rig.script->results.clear();
  r = rig.cycle(10'000 + 2 * INIT_RETRY_INTERVAL_MS, frame_of({Person()}));  // third try succeeds
  EXPECT_TRUE(rig.d.initialized());
  EXPECT_TRUE(rig.d.segmentation_on());
  EXPECT_TRUE(rig.script->builds.back().output_segmentation_masks);
  EXPECT_TRUE(r.detected_this_frame);  // and the cycle runs at once
  EXPECT_EQ(r.keypoints_px.size(), 33u);
}

TEST(BodyDetector, CloseIsIdempotent) {
  LogCapture logs;
  Rig rig;
  rig.cycle(0, frame_of({Person()}));
  rig.d.close();
  rig.d.close();
  // The second close finds nothing left to release, so the landmarker is closed only once.
  EXPECT_EQ(rig.script->closes, 1);
  const BodyResult r = rig.cycle(100, frame_of({Person()}));
  EXPECT_FALSE(r.detected_this_frame);
  // A deliberate close does not lead into the retry path: the next cycle logs a detection error
  // and no new landmarker is built.
  EXPECT_EQ(logs.count("Body detection error: no pose landmarker"), 1);
}

TEST(BodyDetectorConfig, ResolveConfigAddsTheSpeedSpanInPixels) {
  Json s = body_section();
  s["primary_selection"]["vel_span_frac_s"] = 0.5;
  const Json r = resolve_config(s, 1080);
  EXPECT_DOUBLE_EQ(r["primary_selection"]["vel_span_pxps"].get<double>(), 540.0);
  // The derived key is added to the returned copy; the section passed in stays as it was.
  EXPECT_FALSE(s["primary_selection"].contains("vel_span_pxps"));

  Json no_sel = body_section();
  no_sel.erase("primary_selection");
  EXPECT_THROW(resolve_config(no_sel, 1080), ConfigError);
  Json no_span = body_section();
  no_span["primary_selection"].erase("vel_span_frac_s");
  EXPECT_THROW(resolve_config(no_span, 1080), ConfigError);
}

TEST(BodyDetectorConfig, EveryKeyIsRequired) {
  for (const char* key : {"model_path", "num_poses", "min_detection_confidence", "min_tracking_confidence",
                          "presence_enter_ms", "presence_exit_ms", "presence_confidence",
                          "presence_min_visible", "primary_selection", "landmark_smoothing", "occlusion"}) {
    SCOPED_TRACE(key);
    // The section is resolved while still complete and the key is removed afterwards. Otherwise
    // resolve_config would itself throw for primary_selection and the constructor's check would
    // not be reached.
    Json cfg = body_cfg();
    cfg.erase(key);
    try {
      // An empty factory is enough, because the settings are read in the constructor and a model
      // is built only by initialize.
      BodyDetector d(cfg, {});
      ADD_FAILURE() << "constructed without " << key;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST(BodyDetectorConfig, ShippedTuningSectionBuildsADetector) {
  const Json tuning = parse_json(
      [] {
        std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/edge/config/tuning.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
      }(),
      "tuning.json");
  const Json section = json_at(tuning, "body_detection");
  // Resolves and reads the shipped settings without loading a model, so the test needs no model
  // file.
  EXPECT_NO_THROW(BodyDetector(resolve_config(section, 1080), {}));
  EXPECT_TRUE(section.contains("update_interval_ms"));
}

// ---- the model step seam ------------------------------------------------------------------------

// A detector on a scripted model step, initialized.
struct StepRig {
  explicit StepRig(const Json& section = body_section())
      : script(std::make_shared<StepScript>()), d(body_cfg(section), scripted_steps(script)) {
    EXPECT_TRUE(d.initialize());
  }
  // One cycle on which the step returns `r` (none: it throws).
  BodyResult cycle(std::int64_t ts, std::optional<BodyModelResult> r) {
    // An empty optional is queued as it is and makes the scripted step throw, which is how a test
    // asks for a failing model.
    script->results.push_back(std::move(r));
    return d.update(frame, ts);
  }
  std::shared_ptr<StepScript> script;
  TestDetector d;
  cv::Mat frame = blank_frame();
};

// Every field of two cycle records, compared exactly.
void expect_same(const BodyResult& a, const BodyResult& b) {
  // Values are compared exactly, without tolerance, since both detectors should run the same
  // arithmetic on the same input. Failures are reported at these lines, so callers add a
  // SCOPED_TRACE to show which case failed.
  EXPECT_EQ(a.person_present, b.person_present);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.left_wrist_px, b.left_wrist_px);
  EXPECT_EQ(a.right_wrist_px, b.right_wrist_px);
  EXPECT_EQ(a.left_wrist_vis, b.left_wrist_vis);
  EXPECT_EQ(a.right_wrist_vis, b.right_wrist_vis);
  EXPECT_EQ(a.left_hip_px, b.left_hip_px);
  EXPECT_EQ(a.right_hip_px, b.right_hip_px);
  EXPECT_EQ(a.left_shoulder_px, b.left_shoulder_px);
  EXPECT_EQ(a.right_shoulder_px, b.right_shoulder_px);
  EXPECT_EQ(a.keypoints_px, b.keypoints_px);
  EXPECT_EQ(a.keypoints_raw_px, b.keypoints_raw_px);
  EXPECT_EQ(a.keypoints_z, b.keypoints_z);
  EXPECT_EQ(a.keypoints_world_m, b.keypoints_world_m);
  // Candidates are compared through their JSON form, so the check covers what candidates_to_json
  // writes.
  EXPECT_EQ(candidates_to_json(a.candidates), candidates_to_json(b.candidates));
  EXPECT_EQ(a.camera_horizon_angle_rad, b.camera_horizon_angle_rad);
  EXPECT_EQ(a.camera_angles_valid, b.camera_angles_valid);
  EXPECT_EQ(a.keypoints_occluded, b.keypoints_occluded);
  EXPECT_EQ(a.controls_cursor, b.controls_cursor);
  // Fatal, because the block below dereferences both masks once it knows that a has one. It ends
  // only this function; the calling test goes on.
  ASSERT_EQ(a.segmentation_mask.has_value(), b.segmentation_mask.has_value());
  if (a.segmentation_mask) {
    // The infinity norm is the largest absolute difference of any pixel, so 0 means that the masks
    // are identical.
    EXPECT_EQ(cv::norm(*a.segmentation_mask, *b.segmentation_mask, cv::NORM_INF), 0.0);
  }
  EXPECT_EQ(a.detected_this_frame, b.detected_this_frame);
  EXPECT_EQ(a.capture_ts_ms, b.capture_ts_ms);
}

TEST(BodyModelStep, AStepGivingTheSameRecordGivesTheSameCyclesAsThePoseLandmarker) {
  struct Cycle {
    const char* name;
    std::int64_t ts;
    std::optional<vision::PoseLandmarkerResult> model;  // none: the model fails
    bool fresh;                                         // a fresh chosen pose is expected
  };
  // The cases run in order on the same two detectors, so each one depends on the tracks and the
  // cached pose left by those before it. The jump from 500 to 2000 exceeds the 1000 ms
  // track_ttl_ms, which is what lets the fallback pose appear there.
  const Cycle cycles[] = {
      {"one person, with a silhouette", 0, frame_of({Person(0.5)}, true, 1), true},
      {"a second person beside", 100, frame_of({Person(0.5), Person(0.15)}, true, 2), true},
      {"the model fails", 200, std::nullopt, false},
      {"only the stranger: hold", 300, frame_of({Person(0.15)}, true, 1), false},
      {"nobody", 400, vision::PoseLandmarkerResult{}, false},
      {"no world points, landmarks without visibility", 500,
       frame_of({Person(0.52).vis(MP_LEFT_HIP, std::nullopt).vis(15, std::nullopt)}, false), true},
      {"nobody eligible once the tracks expired: the fallback pose", 2000,
       frame_of({facing_away(0.3), facing_away(0.7)}, true, 2), true},
      {"the chosen second person has a mask but no world list", 2100,
       [] {
         // Two people with three masks and, after the pop_back, one world list. The chosen index 1
         // therefore has a mask but no world points, and one mask belongs to nobody.
         auto r = frame_of({Person(0.2), Person(0.5)}, true, 3);
         r.pose_world_landmarks.pop_back();
         return r;
       }(),
       true},
  };
  Rig landmarker;
  StepRig step;
  landmarker.d.set_segmentation(true);
  step.d.set_segmentation(true);
  for (const auto& c : cycles) {
    SCOPED_TRACE(c.name);
    // Queued directly rather than through Rig::cycle, which takes a plain result and could not
    // pass on the empty optional of the failing case.
    landmarker.script->results.push_back(c.model);
    const BodyResult a = landmarker.d.update(landmarker.frame, c.ts);
    const BodyResult b = step.cycle(c.ts, c.model ? std::optional(record_of(*c.model)) : std::nullopt);
    // Guards against a hollow match: two detectors that both published nothing would also compare
    // equal.
    EXPECT_EQ(a.detected_this_frame, c.fresh);
    expect_same(a, b);
  }
}

TEST(BodyModelStep, ARecordThatBreaksTheContractFailsTheCycleLikeAThrowingStep) {
  struct Case {
    const char* name;
    std::size_t landmarks, world;
  };
  const Case cases[] = {
      {"32 landmarks", 32, 33},
      {"34 landmarks", 34, 33},
      {"a short world list", 33, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Only the second person is broken. The first is valid, so the test also shows that one bad
    // person rejects the whole record and not just that entry.
    BodyModelResult broken = record_of(frame_of({Person(0.5), Person(0.15)}));
    // Growing to 34 repeats the last landmark, and shrinking to 32 drops it; for 33 nothing
    // changes.
    broken.people[1].landmarks.resize(c.landmarks, broken.people[1].landmarks.back());
    broken.people[1].world.resize(c.world);
    StepRig with_broken;
    StepRig with_throw;
    const std::optional<BodyModelResult> seen = record_of(frame_of({Person(0.5)}, true));
    expect_same(with_broken.cycle(0, seen), with_throw.cycle(0, seen));
    // Nothing of the broken record is taken in: no track, no candidate, no pose.
    expect_same(with_broken.cycle(100, broken), with_throw.cycle(100, std::nullopt));
    EXPECT_EQ(logs.count("WARNING: Body detection error: the body model step gave a person " +
                         std::to_string(c.landmarks) + " landmarks and " + std::to_string(c.world) +
                         " world landmarks"),
              1);
    // The one track comes from the cycle at 0. Taking in the broken record would have added a
    // second track for the person at 0.15.
    EXPECT_EQ(with_broken.d.tracks_.size(), 1u);
    // A good record afterwards must give the same result in both detectors, so the refused one
    // left no hidden state behind.
    expect_same(with_broken.cycle(200, seen), with_throw.cycle(200, seen));
  }
}

TEST(BodyModelStep, BuiltFromTheSettingsAndEachClosedOnceEvenWhenClosingFails) {
  LogCapture logs;
  auto script = std::make_shared<StepScript>();
  TestDetector d(body_cfg(), scripted_steps(script));
  // Set after the detector is constructed, which works because the factory runs only when
  // initialize is called.
  script->build_nothing = true;
  EXPECT_FALSE(d.initialize());
  EXPECT_EQ(logs.count("ERROR: Body detector init failed: the body model step factory returned nothing for "
                       "models/pose_landmarker_lite.task"),
            1);

  script->build_nothing = false;
  ASSERT_TRUE(d.initialize("other/model", true));
  const BodyModelOptions& o = script->builds.back();
  EXPECT_EQ(o.model_path, "other/model");
  EXPECT_EQ(o.num_poses, 3);
  EXPECT_EQ(o.min_detection_confidence, 0.5);
  EXPECT_EQ(o.min_tracking_confidence, 0.5);
  EXPECT_EQ(o.newcomer_interval_ms, vision::DEFAULT_NEWCOMER_INTERVAL_MS);  // no setting names it
  EXPECT_TRUE(o.segmentation);

  script->close_throws = true;
  EXPECT_TRUE(d.set_segmentation(false));  // the old step's failing close does not stop the rebuild
  EXPECT_EQ(logs.count("WARNING: Old pose landmarker did not close cleanly: the model would not let go"), 1);
  EXPECT_EQ(logs.count("INFO: Body segmentation mask off (rebuilt: ok)"), 1);
  // The scripted factory records its options before it returns nothing, so the failed first
  // attempt counts too: that one, the successful initialize and the rebuild.
  EXPECT_EQ(script->builds.size(), 3u);
  EXPECT_FALSE(script->builds.back().segmentation);
  // The rebuild takes its path from the settings, not from the one given to initialize earlier.
  EXPECT_EQ(script->builds.back().model_path, "models/pose_landmarker_lite.task");

  d.close();
  d.close();
  // One close for the step replaced by the rebuild and one from the first d.close(). The scripted
  // step counts before it throws, and a step whose close failed is not closed again.
  EXPECT_EQ(script->closes, 2);
  EXPECT_EQ(logs.count("WARNING: Pose landmarker did not close cleanly: the model would not let go"), 1);
  const BodyResult r = d.update(blank_frame(), 100);
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_TRUE(script->timestamps.empty());  // a closed step is never called again
}

}  // namespace
}  // namespace velmora::body
