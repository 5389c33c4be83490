// The per-frame path inside the running pipeline, on scripted cameras and models with a manual
// clock: the body-only road's per-side hands and face, the interaction road's cursor and its
// switches, the Camera Setup picture with its message and the setup metrics, the camera watch
// switching to a plugged-in camera, and PTZ homing and manual moves on a simulated gimbal.
#include <gtest/gtest.h>

#include "palm/hand_builder.h"
#include "pipeline/pipeline_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

constexpr int MP_RIGHT_WRIST = 16;

vision::HandLandmarkerResult hand_of(const std::vector<Vec3>& pts) {
  vision::HandLandmarkerResult r;
  std::vector<vision::NormalizedLandmark> lm;
  for (const Vec3& p : pts) {
    vision::NormalizedLandmark n;
    n.x = static_cast<float>(p[0]);
    n.y = static_cast<float>(p[1]);
    n.z = static_cast<float>(p[2]);
    lm.push_back(n);
  }
  r.hand_landmarks.push_back(lm);
  r.handedness.push_back({vision::Category{0, 0.95f, "Right", "Right"}});
  return r;
}

vision::FaceLandmarkerResult face_of() {
  vision::FaceLandmarkerResult r;
  std::vector<vision::NormalizedLandmark> lm;
  for (int i = 0; i < 468; ++i) {
    vision::NormalizedLandmark n;
    n.x = 0.3f + 0.4f * static_cast<float>(i % 20) / 20.0f;
    n.y = 0.3f + 0.4f * static_cast<float>(i / 20) / 24.0f;
    lm.push_back(n);
  }
  r.face_landmarks.push_back(lm);
  return r;
}

// A 640x480 camera and a person holding the right hand up at shoulder height.
struct FrameHarness : Harness {
  explicit FrameHarness(const std::function<void(Json&, Json&)>& edit = {})
      : Harness([edit](Json& t, Json& s) {
          s["camera"]["width"] = 640;
          s["camera"]["height"] = 480;
          if (edit) edit(t, s);
        }) {
    cameras.width = 640;
    cameras.height = 480;
    models.person.set(MP_RIGHT_WRIST, 0.40, 0.30);
    pipeline_cb.on_click = [this](double x, double y) { record("click", x, y); };
    pipeline_cb.on_gesture = [this](const std::string&) { record("gesture", 0, 0); };
    pipeline_cb.on_cursor_move = [this](double x, double y) { record("move", x, y); };
  }
  void record(const std::string& what, double x, double y) {
    std::lock_guard lock(cb_mu);
    calls.push_back({what, x, y});
  }
  EdgePipeline& start_with_callbacks() {
    PipelineCallbacks cb = pipeline_cb;
    cb.on_broadcast = [this](const Json& m) {
      std::lock_guard lock(msg_mu);
      messages.push_back(m);
    };
    pipeline = std::make_unique<EdgePipeline>(*cfg, cb, deps);
    return *pipeline;
  }
  std::vector<Json> of_type(const std::string& type) {
    std::lock_guard lock(msg_mu);
    std::vector<Json> out;
    for (const auto& m : messages) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  int calls_of(const std::string& what) {
    std::lock_guard lock(cb_mu);
    int n = 0;
    for (const auto& c : calls) n += c.what == what ? 1 : 0;
    return n;
  }
  struct Call {
    std::string what;
    double x, y;
  };
  PipelineCallbacks pipeline_cb;
  std::mutex cb_mu;
  std::vector<Call> calls;
};

TEST(FramePipeline, TheBodyOnlyRoadPublishesBothHandsAndTheFaceAndDispatchesNothing) {
  FrameHarness h;  // the shipped settings: body landmarks, body hands and face on
  h.models.locked([&] {
    h.models.hand_result = hand_of(palm::testing::HandBuilder().at(0.5, 0.75).aspect(1.0).open().build());
    h.models.face_result = face_of();
    return 0;
  });
  EdgePipeline& p = h.start_with_callbacks();
  std::atomic<int> jpegs{0};
  p.set_setup_callbacks([&](std::vector<std::uint8_t> jpeg, std::int64_t) { jpegs += jpeg.empty() ? 0 : 1; },
                        [] { return true; });
  EXPECT_EQ(p.get_setup_metrics(), (Json{{"ready", false}}));  // no profile bound
  p.start();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  EXPECT_EQ(p.get_setup_metrics(), (Json{{"ready", false}}));
  EXPECT_EQ(h.of_type("camera_setup_state").size(), 0u);  // not armed: no picture, no message
  p.set_setup_profile(camera::CameraProfile{"Test Cam", "046d", "0825", 640, 480, 30, std::nullopt});

  auto both_hands_and_face = [&] {
    for (const Json& m : h.of_type("camera_setup_state")) {
      const Json& pl = m.at("payload");
      if (pl.at("hands_px").contains("Left") && pl.at("hands_px").contains("Right") &&
          !pl.at("face_landmarks_px").is_null()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(h.pump(both_hands_and_face));
  EXPECT_GT(jpegs.load(), 0);
  // The right hand and its crop are the road's hand: that is what the message shows.
  const Json last = h.of_type("camera_setup_state").back();
  EXPECT_EQ(last.at("payload").at("active_hand"), "right");
  EXPECT_FALSE(last.at("payload").at("hand_landmarks_px").empty());
  // One picture and one message share the timestamp; pictures at most every stream_throttle_ms.
  const auto states = h.of_type("camera_setup_state");
  for (std::size_t i = 1; i < states.size(); ++i) {
    EXPECT_GE(states[i].at("ts").get<std::int64_t>() - states[i - 1].at("ts").get<std::int64_t>(), 66);
  }
  // No interaction engine ran: no callbacks, and the fast message keeps flowing idle.
  EXPECT_EQ(h.calls_of("move") + h.calls_of("click") + h.calls_of("gesture"), 0);
  const auto fast = h.of_type("pointer_fast");
  ASSERT_FALSE(fast.empty());
  EXPECT_FALSE(fast.back().at("payload").at("pointer").at("visible").get<bool>());
  // The setup metrics: the 27 keys, measured geometry.
  const Json metrics = p.get_setup_metrics();
  EXPECT_EQ(metrics.size(), 27u) << metrics.dump();
  EXPECT_EQ(metrics["ready"], true);
  EXPECT_EQ(metrics["capture_width"], 640);
  EXPECT_EQ(metrics["capture_fourcc"], "MJPG");
  EXPECT_EQ(metrics["centering_valid"], true);
  EXPECT_TRUE(p.get_model_stats()["hands"]["stage"]["running"].get<bool>());
  // A person present from the first frame on: one welcome, sent from the idle road.
  ASSERT_TRUE(h.pump([&] { return !h.of_type("welcome_event").empty(); }));
  pump_for(h.clock_, 0.3);
  EXPECT_EQ(h.of_type("welcome_event").size(), 1u);

  // The hands leave: the trackers hand out their cached result for a while, but a result older
  // than hand_follow.fresh_max_ms (100) is neither published nor the road's hand. The change
  // time is the clock's, not the last message's: the main loop may run behind the camera, so a
  // frame captured before the change (its hands found) can still be published after it. A
  // message stamped 250 ms after the change comes from a frame captured well after it.
  const auto [detects_before, cleared_ts] = h.models.locked([&] {
    h.models.hand_result = vision::HandLandmarkerResult{};
    return std::pair{h.models.hand_detects, h.clock_.wall_ms()};
  });
  ASSERT_TRUE(h.pump([&, detects_before = detects_before, cleared_ts = cleared_ts] {
    const auto s = h.of_type("camera_setup_state");
    return s.back().at("ts").get<std::int64_t>() > cleared_ts + 250 &&
           h.models.locked([&] { return h.models.hand_detects; }) > detects_before + 2;
  }));
  const Json gone = h.of_type("camera_setup_state").back().at("payload");
  EXPECT_TRUE(gone.at("hands_px").empty()) << gone.at("hands_px").dump();
  EXPECT_TRUE(gone.at("hand_landmarks_px").empty());
  EXPECT_EQ(gone.at("active_hand"), "none");

  // The face switched off: no face on the next frames, and no more face inference.
  h.set_operator("body_face_landmarks_enabled", false);
  const std::size_t seen = h.of_type("camera_setup_state").size();
  ASSERT_TRUE(h.pump([&] {
    const auto s = h.of_type("camera_setup_state");
    return s.size() > seen + 1 && s.back().at("payload").at("face_landmarks_px").is_null();
  }));
  const int face_calls = h.models.locked([&] { return h.models.face_detects; });
  pump_for(h.clock_, 0.5);
  EXPECT_EQ(h.models.locked([&] { return h.models.face_detects; }), face_calls);
}

TEST(FramePipeline, APointingHandMovesTheCursorAndTheCursorSwitchStopsIt) {
  FrameHarness h([](Json&, Json& s) { s["body_landmarks_enabled"] = false; });
  auto pointing_at = [](double x) {
    return hand_of(palm::testing::HandBuilder().at(x, 0.8).aspect(1.0).pointing().build());
  };
  h.models.locked([&] { return h.models.hand_result = pointing_at(0.5), 0; });
  EdgePipeline& p = h.start_with_callbacks();
  p.start();
  ASSERT_TRUE(h.pump([&] { return h.calls_of("move") >= 5; }));
  // The hand moves: the cursor follows it.
  h.models.locked([&] { return h.models.hand_result = pointing_at(0.35), 0; });
  ASSERT_TRUE(h.pump([&] {
    std::lock_guard lock(h.cb_mu);
    return std::abs(h.calls.back().x - h.calls.front().x) > 0.05;
  }));
  for (const auto& c : h.calls) {
    EXPECT_EQ(c.what, "move");
    EXPECT_GE(c.x, 0.0);
    EXPECT_LE(c.x, 1.0);
  }
  const auto fast = h.of_type("pointer_fast");
  EXPECT_TRUE(fast.back().at("payload").at("pointer").at("visible").get<bool>());
  EXPECT_EQ(fast.back().at("payload").at("pointer").at("cursor_shape"), "circle");

  // Cursor switch off: the cursor is reset every frame and nothing is dispatched.
  h.set_operator("gesture_cursor_enabled", false);
  pump_for(h.clock_, 0.2);
  const int moves = h.calls_of("move");
  const std::size_t n_fast = h.of_type("pointer_fast").size();
  pump_for(h.clock_, 0.5);
  EXPECT_EQ(h.calls_of("move"), moves);
  const auto later = h.of_type("pointer_fast");
  ASSERT_GT(later.size(), n_fast);
  EXPECT_FALSE(later.back().at("payload").at("pointer").at("visible").get<bool>());
}

TEST(FramePipeline, TheWatchSwitchesFromAFallbackToAPluggedInCamera) {
  FrameHarness h;
  h.cameras.cameras = {camera::Camera{"1bcf", "2284", "Other Cam", 2, std::string("2-1")}};
  EdgePipeline& p = h.start_with_callbacks();
  std::mutex mu;
  std::vector<std::pair<std::string, int>> chosen;
  p.set_camera_chosen_callback([&](const std::string& key, int index) {
    std::lock_guard lock(mu);
    chosen.emplace_back(key, index);
  });
  p.start();
  ASSERT_TRUE(h.pump([&] { return p.camera_state()["choice"] == "fallback" && p.camera_ok(); }));
  h.cameras.locked([&] {
    h.cameras.cameras.push_back(camera::Camera{"046d", "0825", "Test Cam", 0, std::string("1-1")});
    return 0;
  });
  ASSERT_TRUE(h.pump([&] { return p.camera_state()["choice"] == "preferred"; }, 0.02));
  const Json state = p.camera_state();
  EXPECT_EQ(state["device"], "046d:0825");
  EXPECT_EQ(state["remembered"], "046d:0825");
  EXPECT_TRUE(h.logs.has("Camera plugged in: Test Cam (046d:0825); switching to it"));
  EXPECT_TRUE(h.logs.has("Camera reopen flag set"));
  std::lock_guard lock(mu);
  EXPECT_EQ(chosen, (std::vector<std::pair<std::string, int>>{{"046d:0825", 0}}));
}

TEST(FramePipeline, PtzHomesOnTheCaptureThreadAndManualMovesReachTheGimbal) {
  FrameHarness h([](Json& t, Json&) { t["ptz"]["center_on_start"] = true; });
  auto gimbal = std::make_shared<LockedGimbal>();
  gimbal->set(ptz::PtzProperty::pan, 30.0 * 3600.0);  // v4l2: arc-seconds; away from home
  h.cameras.gimbal = gimbal;
  EdgePipeline& p = h.start_with_callbacks();
  p.start();
  ASSERT_TRUE(h.pump([&] { return h.logs.has("PTZ home confirmed"); }, 0.02));
  EXPECT_TRUE(h.logs.has("PTZ homing: pan 0 tilt 0 zoom 100"));
  EXPECT_DOUBLE_EQ(gimbal->value(ptz::PtzProperty::pan), 0.0);

  EXPECT_EQ(p.ptz_manual_aim(500.0, 5.0), std::nullopt);  // beyond the pan limit: clamped
  ASSERT_TRUE(h.pump([&] { return gimbal->value(ptz::PtzProperty::pan) == 170.0 * 3600.0; }, 0.02));
  EXPECT_DOUBLE_EQ(gimbal->value(ptz::PtzProperty::tilt), 5.0 * 3600.0);
  ASSERT_TRUE(h.pump([&] { return p.get_setup_metrics().is_object(); }));

  // A re-centre request: moves are refused while it runs, and it brings the camera home again.
  p.request_home();
  EXPECT_EQ(p.ptz_manual_aim(10.0, 0.0), std::string("the camera is re-centering; try again in a moment"));
  ASSERT_TRUE(h.pump([&] { return h.logs.count("PTZ home confirmed") == 2; }, 0.02));
  EXPECT_DOUBLE_EQ(gimbal->value(ptz::PtzProperty::pan), 0.0);
  // The status message reports the gimbal as connected once a reading exists.
  EXPECT_TRUE(h.pump([&] {
    for (const Json& m : h.of_type("status")) {
      if (m.dump().find("\"ptz_connected\":true") != std::string::npos) return true;
    }
    return false;
  }, 0.02));
}

// A re-centre pressed before any camera is open is refused and leaves the start-up homing due:
// the PTZ camera that opens afterwards is still brought home.
TEST(FramePipeline, ARecentreBeforeTheCameraOpensLeavesTheStartUpHomingToIt) {
  FrameHarness h([](Json& t, Json&) { t["ptz"]["center_on_start"] = true; });
  auto gimbal = std::make_shared<LockedGimbal>();
  gimbal->set(ptz::PtzProperty::pan, 30.0 * 3600.0);
  h.cameras.gimbal = gimbal;
  EdgePipeline& p = h.start_with_callbacks();
  EXPECT_EQ(p.request_home().value_or(""), "no camera is open");
  EXPECT_TRUE(h.logs.has("PTZ home skipped: no camera is open"));
  p.start();
  ASSERT_TRUE(h.pump([&] { return h.logs.has("PTZ home confirmed"); }, 0.02));
  EXPECT_DOUBLE_EQ(gimbal->value(ptz::PtzProperty::pan), 0.0);
}

// A camera without PTZ control (here a source without pan/tilt/zoom; the bench file camera and a
// V4L2 device without the controls are refused alike, each naming its cause): every hand move is
// refused as such, also right after a re-centre request, which ends at once as there is nothing
// to move.
TEST(FramePipeline, ACameraWithoutPtzControlIsRefusedAsSuchAndARecentreEnds) {
  FrameHarness h([](Json& t, Json&) { t["ptz"]["center_on_start"] = true; });
  EdgePipeline& p = h.start_with_callbacks();
  p.start();
  ASSERT_TRUE(h.pump([&] { return h.logs.has("PTZ home skipped: this camera has no PTZ control"); }, 0.02));
  const std::string no_control = "this camera cannot be aimed from here (the camera source has no pan, tilt or zoom)";
  EXPECT_EQ(p.ptz_manual_aim(10.0, 0.0).value_or(""), no_control);
  p.request_home();
  EXPECT_EQ(p.ptz_manual_velocity(1.0, 0.0).value_or(""), no_control);
  ASSERT_TRUE(h.pump([&] { return h.logs.count("PTZ home skipped: this camera has no PTZ control") == 2; }, 0.02));
  EXPECT_EQ(p.ptz_manual_zoom(120.0).value_or(""), no_control);
  EXPECT_EQ(p.ptz_manual_center(0.5, 0.5).value_or(""), no_control);
}

// A motorised camera whose position never arrives (every read fails): the re-centre is commanded
// its fifteen times, ends saying the gimbal read nothing, and moves are then refused for want of
// a position, not for a re-centre that never ends.
TEST(FramePipeline, ARecentreThatGetsNoReadingEndsAndSaysSo) {
  struct SilentGimbal : LockedGimbal {
    double get(ptz::PtzProperty) override { throw OsError("VIDIOC_G_CTRL: Input/output error"); }
  };
  FrameHarness h([](Json& t, Json&) { t["ptz"]["center_on_start"] = false; });
  auto gimbal = std::make_shared<SilentGimbal>();
  h.cameras.gimbal = gimbal;
  EdgePipeline& p = h.start_with_callbacks();
  p.start();
  ASSERT_TRUE(h.pump([&] { return h.logs.has("PTZ read failed: VIDIOC_G_CTRL: Input/output error"); }, 0.02));
  EXPECT_EQ(p.ptz_manual_aim(10.0, 0.0).value_or(""), "no position reading from the camera yet");
  p.request_home();
  EXPECT_EQ(p.ptz_manual_aim(10.0, 0.0).value_or(""), "the camera is re-centering; try again in a moment");
  ASSERT_TRUE(h.pump([&] { return h.logs.has("PTZ home NOT reached after 15 commands - gimbal reads none"); }, 0.02));
  EXPECT_EQ(p.ptz_manual_aim(10.0, 0.0).value_or(""), "no position reading from the camera yet");
  EXPECT_GT(gimbal->writes(), 0);  // the home commands went out
}

}  // namespace
}  // namespace velmora::pipeline::testing
