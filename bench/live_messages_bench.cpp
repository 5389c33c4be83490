// Cost of the live messages: building and serialising pointer_fast (with and without its
// diagnostics block), body_state with a full person, both hands and 40 bones (with and without
// the face's dials), camera_setup_state with a 478-point face, and the frame loop's worst frame
// on which every frame-loop message is due. Goal: a frame's messages under 0.2 ms.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json.h"
#include "live/broadcaster.h"

namespace {

using namespace velmora;
using namespace velmora::live;

const Json& section() {
  static const Json s = parse_json(R"({"fast_interval_ms": 33, "slow_interval_ms": 100})");
  return s;
}

struct Frame {
  body::BodyResult body;
  tracking::HandResult hand;
  tracking::HandResult other_hand;
  interaction::CursorResult cursor;
  interaction::ClickResult click;
  palm::GestureResult gesture;
  palm::PoseResult pose;
  interaction::RoiResult roi{900, 200, 256, 256, "tracking", "right", 0.8, 0.2};
  body3d::Pose3DResult pose3d;
  BoneMap bones;
  tracking::FaceResult face;
  Json rotate_tel;
  Json wave_tel;
  BodyTiming timing{12.3456, 33.3333};
  PtzReading ptz{1.234, -2.345, 137.5, "following 12 deg/s (err +1.2, -0.4)"};
  HandsBySide hands;

  Frame() {
    body.person_present = true;
    body.controls_cursor = true;
    for (int i = 0; i < 33; ++i) {
      body.keypoints_px.push_back({412.3456 + i * 7.77, 233.123 + i * 5.55, 0.98764 - i * 0.01});
      body.keypoints_raw_px.push_back({867.6544 - i * 7.77, 233.123 + i * 5.55, 0.98764 - i * 0.01});
      body.keypoints_z.push_back(-0.123456 + i * 0.0071);
      body.keypoints_occluded.push_back(i % 11 == 10);
      pose3d.keypoints_cam_m.push_back({0.1234 + i * 0.01, -0.9876 + i * 0.02, 2.5 + i * 0.003});
    }
    body.left_wrist_px = Vec2{300.5, 400.25};
    body.right_wrist_px = Vec2{900.5, 420.75};
    body.left_shoulder_px = Vec2{500.0, 300.0};
    body.right_shoulder_px = Vec2{700.0, 310.0};
    body.candidates.resize(2);
    body.camera_angles_valid = true;
    body.camera_horizon_angle_rad = 0.05;

    hand.hand_present = true;
    hand.confidence = 0.97;
    hand.handedness = "Right";
    hand.palm_width_px = 88.4;
    tracking::HandLandmarks lm{};
    for (int i = 0; i < tracking::NUM_HAND_LANDMARKS; ++i) lm[i] = {0.5123456 + i * 0.003, 0.25 + i * 0.004, -0.0312345};
    hand.landmarks = lm;
    hand.palm_center_norm = Vec2{0.53, 0.29};
    other_hand = hand;
    hands = {{"Left", &other_hand}, {"Right", &hand}};

    cursor.visible = cursor.engaged = true;
    cursor.hand_state = "pointing";
    click.state = "ready";
    click.pitch_deg = 12.345;
    pose.index_extended_score = 0.9;

    pose3d.valid = true;
    pose3d.num_points = 25;
    pose3d.translation_m = {0.1234, -0.9876, 2.5};
    pose3d.distance_m = 2.6908;
    pose3d.rotation_deg = {10.26, -3.04, 179.96};
    pose3d.reproj_error_px = 1.2345;

    const char* bone_names[] = {"Hips", "Spine", "Head", "LeftUpperArm", "LeftLowerArm", "RightUpperArm",
                                "RightLowerArm", "LeftUpperLeg", "LeftLowerLeg", "RightUpperLeg", "RightLowerLeg",
                                "LeftHand", "RightHand", "LeftFoot", "RightFoot"};
    for (const char* name : bone_names) bones.set(name, {0.01, 0.02, 0.03, 0.9993});
    for (const char* side : {"Left", "Right"}) {
      for (const char* finger : {"Thumb", "Index", "Middle", "Ring", "Little"}) {
        for (const char* phalanx : {"Proximal", "Intermediate", "Distal"}) {
          bones.set(std::string(side) + finger + phalanx, {0.1, 0.0, 0.0, 0.995});
        }
      }
    }

    for (int i = 0; i < 52; ++i) face.blendshapes.emplace_back("blendshape_" + std::to_string(i), 0.01 * i);
    std::vector<Vec2> face_points;
    for (int i = 0; i < 478; ++i) face_points.push_back({600.1 + i * 0.1, 200.2 + i * 0.1});
    face.landmarks_px = std::move(face_points);

    rotate_tel = parse_json(R"({"stage": "live", "hand": "Right", "angle_deg": 12.5, "baseline_deg": 3.25,
        "baseline_ready": true, "dev_deg": 9.25, "engaged": null, "fired": false})");
    wave_tel = parse_json(R"({"stage": "live", "hand": "Right", "shrink_frac": 0.05, "press_enter": 0.2,
        "press_release": 0.1, "lean_frac": 0.01, "toward_thumb": false, "lean_deadband": 0.15,
        "baseline_ready": true, "baseline_dist": 0.21, "descent_px_s": 3.5, "descent_limit": 120.0,
        "armed": true, "cooled": true, "fired": false})");
  }

  FastFrameExtras extras() const {
    return {.pose = &pose, .roi = &roi, .hand_presented = true, .capture_ts_ms = 0, .rotate_tel = &rotate_tel,
            .wave_tel = &wave_tel, .pose3d = &pose3d, .body_timing = &timing, .ptz = &ptz};
  }
};

void run_fast(benchmark::State& state, bool diagnostics) {
  const Frame f;
  Broadcaster b(section(), [diagnostics] { return diagnostics; });
  std::int64_t ts = 1700000000000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ts += 33;
    auto msg = b.build_fast(f.body, f.hand, f.cursor, f.click, ts, f.extras());
    std::string text = to_wire(*msg);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PointerFast(benchmark::State& state) { run_fast(state, false); }
void BM_PointerFastWithDiagnostics(benchmark::State& state) { run_fast(state, true); }

void run_body_state(benchmark::State& state, bool with_face_dials) {
  Frame f;
  if (!with_face_dials) f.face.blendshapes.clear();  // the shipped face bundle reports none
  const Broadcaster b(section());
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json msg = b.build_body_state(f.body, f.pose3d, 1280, 720, 1700000000000, &f.bones, &f.hands, &f.face);
    std::string text = to_wire(msg);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BodyState(benchmark::State& state) { run_body_state(state, false); }
void BM_BodyStateWithFaceDials(benchmark::State& state) { run_body_state(state, true); }

void BM_CameraSetupState(benchmark::State& state) {
  const Frame f;
  const Broadcaster b(section());
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json msg = b.build_camera_setup_state(f.body, &f.hand, &f.roi, "right", 1280, 720, 1700000000000, &f.hands, &f.face);
    std::string text = to_wire(msg);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The frame loop's worst ordinary frame: fast (no diagnostics), slow, click, gesture and welcome
// all due, each built and serialised. (camera_setup_state comes on top only while the Camera
// Setup view is open; body_state is built on the body thread.)
void BM_FrameLoopMessages(benchmark::State& state) {
  Frame f;
  f.click.click_active = true;
  f.click.click_position = Vec2{0.4, 0.6};
  f.gesture = {true, "swipe_left", "next_page", 0.9};
  std::int64_t ts = 1700000000000;
  for (auto _ : state) {
    state.PauseTiming();
    Broadcaster b(section());  // fresh, so both gates and the welcome edge fire
    state.ResumeTiming();
    ts += 100;
    std::size_t total = 0;
    total += to_wire(*b.build_fast(f.body, f.hand, f.cursor, f.click, ts, f.extras())).size();
    total += to_wire(*b.build_slow(f.cursor, f.click, f.gesture, ts)).size();
    total += to_wire(*b.build_click_event(f.click, ts)).size();
    total += to_wire(*b.build_gesture_command(f.gesture, ts)).size();
    total += to_wire(*b.build_welcome_event(f.body, ts)).size();
    benchmark::DoNotOptimize(total);
  }
}

}  // namespace

BENCHMARK(BM_PointerFast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointerFastWithDiagnostics)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyStateWithFaceDials)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CameraSetupState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameLoopMessages)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
