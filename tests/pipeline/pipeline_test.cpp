// The whole frame pipeline on a scripted camera and scripted models, with its real threads and a
// manual clock: construction, start and stop, the capture supervisor, the stall watch, body model
// switching and the snapshots.
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "pipeline/pipeline_fixtures.h"
#include "pipeline/time_ring.h"

namespace velmora::pipeline::testing {
namespace {

// ---- construction ----------------------------------------------------------------------------

TEST(PipelineConstruction, NoCallbacksAndNotStartedHealth) {
  Harness h;
  PipelineDeps deps = h.deps;
  EdgePipeline p(*h.cfg, {}, deps);  // every callback absent
  const PipelineHealth health = p.get_health();
  for (const ThreadHealth* t : {&health.capture, &health.body, &health.main}) {
    EXPECT_FALSE(t->age_ms.has_value());
    EXPECT_FALSE(t->alive);
  }
  EXPECT_EQ(health.frames_processed, 0);
  EXPECT_DOUBLE_EQ(health.measured_fps, 0.0);
  EXPECT_FALSE(health.camera_ok);
  EXPECT_EQ(p.get_live_capture().width, 0);
  EXPECT_EQ(p.get_live_capture().fourcc, "");
  const Json state = p.camera_state();
  // What the camera status route carries whole: these keys in this order, nothing about PTZ (a
  // re-centre answers for itself).
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "name", "remembered", "choice", "mode_choice", "opened",
                                            "modes_error", "frame", "since_open_s", "refused"}));
  EXPECT_EQ(state["opened"], (Json{{"width", 160}, {"height", 120}, {"fps", 30}}));
  EXPECT_EQ(state["device"], "");
  EXPECT_EQ(state["remembered"], "046d:0825");
  EXPECT_DOUBLE_EQ(state["since_open_s"].get<double>(), 0.0);
  EXPECT_EQ(h.models.locked([&] { return h.models.face_builds; }), 1);  // the face model loads now
  EXPECT_EQ(h.models.locked([&] { return h.models.pose_builds; }), 0);  // the body model does not
  // The gesture engines got the descent rate in pixels (their strict read would have failed
  // otherwise); the configuration keeps its fraction.
  EXPECT_TRUE(h.cfg->section("gesture")->contains("wrist_descent_frac_s"));
  EXPECT_FALSE(h.cfg->section("gesture")->contains("wrist_descent_px_s"));
}

TEST(PipelineConstruction, RefusedSettingsAndModels) {
  struct Case {
    const char* name;
    std::function<void(Json&, Json&)> edit;
    bool fail_face;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"face model missing", {}, true, "face model failed to load: models/face_landmarker.task"},
      {"gesture fraction missing", [](Json& t, Json&) { t["gesture"].erase("wrist_descent_frac_s"); }, false,
       "wrist_descent_frac_s"},
      {"supervisor key missing", [](Json&, Json& s) { s["camera"]["supervisor"].erase("read_timeout_ms"); }, false,
       "read_timeout_ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.edit);
    h.models.fail_face = c.fail_face;
    try {
      h.make();
      ADD_FAILURE() << "construction did not fail";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PipelineConstruction, PerModelFallbacksAndTheWholeBodyModelAtStart) {
  // Without the optional rtmw keys the construction succeeds; a start on "rtmw" builds the
  // whole-body detector and streams its silhouette raw unless mask_clean says otherwise.
  for (const bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "mask_clean true" : "mask_clean absent");
    Harness h([&](Json& t, Json& s) {
      for (const char* k : {"pnp_hold_ms", "pnp_min_visibility", "mask_clean", "bone_solve_overrides"})
        t["rtmw"].erase(k);
      t["body_3d"].erase("min_visibility");
      t["rtmw"]["matte"] = Json::object();  // the silhouette card's fallbacks
      if (clean) t["rtmw"]["mask_clean"] = true;
      s["body_backend"] = "rtmw";
    });
    EdgePipeline& p = h.make();
    EXPECT_EQ(p.backend(), "rtmw");
    EXPECT_EQ(p.get_model_stats()["body"]["label"], "RTMW3D");
    EXPECT_EQ(p.get_model_stats()["silhouette"]["model"], "RVM");
    EXPECT_EQ(p.get_model_stats()["silhouette"]["device"], "?");
    EXPECT_EQ(p.get_model_stats()["body"]["model"], "rtmw3d");
    EXPECT_TRUE(p.get_model_stats()["hands"]["stage"].is_null());
  }
}

TEST(PipelineConstruction, AnUnknownBackendNameIsLabelledByTheModelRunning) {
  Harness h([](Json&, Json& s) { s["body_backend"] = "openpose"; });
  EdgePipeline& p = h.make();
  const Json stats = p.get_model_stats();
  EXPECT_EQ(stats["body"]["backend"], "openpose");
  EXPECT_EQ(stats["body"]["label"], "MediaPipe pose landmarker");
  EXPECT_EQ(stats["body"]["device"], "CPU");
  EXPECT_EQ(stats["body"]["model"], "pose_landmarker_lite.task");
  EXPECT_EQ(stats["silhouette"]["streaming"], false);
  EXPECT_TRUE(stats["silhouette"]["encode_dropped"].is_null());
}

// ---- lifecycle ---------------------------------------------------------------------------------

TEST(PipelineLifecycle, AHandModelThatDoesNotLoadIsInTheHealthRecordAndTheBodyRuns) {
  Harness h;
  h.models.fail_hand = true;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed >= 3 && p.body_result()->person_present; }));
  const Json health = p.get_health().to_json();
  EXPECT_EQ(health["hand_model"],
            (Json{{"ready", false}, {"error", "the hand model failed to load: model bundle not found: hand"}}));
  EXPECT_EQ(health["face_model"], (Json{{"ready", true}, {"error", nullptr}}));
  EXPECT_EQ(health["body_model"], (Json{{"backend", "mediapipe"}, {"ready", true}, {"error", nullptr}}));
  EXPECT_EQ(h.logs.count("Hand tracker init failed: model bundle not found: hand"), 3);
}

TEST(PipelineLifecycle, StartBringsEverythingUpAndStopTakesItDownOnce) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] {
    const PipelineHealth hh = p.get_health();
    return hh.capture.alive && hh.body.alive && hh.main.alive && hh.frames_processed >= 5 && p.body_result()->person_present;
  }));
  EXPECT_TRUE(p.camera_ok());
  EXPECT_GE(h.messages_of("status"), 1);
  EXPECT_GE(h.messages_of("body_state"), 1);
  EXPECT_EQ(p.get_health().body_backend, "mediapipe");
  EXPECT_TRUE(p.get_health().body_ready);
  EXPECT_EQ(p.get_health().to_json()["hand_model"], (Json{{"ready", true}, {"error", nullptr}}));
  const int started = h.logs.index_of("Edge pipeline started");
  const int capture = h.logs.index_of("Capture thread started");
  const int backend = h.logs.index_of("Body backend: mediapipe, cadence 33 ms");
  const int running = h.logs.index_of("Edge pipeline running");
  EXPECT_GE(started, 0);
  EXPECT_LT(capture, backend);
  EXPECT_LT(backend, running);
  // Cursor hand plus both body hands are loaded before the body thread starts.
  EXPECT_EQ(h.models.locked([&] { return h.models.hand_builds; }), 3);
  EXPECT_EQ(h.logs.count("Hand tracker initialized: "), 3) << "each tracker says it";

  h.stop();
  const PipelineHealth after = p.get_health();
  EXPECT_FALSE(after.capture.alive);
  EXPECT_FALSE(after.body.alive);
  EXPECT_FALSE(after.main.alive);
  EXPECT_TRUE(h.logs.has("Edge pipeline stopped"));
  EXPECT_EQ(h.cameras.locked([&] { return h.cameras.live_sources.load(); }), 0);  // camera released
  EXPECT_GE(h.models.locked([&] { return h.models.pose_closes; }), 1);
  EXPECT_EQ(h.models.locked([&] { return h.models.hand_closes; }), 3);
  EXPECT_EQ(h.models.locked([&] { return h.models.face_closes; }), 1);
  p.stop();  // idempotent
  EXPECT_EQ(h.logs.count("Edge pipeline stopped"), 1);
}

TEST(PipelineLifecycle, StopWithoutStartClosesTheModelsAndJoinsNothing) {
  Harness h;
  EdgePipeline& p = h.make();
  p.stop();
  EXPECT_TRUE(h.logs.has("Edge pipeline stopped"));
  EXPECT_EQ(h.models.locked([&] { return h.models.face_closes; }), 1);
  EXPECT_EQ(h.cameras.locked([&] { return h.cameras.opens; }), 0);
}

TEST(PipelineLifecycle, AThreadPastItsJoinKeepsItsModelUntilItEnds) {
  Harness h({}, [](PipelineDeps& d) { d.join_timeout_s = 0.2; });
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects >= 1; }); }));
  h.models.locked([&] { return h.models.block_detect = true; });
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.in_detect; }); }));

  h.stop();  // the body thread sits in its inference: its join times out
  EXPECT_TRUE(h.logs.has("BodyDetector thread did not end within 0.2 s"));
  EXPECT_TRUE(p.get_health().body.alive);
  EXPECT_EQ(h.models.locked([&] { return h.models.pose_closes; }), 0) << "closed under a running inference";

  h.models.unblock();
  ASSERT_TRUE(eventually([&] { return !p.get_health().body.alive; }));
  ASSERT_TRUE(eventually([&] { return h.models.locked([&] { return h.models.pose_closes; }) >= 1; }));
  EXPECT_TRUE(eventually([&] { return h.cameras.live_sources.load() == 0; }));
}

// ---- capture supervisor -----------------------------------------------------------------------

TEST(PipelineCapture, ReadFailuresReopenAndAManualReopenToo) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed >= 3; }));
  EXPECT_EQ(h.cameras.locked([&] { return h.cameras.opens; }), 1);
  // The capture properties in their order: no format request on V4L2, size, rate, a two-frame
  // buffer and the read timeout.
  const auto props = h.cameras.locked([&] { return h.cameras.props_set; });
  const std::vector<std::pair<int, double>> expected = {{cv::CAP_PROP_FRAME_WIDTH, 160},
                                                        {cv::CAP_PROP_FRAME_HEIGHT, 120},
                                                        {cv::CAP_PROP_FPS, 30},
                                                        {cv::CAP_PROP_BUFFERSIZE, 2},
                                                        {cv::CAP_PROP_READ_TIMEOUT_MSEC, 2000}};
  EXPECT_EQ(props, expected);

  h.cameras.locked([&] { return h.cameras.fail_reads = 3; });  // the read-fail threshold
  ASSERT_TRUE(h.pump([&] { return h.logs.has("Camera read failed 3 consecutive times"); }));
  ASSERT_TRUE(h.pump([&] { return h.cameras.locked([&] { return h.cameras.opens; }) == 2 && p.camera_ok(); }));
  EXPECT_EQ(h.cameras.locked([&] { return h.cameras.releases; }), 1);

  const std::int64_t before = p.get_health().frames_processed;
  p.request_camera_reopen();
  EXPECT_TRUE(h.logs.has("Camera reopen flag set"));
  ASSERT_TRUE(h.pump([&] { return h.logs.has("Manual camera reopen requested"); }));
  ASSERT_TRUE(h.pump([&] { return h.cameras.locked([&] { return h.cameras.opens; }) == 3; }));
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed > before + 2; }));
  const Json state = p.camera_state();
  EXPECT_EQ(state["device"], "046d:0825");
  EXPECT_EQ(state["choice"], "preferred");
  EXPECT_EQ(state["mode_choice"], "wanted");
  EXPECT_EQ(state["frame"], (Json{{"width", 160}, {"height", 120}}));
  EXPECT_EQ(p.get_live_capture().fourcc, "MJPG");
  EXPECT_EQ(p.get_live_capture().width, 160);
}

TEST(PipelineCapture, NoCameraBacksOffThenOpensWhenOnePlugsIn) {
  Harness h;
  h.cameras.cameras.clear();
  EdgePipeline& p = h.started();
  // Virtual time follows the capture thread's waits, so the listing times are exact.
  ASSERT_TRUE(pump_following(h.clock_, "CameraCapture", [&] {
    return h.cameras.locked([&] { return h.cameras.list_times.size() >= 5; }) && h.logs.has("Edge pipeline running");
  }, 0.01));
  // 0.5 s doubled by halves: 0.5, 0.75, 1.125, 1.6875 (each rounded up to the 0.2 s wait steps).
  // The first empty listing is said at INFO, the retries after it only at DEBUG.
  EXPECT_EQ(h.logs.count("No cameras enumerated; will retry"), 1);
  // The line names the camera and mode the settings ask for, found or not.
  EXPECT_EQ(h.logs.count("INFO: Edge pipeline running \u2014 camera 0 @ 160x120"), 1) << h.logs.text();
  EXPECT_FALSE(p.camera_ok());
  EXPECT_GE(h.messages_of("status"), 1);  // status goes out without frames
  EXPECT_EQ(p.get_health().frames_processed, 0);
  // The waits grow by half each time (0.5, 0.75, 1.125, ... s rounded up to 0.2 s steps), capped at 2 s.
  const std::vector<double> t = h.cameras.locked([&] { return h.cameras.list_times; });
  std::vector<double> gaps;
  for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
  const std::vector<double> expected = {0.6, 0.8, 1.2, 1.8};
  ASSERT_GE(gaps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(gaps[i], expected[i], 1e-6) << i;

  h.cameras.locked([&] {
    h.cameras.cameras.push_back(camera::Camera{"1bcf", "2284", "Other Cam", 2, std::string("2-1")});
    return 0;
  });
  ASSERT_TRUE(h.pump([&] { return p.camera_ok(); }, 0.01));
  EXPECT_TRUE(h.logs.has("Camera 046d:0825 is not plugged in; using Other Cam (1bcf:2284) instead"));
  EXPECT_EQ(p.camera_state()["choice"], "fallback");
}

// The same plug-in, but the hot-plug watch is due before the capture thread lists again: it is
// still the fallback, and the remembered camera stays the remembered one.
TEST(PipelineCapture, ACameraPluggedInWhileNoneIsListedIsAFallbackWhenTheWatchListsItFirst) {
  Harness h;
  h.cameras.cameras.clear();
  EdgePipeline& p = h.started();
  // Both threads in their first wait before any virtual time passes: they started at the same
  // instant, so the watch's passes (every 4 s) and the capture thread's listings (every 2 s once
  // the back-off is at its cap, 0.4 s off the watch's phase) fall at known times, however late
  // either thread was scheduled.
  ASSERT_TRUE(eventually([&] {
    return h.clock_.waiting_until("CameraCapture") && h.clock_.waiting_until("CameraWatch");
  }));
  // Both threads asleep, the watch's pass due before the capture thread's next listing (2 s after
  // its latest, the back-off's cap): a camera plugged in now reaches the watch first.
  ASSERT_TRUE(pump_following(h.clock_, "CameraCapture", [&] {
    const auto capture = h.clock_.waiting_until("CameraCapture");
    const auto watch = h.clock_.waiting_until("CameraWatch");
    const auto listed = h.cameras.locked([&] { return h.cameras.list_times; });
    return capture && watch && listed.size() >= 5 && h.clock_.mono_s() < *watch &&
           *watch < listed.back() + 1.9 && h.logs.has("Edge pipeline running");
  }, 0.01));
  const double watch_due = *h.clock_.waiting_until("CameraWatch");
  h.cameras.locked([&] {
    h.cameras.cameras.push_back(camera::Camera{"1bcf", "2284", "Other Cam", 2, std::string("2-1")});
    return 0;
  });
  // The watch's pass ends when it waits for the next one; the capture thread sleeps on meanwhile.
  ASSERT_TRUE(pump_following(h.clock_, "CameraWatch", [&] {
    const auto watch = h.clock_.waiting_until("CameraWatch");
    return watch && *watch > watch_due;
  }, 0.01));
  ASSERT_TRUE(h.pump([&] { return p.camera_ok(); }, 0.01));
  EXPECT_FALSE(h.logs.has("Camera plugged in"));
  EXPECT_TRUE(h.logs.has("Camera 046d:0825 is not plugged in; using Other Cam (1bcf:2284) instead"));
  const Json state = p.camera_state();
  EXPECT_EQ(state["choice"], "fallback");
  EXPECT_EQ(state["remembered"], "046d:0825");
}

TEST(PipelineCapture, ACameraThatNeverDeliversWarnsToReplugEveryFewCycles) {
  Harness h;
  h.cameras.dead = true;
  EdgePipeline& p = h.started();
  // Threshold 3 failed reads, replug warning after 2 such reopens.
  ASSERT_TRUE(h.pump([&] { return h.logs.count("Camera has produced no frames across 2 reopens") >= 2; }));
  EXPECT_FALSE(p.camera_ok());
  EXPECT_GE(h.cameras.locked([&] { return h.cameras.opens; }), 4);
}

TEST(PipelineCapture, AnotherSizeThanConfiguredIsRefused) {
  Harness h;
  h.cameras.width = 320;
  h.cameras.height = 240;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return h.logs.count("refusing to run with mismatched geometry") >= 2; }, 0.01));
  EXPECT_FALSE(p.camera_ok());
  EXPECT_EQ(p.get_health().frames_processed, 0);
  // Each refused capture is released: right after its refusal line, so wait for it (no virtual
  // time passes meanwhile, so no next open begins).
  EXPECT_TRUE(eventually([&] { return h.cameras.live_sources.load() == 0; }));
  EXPECT_EQ(p.get_live_capture().width, 320);   // the refused geometry stays readable
  EXPECT_EQ(p.camera_state()["mode_choice"], "nearest");
  // The refusal and its remedy are in the camera state, for the status route and the pages.
  const Json refused = p.camera_state()["refused"];
  ASSERT_TRUE(refused.is_object()) << p.camera_state();
  EXPECT_EQ(refused["width"], 320);
  EXPECT_EQ(refused["height"], 240);
  EXPECT_EQ(refused["reason"], "The camera delivers 320x240, not the configured 160x120, so it is not used");
  EXPECT_EQ(refused["remedy"],
            "Choose a 320x240 mode (or another the camera lists) under Camera modes on the Input page, then press Use "
            "this mode.");
  // Once the camera delivers the configured size, the refusal is gone.
  h.cameras.locked([&] {
    h.cameras.width = 160;
    h.cameras.height = 120;
    return 0;
  });
  ASSERT_TRUE(h.pump([&] { return p.camera_ok(); }, 0.01));
  EXPECT_EQ(p.camera_state()["refused"], nullptr);
}

TEST(PipelineCapture, AnUnreadableModeListOpensAtTheConfiguredMode) {
  Harness h;
  h.cameras.modes_throw = true;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.camera_ok(); }));
  const Json state = p.camera_state();
  EXPECT_EQ(state["mode_choice"], "unlisted");
  EXPECT_EQ(state["modes_error"], "the driver listed no video modes");
  EXPECT_TRUE(h.logs.has("the driver's mode list could not be read, opening at the configured mode"));
}

// ---- body thread and stall watch ---------------------------------------------------------------

// A video file standing in for the camera (the bench build's camera file) is the camera in use,
// named as the camera listing names it: no "none opened yet" beside a camera that delivers.
TEST(PipelineCapture, ACameraFileIsTheCameraInUse) {
  velmora::testing::TempDir dir;
  const fs::path clip = dir / "clip.avi";
  {
    cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(160, 120));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(i * 40, 90, 160)));
  }
  Harness h({}, [&](PipelineDeps& d) { d.camera_file = clip.string(); });
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.camera_ok(); }));
  const Json state = p.camera_state();
  EXPECT_EQ(state["name"], "Camera file clip.avi");
  EXPECT_EQ(state["device"], clip.string());
}

TEST(PipelineBody, AStallIsReportedOnceAndItsRecoveryOnce) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  h.models.locked([&] { return h.models.block_detect = true; });
  ASSERT_TRUE(h.pump([&] { return h.logs.has("BODY THREAD STALLED"); }, 0.02));
  EXPECT_TRUE(h.logs.has("on backend mediapipe"));
  EXPECT_GT(*p.get_health().body.age_ms, 3000.0);
  EXPECT_TRUE(p.get_health().main.alive);
  pump_for(h.clock_, 5.0, 0.02);  // a long stall with frames still coming: still one report
  h.models.unblock();
  ASSERT_TRUE(h.pump([&] { return h.logs.has("Body thread running again on backend mediapipe"); }));
  EXPECT_EQ(h.logs.count("BODY THREAD STALLED"), 1);
  EXPECT_EQ(h.logs.count("Body thread running again"), 1);
}

TEST(PipelineBody, AThreadThatDiesIsLoggedOnceAndReportedByHealth) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().body_ready && h.models.locked([&] { return h.models.pose_detects; }) > 0; }));
  // A key only the body thread reads (the frame loop reads body_landmarks_enabled too).
  h.cfg->update([](Json& raw) { raw.erase("body_3d_enabled"); });
  ASSERT_TRUE(h.pump([&] { return !p.get_health().body.alive; }));
  EXPECT_EQ(h.logs.count("THREAD DIED: BodyDetector"), 1);
  EXPECT_TRUE(h.logs.has("body_3d_enabled"));
  // Health names the error that ended it, and only that thread's.
  const Json threads = p.get_health().to_json()["threads"];
  ASSERT_TRUE(threads["body"]["error"].is_string()) << threads.dump();
  EXPECT_NE(threads["body"]["error"].get<std::string>().find("body_3d_enabled"), std::string::npos);
  EXPECT_TRUE(threads["main"]["error"].is_null());
  EXPECT_TRUE(threads["capture"]["error"].is_null());
  const std::int64_t frames = p.get_health().frames_processed;
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed > frames + 3; }));  // frames still flow
  EXPECT_TRUE(p.get_health().main.alive);
  ASSERT_TRUE(h.pump([&] { return h.logs.has("BODY THREAD STALLED"); }, 0.02));
}

TEST(PipelineBody, AFrameLoopThatDiesIsReportedByHealthWithItsError) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed > 3; }));
  EXPECT_TRUE(p.get_health().to_json()["threads"]["main"]["error"].is_null());
  // A key only the frame loop reads, on every frame of the body-only road.
  h.cfg->update([](Json& raw) { raw.erase("body_hand_landmarks_enabled"); });
  ASSERT_TRUE(h.pump([&] { return !p.get_health().main.alive; }));
  EXPECT_EQ(h.logs.count("THREAD DIED: EdgePipeline"), 1);
  const PipelineHealth dead = p.get_health();
  ASSERT_TRUE(dead.main.error);
  EXPECT_NE(dead.main.error->find("body_hand_landmarks_enabled"), std::string::npos) << *dead.main.error;
  EXPECT_EQ(dead.to_json()["threads"]["main"]["error"], *dead.main.error);
  // A stop ends the other threads without an error of their own.
  h.stop();
  EXPECT_FALSE(p.get_health().body.error);
  EXPECT_FALSE(p.get_health().capture.error);
}

TEST(PipelineBody, TimestampsIncreaseWhenTheWallClockStepsBack) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects >= 3; }); }));
  h.clock_.step_wall(-10'000);
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects >= 8; }); }));
  const auto ts = h.models.locked([&] { return h.models.pose_timestamps; });
  for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_GT(ts[i], ts[i - 1]);
  EXPECT_FALSE(h.logs.has("Body detection error"));
  EXPECT_GT(p.get_health().frames_processed, 0);
}

// ---- body model switching ---------------------------------------------------------------------

TEST(PipelineBackend, LiveSwitchToTheWholeBodyModelAndBack) {
  // The GPU model's overrides go to its bone solve only: the seam hand-off is the one built from
  // the section itself, and an install does not rebuild it (this value would refuse to build one).
  Harness h([](Json& t, Json&) { t["rtmw"]["bone_solve_overrides"]["handoff_blend_ms"] = 0; });
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));

  h.set_operator("body_backend", "rtmw");
  ASSERT_TRUE(h.pump([&] { return p.backend() == "rtmw" && h.logs.has("Body backend now rtmw"); }));
  const int loading = h.logs.index_of("Body backend: mediapipe -> rtmw (loading models, the body loop pauses)");
  const int mask = h.logs.index_of("Body mask stream: the model's own mask, uncleaned", loading);
  const int now = h.logs.index_of("Body backend now rtmw", mask);
  EXPECT_GE(loading, 0);
  EXPECT_GT(mask, loading);
  EXPECT_GT(now, mask);
  EXPECT_EQ(p.get_model_stats()["body"]["label"], "RTMW3D");
  EXPECT_GE(h.models.locked([&] { return h.models.pose_closes; }), 1);  // the old model is closed
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.matte_offers >= 3; }); }));

  h.set_operator("body_backend", "mediapipe");
  ASSERT_TRUE(h.pump([&] { return p.backend() == "mediapipe" && h.logs.has("Body backend now mediapipe"); }));
  EXPECT_EQ(h.models.locked([&] { return h.models.whole_body_closes; }), 1);
  EXPECT_EQ(p.get_model_stats()["body"]["label"], "MediaPipe pose landmarker");
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
}

TEST(PipelineBackend, AModelThatFailsToLoadLeavesTheRunningOne) {
  Harness h(
      [](Json&, Json& s) {
        s["body_3d_enabled"] = false;
        s["body_3d_rtmw_enabled"] = true;
      },
      [](PipelineDeps& d) { d.whole_body_factory = unavailable_whole_body_factory(); });
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  h.set_operator("body_backend", "rtmw");
  ASSERT_TRUE(h.pump([&] { return h.logs.count("Body backend rtmw failed to load, staying on mediapipe") >= 1; }));
  EXPECT_TRUE(h.logs.has("RTMW3D init failed"));
  EXPECT_EQ(p.backend(), "mediapipe");
  EXPECT_TRUE(p.get_health().body_ready);
  const int detects = h.models.locked([&] { return h.models.pose_detects; });
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects; }) > detects + 2; }));
  // The 3D switch of the model the setting names decides, not that of the model still running.
  const auto pose_reason = [&] {
    std::lock_guard lock(h.msg_mu);
    for (auto m = h.messages.rbegin(); m != h.messages.rend(); ++m) {
      if (m->value("type", "") == "body_state") return (*m)["payload"]["pose3d"]["fail_reason"];
    }
    return Json("no body_state");
  };
  EXPECT_NE(pose_reason(), "disabled");
  h.set_operator("body_3d_rtmw_enabled", false);
  ASSERT_TRUE(h.pump([&] { return pose_reason() == "disabled"; }));

  h.set_operator("body_backend", "xyz");
  ASSERT_TRUE(h.pump([&] { return h.logs.has("body_backend 'xyz' is not a backend; staying on mediapipe"); }));
  EXPECT_EQ(p.backend(), "mediapipe");
  // Said on every body cycle (33 ms here): nothing is loaded, so nothing waits for a retry.
  const int said = h.logs.count("body_backend 'xyz' is not a backend");
  const double from = h.clock_.mono_s();
  ASSERT_TRUE(pump_following(h.clock_, "BodyDetector",
                             [&] { return h.logs.count("body_backend 'xyz' is not a backend") >= said + 5; }));
  EXPECT_LT(h.clock_.mono_s() - from, 0.5);
}

TEST(PipelineBackend, ReloadRebuildsTheRunningModelOnce) {
  Harness h;
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().body_ready; }));
  p.reload_backend();
  ASSERT_TRUE(h.pump([&] { return h.logs.has("Body backend now mediapipe"); }));
  EXPECT_TRUE(h.logs.has("Body backend: mediapipe -> mediapipe"));
  EXPECT_EQ(h.models.locked([&] { return h.models.pose_builds; }), 2);
}

TEST(PipelineBackend, AFailedStartKeepsFramesFlowingAndRecovers) {
  Harness h;
  h.models.fail_pose_builds = -1;  // the pose model cannot load at all for now
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed >= 10; }));
  PipelineHealth health = p.get_health();
  EXPECT_TRUE(health.main.alive);
  EXPECT_TRUE(health.body.alive);
  EXPECT_FALSE(health.body_ready);
  ASSERT_TRUE(health.body_error.has_value());
  EXPECT_NE(health.body_error->find("the 'mediapipe' body backend failed to initialize"), std::string::npos);
  // The health names the cause the detector logged, not only that it failed.
  EXPECT_NE(health.body_error->find("(model bundle not found: pose)"), std::string::npos) << *health.body_error;
  EXPECT_EQ(p.get_health().to_json()["body_model"]["ready"], false);
  // Retries wait 1 s (here), then 2 s, 4 s ..., not one body cycle; each one is logged.
  const auto failures = [&] { return h.models.locked([&] { return h.models.pose_build_failures; }); };
  const int before = failures();
  ASSERT_TRUE(h.pump([&] { return failures() >= before + 2; }));
  pump_for(h.clock_, 2.5);
  EXPECT_LE(failures(), before + 3);
  ASSERT_TRUE(h.pump([&] { return h.logs.count(spdlog::level::err, "Body backend mediapipe failed to load again") >= 2; }));
  EXPECT_GE(h.logs.count(spdlog::level::info, "Body backend mediapipe is not loaded; trying again"), 2);
  EXPECT_EQ(p.get_health().to_json()["body_model"]["error"],
            "the 'mediapipe' body backend failed to load: the detector reported initialize() failed: model bundle "
            "not found: pose");

  // The operator picks another model: it is tried at once and runs.
  h.set_operator("body_backend", "rtmw");
  ASSERT_TRUE(h.pump([&] { return p.backend() == "rtmw" && p.get_health().body_ready; }));
  EXPECT_FALSE(p.get_health().body_error.has_value());

  // And back to the standard model once its file is there.
  h.models.locked([&] { return h.models.fail_pose_builds = 0; });
  h.set_operator("body_backend", "mediapipe");
  ASSERT_TRUE(h.pump([&] { return p.backend() == "mediapipe" && p.body_result()->person_present; }));
}

// ---- snapshots --------------------------------------------------------------------------------

TEST(PipelineSnapshots, GettersAnswerFromAnotherThreadWhileEverythingRuns) {
  Harness h;
  EdgePipeline& p = h.started();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const PipelineHealth hh = p.get_health();
      const Json stats = p.get_model_stats();
      const Json out = p.get_output_stats();
      const double fps = p.delivered_fps();
      const Json state = p.camera_state();
      const LiveCapture live = p.get_live_capture();
      EXPECT_GE(fps, 0.0);
      EXPECT_LE(fps, 240.0);
      EXPECT_TRUE(stats.contains("silhouette"));
      EXPECT_TRUE(out.contains("osc_packets"));
      (void)hh;
      (void)state;
      (void)live;
      (void)p.body_result();
      reads.fetch_add(1);
    }
  });
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed >= 60 && reads.load() > 20; }));
  done.store(true);
  reader.join();
  // Measured, never configured: a camera of 30 frames a second cannot deliver more. (How many
  // it delivered in virtual time depends on how promptly the capture thread ran.)
  EXPECT_GT(p.delivered_fps(), 0.0);
  EXPECT_LE(p.delivered_fps(), 31.0);
  const Json stats = p.get_model_stats();
  EXPECT_EQ(stats["camera"]["ok"], true);
  EXPECT_EQ(stats["camera"]["fourcc"], "MJPG");
  EXPECT_DOUBLE_EQ(stats["body"]["target_fps"].get<double>(), 30.3);
  EXPECT_GT(stats["body"]["out_fps"].get<double>(), 0.0);
  EXPECT_EQ(stats["hands"]["where"], "its own crops, two in parallel on the hand pool");
  EXPECT_GT(p.get_health().measured_fps, 0.0);
  EXPECT_LE(p.get_health().measured_fps, 31.0);
}

TEST(PipelineSnapshots, RatesAreCountsOfWhatHappened) {
  TimeRing arrivals(240);
  arrivals.append(98.5);  // 1.5 s old
  for (int i = 0; i < 60; ++i) arrivals.append(99.0 + i / 60.0);
  EXPECT_EQ(arrivals.count_within(100.0, 1.0), 60u);  // a stamp exactly 1.0 s old counts
  TimeRing loop(30);
  loop.append(5.0);
  EXPECT_DOUBLE_EQ(loop.rate(), 0.0);
  loop.append(5.0);
  EXPECT_DOUBLE_EQ(loop.rate(), 0.0);  // no time between them: 0, not a division by zero
  TimeRing spread(30);
  for (int i = 0; i < 30; ++i) spread.append(10.0 + 0.5 * i / 29.0);
  EXPECT_DOUBLE_EQ(spread.rate(), 58.0);
  for (int i = 0; i < 100; ++i) spread.append(20.0 + i);
  EXPECT_EQ(spread.copy().size(), 30u);
}

TEST(PipelineSnapshots, SilhouetteWiringIsReported) {
  Harness h;
  EdgePipeline& p = h.make();
  p.set_mask_callbacks([](std::vector<std::uint8_t>, std::int64_t) {}, [] { return false; });
  const Json sil = p.get_model_stats()["silhouette"];
  EXPECT_EQ(sil["streaming"], true);
  EXPECT_EQ(sil["encode_dropped"], 0);
  EXPECT_DOUBLE_EQ(sil["stream_scale"].get<double>(), 0.5);
  EXPECT_TRUE(sil["stage"].is_null());
  // A second wiring replaces the worker.
  p.set_mask_callbacks([](std::vector<std::uint8_t>, std::int64_t) {}, [] { return false; });
  EXPECT_EQ(p.get_model_stats()["silhouette"]["streaming"], true);
}

TEST(PipelineStreams, TheContentCameraStreamGetsFramesOnlyWhileWatched) {
  Harness h;
  EdgePipeline& p = h.make();
  std::atomic<bool> watched{false};
  // The encoder thread is never joined and may still deliver after the test has ended: what its
  // sinks write lives as long as the sinks do.
  struct Counts {
    std::atomic<int> first{0}, second{0}, small{0};
  };
  const auto counts = std::make_shared<Counts>();
  p.set_camera_callbacks([counts](std::vector<std::uint8_t>, std::int64_t) { counts->first.fetch_add(1); },
                         [&] { return watched.load(); }, 320, 80);
  p.set_camera_callbacks(
      [counts](std::vector<std::uint8_t> jpeg, std::int64_t) {
        if (jpeg.size() <= 100u) counts->small.fetch_add(1);
        counts->second.fetch_add(1);
      },
      [&] { return watched.load(); }, 320, 80);
  p.start();
  ASSERT_TRUE(h.pump([&] { return p.get_health().frames_processed >= 5; }));
  EXPECT_EQ(counts->second.load(), 0);
  watched.store(true);
  ASSERT_TRUE(h.pump([&] { return counts->second.load() >= 3; }));
  EXPECT_EQ(counts->first.load(), 0);  // the replaced worker was stopped before it got anything
  EXPECT_EQ(counts->small.load(), 0) << "every picture is a real JPEG";
}

TEST(PipelineStreams, ASilhouetteViewerTurnsTheBodyMasksOn) {
  Harness h;
  EdgePipeline& p = h.make();
  std::atomic<bool> watched{false};
  p.set_mask_callbacks([](std::vector<std::uint8_t>, std::int64_t) {}, [&] { return watched.load(); });
  p.start();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  EXPECT_EQ(h.models.locked([&] { return h.models.pose_builds_with_masks; }), 0);
  // The mask stage is metered on every body cycle once the stream is wired, watched or not.
  EXPECT_TRUE(p.get_model_stats()["silhouette"]["stage"]["running"].get<bool>());
  watched.store(true);
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_builds_with_masks; }) == 1; }));
  watched.store(false);
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_builds; }) == 3; }));
  EXPECT_TRUE(h.logs.has("Body segmentation mask ON"));
}

// Before any camera is open every hand move is refused as such, and a re-centre ends at once
// saying so (it waits for no frame that would end it); a back-end without PTZ is named.
TEST(PipelineSnapshots, ManualPtzRefusals) {
  Harness h([](Json& t, Json&) { t["ptz"]["center_on_start"] = true; });
  EdgePipeline& p = h.make();
  EXPECT_EQ(p.ptz_manual_aim(10, 5).value_or(""), "no camera is open");
  EXPECT_EQ(p.request_home().value_or(""), "no camera is open");
  EXPECT_TRUE(h.logs.has("PTZ home skipped: no camera is open"));
  EXPECT_EQ(p.ptz_manual_zoom(150).value_or(""), "no camera is open");
  p.ptz_resume_follow();

  Harness msmf([](Json&, Json& s) { s["camera"]["backend"] = "msmf"; });
  EXPECT_EQ(msmf.make().ptz_manual_velocity(1, 0).value_or(""),
            "this camera cannot be aimed from here (the msmf camera backend has no PTZ control)");
  EXPECT_EQ(msmf.make().request_home().value_or(""),
            "this camera cannot be aimed from here (the msmf camera backend has no PTZ control)");
}

// A camera refused for its size is not in use: moves and a re-centre say why, not that the
// camera is re-centring; once it delivers the configured size the moves give the camera's own
// answer and a re-centre of it is done at once.
TEST(PipelineCapture, PtzOnARefusedCameraNamesTheRefusal) {
  Harness h([](Json& t, Json&) { t["ptz"]["center_on_start"] = true; });
  h.cameras.width = 320;
  h.cameras.height = 240;
  EdgePipeline& p = h.started();
  // The refusal is in view once its opening attempt has ended; its log line comes before that.
  ASSERT_TRUE(h.pump([&] { return p.camera_state()["refused"].is_object(); }, 0.01));
  const std::string refused =
      "the camera cannot be aimed: the camera delivers 320x240, not the configured 160x120, so it is not used";
  EXPECT_EQ(p.ptz_manual_aim(10, 5).value_or(""), refused);
  EXPECT_EQ(p.request_home().value_or(""), refused);
  EXPECT_EQ(p.ptz_manual_velocity(1, 0).value_or(""), refused);
  h.cameras.locked([&] {
    h.cameras.width = 160;
    h.cameras.height = 120;
    return 0;
  });
  ASSERT_TRUE(h.pump([&] { return p.camera_ok(); }, 0.01));
  // The harness's camera has no pan/tilt/zoom properties: that is the cause a move names; a
  // re-centre of it has nothing to do and is done at once.
  const std::string no_control = "this camera cannot be aimed from here (the camera source has no pan, tilt or zoom)";
  EXPECT_EQ(p.ptz_manual_aim(10, 5).value_or(""), no_control);
  EXPECT_EQ(p.request_home(), std::nullopt);
  EXPECT_TRUE(h.logs.has("PTZ home skipped: this camera has no PTZ control"));
}

}  // namespace
}  // namespace velmora::pipeline::testing
