// The whole-body detector with a scripted runner, scripted hand landmarkers and a held matting
// model: its start (and its refusal without a GPU), the body cycle through the inherited
// selection, the hands on the worker pool, the mask switch and the close.
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "body/body_detector.h"
#include "body/landmarks.h"
#include "core/coords.h"
#include "gpu/build_child.h"
#include "support/log_capture.h"
#include "wholebody/fakes.h"
#include "wholebody/rtmw_detector.h"
#include "wholebody/rtmw_landmarks.h"

namespace velmora::wholebody {
namespace {

constexpr int W = 1280, H = 720;

Json tuning() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/edge/config/tuning.json");
  return Json::parse(in);
}

// A person standing at frame column `cx`: body, feet, face and hands placed by block, every
// score `score`, every raw depth the hip centre's (0 after correction).
struct ScriptedPerson {
  double cx = 640.0;
  double score = 0.9;
};
void put_person(PoseOutput& out, const ScriptedPerson& p) {
  std::array<std::array<double, 2>, 133> pts{};
  for (auto& q : pts) q = {p.cx, 300.0};
  auto at = [&](int k, double dx, double y) { pts[static_cast<std::size_t>(k)] = {p.cx + dx, y}; };
  at(body::NOSE, 0, 150);
  at(body::LEFT_EYE, 12, 140);
  at(body::RIGHT_EYE, -12, 140);
  at(body::LEFT_EAR, 30, 150);
  at(body::RIGHT_EAR, -30, 150);
  at(body::LEFT_SHOULDER, 80, 250);
  at(body::RIGHT_SHOULDER, -80, 250);
  at(body::LEFT_ELBOW, 110, 350);
  at(body::RIGHT_ELBOW, -110, 350);
  at(body::LEFT_WRIST, 120, 440);
  at(body::RIGHT_WRIST, -120, 440);
  at(body::LEFT_HIP, 50, 470);
  at(body::RIGHT_HIP, -50, 470);
  at(body::LEFT_KNEE, 55, 580);
  at(body::RIGHT_KNEE, -55, 580);
  at(body::LEFT_ANKLE, 55, 690);
  at(body::RIGHT_ANKLE, -55, 690);
  for (int k = LEFT_HAND_BASE; k < LEFT_HAND_BASE + HAND_POINTS; ++k) at(k, 120 + (k - LEFT_HAND_BASE) % 5 * 6, 450 + (k - LEFT_HAND_BASE) / 5 * 6);
  for (int k = RIGHT_HAND_BASE; k < RIGHT_HAND_BASE + HAND_POINTS; ++k) at(k, -120 - (k - RIGHT_HAND_BASE) % 5 * 6, 450 + (k - RIGHT_HAND_BASE) / 5 * 6);
  for (const auto& q : pts) {
    out.points.push_back(q[0]);
    out.points.push_back(q[1]);
    out.scores.push_back(p.score);
    out.depth.push_back(-0.543621725);
  }
  ++out.people;
}

// The runner: `people` persons for every detection, one posed person per box.
struct RunnerScript {
  std::mutex mu;
  std::vector<ScriptedPerson> people{ScriptedPerson{}};
  std::vector<Box> detections{{500, 100, 780, 700}};
  bool pose_fails = false;
  std::vector<std::string> providers{"CUDAExecutionProvider", "CPUExecutionProvider"};
  int detects = 0;
  std::vector<std::vector<Box>> posed;
  std::vector<RunnerParams> built;
};
class ScriptedRunner : public WholeBodyRunner {
 public:
  // Each tool's session reports the script's providers; its model file is `models`/<tool>.onnx.
  ScriptedRunner(RunnerScript& s, const std::filesystem::path& models) : s_(s) {
    det_.onnx_model = models / "det.onnx";
    pose_.onnx_model = models / "pose.onnx";
    det_.session = std::make_unique<testing::FakeSession>(std::vector<std::string>{}, std::vector<std::string>{},
                                                          s.providers, nullptr);
    pose_.session = std::make_unique<testing::FakeSession>(std::vector<std::string>{}, std::vector<std::string>{},
                                                           s.providers, nullptr);
  }
  std::pair<int, int> pose_input_size() const override { return {288, 384}; }
  std::vector<Box> detect(const cv::Mat&) override {
    const std::lock_guard lock(s_.mu);
    ++s_.detects;
    return s_.detections;
  }
  PoseOutput pose(const cv::Mat&, const std::vector<Box>& boxes) override {
    const std::lock_guard lock(s_.mu);
    s_.posed.push_back(boxes);
    if (s_.pose_fails) throw std::runtime_error("CUDA error: out of memory");
    PoseOutput out;
    for (std::size_t i = 0; i < boxes.size(); ++i) put_person(out, s_.people.at(std::min(i, s_.people.size() - 1)));
    return out;
  }
  gpu::ModelTool& det_model() override { return det_; }
  gpu::ModelTool& pose_model() override { return pose_; }

 private:
  RunnerScript& s_;
  gpu::ModelTool det_, pose_;
};

// A hand landmarker that finds a hand in the middle of every crop; counts overlapping calls.
struct HandScript {
  std::atomic<int> created{0};
  int fail_from = 0;  // the n-th creation (1-based) and later fail; 0: never
  std::atomic<int> overlap{0}, calls{0};
  // Calls can be held at their start; every call's end and every close is recorded in order.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int inside = 0;
  std::vector<std::string> events;
  void note(const std::string& e) {
    const std::lock_guard lock(mu);
    events.push_back(e);
  }
};
class ScriptedHand : public vision::HandLandmarker {
 public:
  explicit ScriptedHand(HandScript& s) : s_(s) {}
  vision::HandLandmarkerResult detect_for_video(const cv::Mat&, std::int64_t) override {
    // Two calls at once on one instance (one tracker) would be a fault; the two sides' own
    // instances run side by side.
    if (running_.fetch_add(1) > 0) ++s_.overlap;
    ++s_.calls;
    {
      std::unique_lock lock(s_.mu);
      ++s_.inside;
      s_.cv.notify_all();
      s_.cv.wait(lock, [&] { return !s_.hold; });
      --s_.inside;
    }
    vision::HandLandmarkerResult r;
    std::vector<vision::NormalizedLandmark> lm(21);
    for (std::size_t i = 0; i < lm.size(); ++i) {
      lm[i].x = 0.4f + 0.01f * static_cast<float>(i);
      lm[i].y = 0.5f;
    }
    r.hand_landmarks.push_back(lm);
    r.hand_world_landmarks.push_back(std::vector<vision::Landmark>(21));
    vision::Category c;
    c.score = 0.9f;
    c.category_name = "Left";
    r.handedness.push_back({c});
    --running_;
    s_.note("detect");
    return r;
  }
  void close() override { s_.note("close"); }

 private:
  HandScript& s_;
  std::atomic<int> running_{0};
};

struct Rig {
  Json t = tuning();
  Json body_cfg = body::resolve_config(t.at("body_detection"), H);
  Json roi_cfg = resolve_roi_px(t.at("roi"), H);
  Json rtmw = t.at("rtmw");
  body3d::PnPSolver pnp{t.at("camera_intrinsics"), t.at("body_3d")};
  RunnerScript runner;
  ScriptedRunner* built_runner = nullptr;
  HandScript hand;
  std::function<void()> setup_runtime = [] {};
  // The accelerated chain and the engine builder (none: no acceleration); each chain asked for.
  std::function<gpu::ProviderChain(const Json&, const std::string&)> accel_chain;
  gpu::EngineBuilder* engines = nullptr;
  std::filesystem::path models = "/nonexistent/rtmw";
  std::shared_ptr<testing::HeldMatte> matte = std::make_shared<testing::HeldMatte>();
  bool matte_loads = true;
  std::atomic<double> now{10.0};
  int setups = 0;

  Rig() {
    rtmw["det_interval_frames"] = 3;
    rtmw["device"] = "cuda";
  }
  RtmwDeps deps() {
    RtmwDeps d;
    d.setup_runtime = [this] {
      ++setups;
      setup_runtime();
    };
    d.make_runner = [this](const RunnerParams& p) -> std::unique_ptr<WholeBodyRunner> {
      {
        const std::lock_guard lock(runner.mu);
        runner.built.push_back(p);
      }
      auto r = std::make_unique<ScriptedRunner>(runner, models);
      built_runner = r.get();
      return r;
    };
    d.accel_chain = accel_chain;
    d.engines = engines;
    d.hand_factory = [this](const vision::HandLandmarkerOptions&) -> std::unique_ptr<vision::HandLandmarker> {
      const int n = ++hand.created;
      if (hand.fail_from && n >= hand.fail_from) throw std::runtime_error("bad bundle");
      return std::make_unique<ScriptedHand>(hand);
    };
    d.models_dir = "/nonexistent/models";
    d.load_matte = [this](const Json&) -> std::shared_ptr<MatteModel> { return matte_loads ? matte : nullptr; };
    d.mono_s = [this] { return now.load(); };
    return d;
  }
  std::unique_ptr<RtmwDetector> make() { return std::make_unique<RtmwDetector>(body_cfg, rtmw, pnp, roi_cfg, deps()); }
  static cv::Mat frame() { return cv::Mat(H, W, CV_8UC3, cv::Scalar::all(40)); }
};

TEST(RtmwDetector, WithoutTheRuntimeTheSetUpRefusesTheStart) {
  Rig rig;
  rig.setup_runtime = [] { throw OsError("no ONNX Runtime library on the library search path (empty)"); };
  velmora::testing::LogCapture logs;
  auto det = rig.make();
  EXPECT_FALSE(det->initialize());
  EXPECT_TRUE(logs.has("ERROR: RTMW3D init failed: no ONNX Runtime library on the library search path (empty)"));
  EXPECT_EQ(det->init_error(), "RTMW3D init failed: no ONNX Runtime library on the library search path (empty)");
  EXPECT_TRUE(rig.runner.built.empty());
  EXPECT_EQ(rig.hand.created, 0);
  EXPECT_FALSE(det->update(Rig::frame(), 1000).keypoints_px.size());
  det->close();
  det->close();
}

TEST(RtmwDetector, StartsStepByStepAndSaysWhyNot) {
  struct Case {
    const char* name;
    std::string device;
    std::vector<std::string> providers;  // where the runner's sessions came up
    int hand_fail_from;
    std::string error;  // "" = starts
  };
  const std::string cpu_det = "RTMW3D.det_model is NOT on CUDA (active providers: ['CPUExecutionProvider']). "
                              "Silent CPU fallback -- refusing to run.";
  const Case cases[] = {
      {"cuda on CUDA", "cuda", {"CUDAExecutionProvider", "CPUExecutionProvider"}, 0, ""},
      {"cuda fell back to the CPU", "cuda", {"CPUExecutionProvider"}, 0, cpu_det},
      {"another device runs on the CPU", "cpu", {"CPUExecutionProvider"}, 0, ""},
      {"any text but cuda is another device", "CUDA", {"CPUExecutionProvider"}, 0, ""},
      {"the right hand fails after the left", "cuda", {"CUDAExecutionProvider"}, 2,
       "MediaPipe hand landmarker failed to load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.rtmw["device"] = c.device;
    rig.runner.providers = c.providers;
    rig.hand.fail_from = c.hand_fail_from;
    velmora::testing::LogCapture logs;
    auto det = rig.make();
    EXPECT_EQ(det->initialize(), c.error.empty());
    EXPECT_EQ(rig.setups, 1);  // the runtime is set up whatever the device
    ASSERT_EQ(rig.runner.built.size(), 1u);
    EXPECT_EQ(rig.runner.built[0].device, c.device);
    if (c.error.empty()) {
      EXPECT_TRUE(logs.has("RTMW3D detector initialized (mode=balanced device=" + c.device + " hands=on)"));
    } else {
      EXPECT_TRUE(logs.has("RTMW3D init failed: " + c.error)) << logs.text();
    }
    det->close();
  }
  {
    Rig rig;  // the pose model override reaches the runner
    rig.rtmw["accel"]["pose_model"] = "rtmw3d-l.onnx";
    EXPECT_TRUE(rig.make()->initialize());
    ASSERT_EQ(rig.runner.built.size(), 1u);
    EXPECT_EQ(rig.runner.built[0].pose_model, "rtmw3d-l.onnx");
  }
  Rig rig;
  rig.rtmw.erase("depth_steadying");
  EXPECT_THROW(rig.make(), ConfigError);
}

TEST(RtmwDetector, EveryFailedStartIsLoggedAtError) {
  Rig rig;
  std::string cause = "no ONNX Runtime library on the library search path (empty)";
  rig.setup_runtime = [&cause] { throw OsError(cause); };
  velmora::testing::LogCapture logs("DEBUG");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.make()->initialize());  // every switch builds a new detector
  EXPECT_EQ(logs.count(spdlog::level::err, "RTMW3D init failed: " + cause), 3);
  EXPECT_EQ(logs.count(spdlog::level::debug, "RTMW3D init failed: "), 0);
}

TEST(RtmwDetector, ATensorrtChainMovesBothToolsOntoItAtTheStart) {
  namespace fs = std::filesystem;
  velmora::testing::TempDir dir;
  const fs::path child = velmora::testing::write_build_child(dir);
  fs::create_directories(dir / "root");
  dir.write("rtmw/det.onnx", "detector");
  dir.write("rtmw/pose.onnx", "pose");
  // Sessions come up on their chain's first provider.
  testing::FakeFactory sessions([](const fs::path&, const gpu::ProviderChain& chain) {
    std::vector<std::string> providers;
    for (const auto& e : chain) providers.push_back(e.name);
    return std::make_unique<testing::FakeSession>(std::vector<std::string>{}, std::vector<std::string>{}, providers,
                                                  nullptr);
  });
  gpu::EngineBuilder engines(velmora::testing::build_child_options(child, dir / "root"), sessions);
  const gpu::ProviderChain plain = {{"CUDAExecutionProvider", {}}, {"CPUExecutionProvider", {}}};
  gpu::ProviderChain trt = plain;
  trt.insert(trt.begin(), {"TensorrtExecutionProvider",
                           {{"trt_engine_cache_enable", "true"},
                            {"trt_engine_cache_path", (dir / "cache").string()},
                            {"trt_timing_cache_enable", "true"},
                            {"trt_fp16_enable", "true"}}});
  fs::create_directories(dir / "cache");
  struct Case {
    const char* name;
    gpu::ProviderChain chain;
    int child_builds;  // engine builds this start runs in the child
    bool moved;        // both tools hold a new session on the chain
  };
  const Case cases[] = {
      {"a plain chain leaves the sessions as built", plain, 0, false},
      {"TensorRT first: the pose engine, then the detector's", trt, 2, true},
      {"engines built before: no child, the tools still move", trt, 0, true},
  };
  int builds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.models = dir / "rtmw";
    rig.engines = &engines;
    std::vector<std::string> devices;
    rig.accel_chain = [&](const Json& accel, const std::string& device) {
      EXPECT_EQ(accel, rig.rtmw.at("accel"));
      devices.push_back(device);
      return c.chain;
    };
    auto det = rig.make();
    ASSERT_TRUE(det->initialize());
    EXPECT_EQ(devices, std::vector<std::string>{"cuda"});
    const auto calls = velmora::testing::build_child_calls(dir);
    ASSERT_EQ(static_cast<int>(calls.size()), builds + c.child_builds);
    if (c.child_builds) {
      EXPECT_NE(calls[0].find((dir / "rtmw/pose.onnx").string()), std::string::npos) << calls[0];
      EXPECT_EQ(calls[0].find("trt_op_types_to_exclude"), std::string::npos) << calls[0];
      EXPECT_NE(calls[1].find((dir / "rtmw/det.onnx").string()), std::string::npos) << calls[1];
      EXPECT_NE(calls[1].find("trt_op_types_to_exclude"), std::string::npos) << calls[1];
    }
    builds += c.child_builds;
    for (gpu::ModelTool* tool : {&rig.built_runner->pose_model(), &rig.built_runner->det_model()}) {
      EXPECT_EQ(tool->session->providers().front(), c.moved ? "TensorrtExecutionProvider" : "CUDAExecutionProvider");
    }
    if (c.moved) {
      // The detector's chain keeps its post-processing off TensorRT.
      const gpu::ProviderChain& det_chain = sessions.chains.back();
      EXPECT_EQ(det_chain.front().options.back().first, "trt_op_types_to_exclude");
    }
    EXPECT_FALSE(engines.trt_build_status().building);
    det->close();
  }
}

TEST(RtmwDetector, BodyCyclesDetectTrackAndTrackBothHands) {
  Rig rig;
  // Fractions are cut off: the detector runs on every third step, and the 33 confident points
  // of the last body are enough for its box.
  rig.rtmw["det_interval_frames"] = 3.9;
  rig.rtmw["body_crop"]["min_points"] = 33.5;
  rig.runner.detections = {{500, 100, 780, 700}, {100, 100, 380, 700}};
  rig.runner.people = {ScriptedPerson{640.0}, ScriptedPerson{240.0, 0.6}};
  auto det = rig.make();
  ASSERT_TRUE(det->initialize());
  const cv::Mat f = Rig::frame();

  // Cycle 1: nobody tracked yet, so the person detector runs; both people are candidates.
  body::BodyResult r = det->update(f, 1000);
  EXPECT_TRUE(r.detected_this_frame);
  EXPECT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(rig.runner.detects, 1);
  ASSERT_EQ(r.keypoints_px.size(), 33u);
  ASSERT_EQ(r.keypoints_world_m.size(), 33u);  // the distance solve gave a root
  EXPECT_TRUE(det->hands().empty());            // no previous body: no hand job
  // The hips' corrected depth is 0; the published visibilities are clamped scores.
  EXPECT_NEAR(r.keypoints_z.at(body::LEFT_HIP), 0.0, 1e-6);

  // Cycle 2: the tracked box alone is posed; the hands run on crops around both wrists.
  r = det->update(f, 1033);
  EXPECT_EQ(rig.runner.detects, 1);
  ASSERT_EQ(rig.runner.posed.size(), 2u);
  EXPECT_EQ(rig.runner.posed[1].size(), 1u);
  EXPECT_EQ(r.candidates.size(), 1u);
  const auto hands = det->hands();
  EXPECT_EQ(hands.size(), 2u);
  EXPECT_TRUE(hands.count("Left") && hands.at("Left").hand_present);
  EXPECT_TRUE(hands.count("Right") && hands.at("Right").hand_present);

  // Cycle 3 is a multiple of det_interval_frames 3: the detector runs again.
  det->update(f, 1066);
  EXPECT_EQ(rig.runner.detects, 2);
  EXPECT_EQ(rig.runner.posed[2].size(), 2u);
  EXPECT_EQ(rig.hand.overlap.load(), 0);

  // Every box handed to the pose tool is already shrunk by the padding at the input aspect.
  for (const auto& boxes : rig.runner.posed) {
    for (const Box& b : boxes) EXPECT_NEAR((b[2] - b[0]) / (b[3] - b[1]), 0.75, 1e-9);
  }
  const auto stats = det->root_stats();
  EXPECT_EQ(stats.at("ok"), 3.0);
  EXPECT_EQ(det->root_stats().at("ok"), 0.0);
  det->close();
}

TEST(RtmwDetector, RawScoresAboveOneAreClampedOnlyInTheVisibility) {
  Rig rig;
  rig.runner.people = {ScriptedPerson{640.0, 1.3}};
  auto det = rig.make();
  ASSERT_TRUE(det->initialize());
  const body::BodyResult r = det->update(Rig::frame(), 1000);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_DOUBLE_EQ(r.candidates[0].mean_vis, 1.3);
  EXPECT_DOUBLE_EQ(r.confidence, 1.3);
  ASSERT_EQ(r.keypoints_px.size(), 33u);
  EXPECT_DOUBLE_EQ(r.keypoints_px[body::NOSE][2], 1.0);
  det->close();
}

TEST(RtmwDetector, ALostDistanceIsHeldFor150MsAfterTheLastSolve) {
  struct Case {
    std::int64_t fail_at;
    bool held;
  };
  for (const Case c : {Case{1150, true}, Case{1151, false}}) {
    SCOPED_TRACE(c.fail_at);
    Rig rig;
    auto det = rig.make();
    ASSERT_TRUE(det->initialize());
    ASSERT_FALSE(det->update(Rig::frame(), 1000).keypoints_world_m.empty());
    // Every score under rtmw.min_keypoint_score: no span can be solved.
    rig.runner.people = {ScriptedPerson{640.0, 0.2}};
    const body::BodyResult r = det->update(Rig::frame(), c.fail_at);
    EXPECT_EQ(det->root_hold_count(), c.held ? 1 : 0);
    EXPECT_EQ(!r.keypoints_world_m.empty(), c.held);
    // A further failure 20 ms later is held only while the last success is under 150 ms old.
    det->update(Rig::frame(), c.fail_at + 20);
    EXPECT_EQ(det->root_hold_count(), c.held ? 1 : 0);
    const auto stats = det->root_stats();
    EXPECT_EQ(stats.at("ok"), 1.0);
    EXPECT_EQ(stats.at("fail"), 2.0);
    det->close();
  }
}

TEST(RtmwDetector, NobodyZeroSizeBoxesAndModelErrors) {
  Rig rig;
  auto det = rig.make();
  ASSERT_TRUE(det->initialize());
  const cv::Mat f = Rig::frame();
  ASSERT_TRUE(det->update(f, 1000).detected_this_frame);
  det->update(f, 1033);
  ASSERT_EQ(det->hands().size(), 2u);

  // A pose error keeps the hands and the previous body (the next cycle tracks again); it is
  // logged once, in the step's own words.
  velmora::testing::LogCapture logs;
  rig.runner.pose_fails = true;
  EXPECT_FALSE(det->update(f, 1066).detected_this_frame);
  EXPECT_EQ(logs.count(spdlog::level::warn, "RTMW3D detection error: CUDA error: out of memory"), 1);
  EXPECT_FALSE(logs.has("Body detection error")) << logs.text();
  EXPECT_EQ(det->hands().size(), 2u);
  rig.runner.pose_fails = false;

  // The detector's only box is a point (no size even at the input aspect): it reaches the pose
  // tool as it is, which answers for it (or fails, in the step's words, as above).
  rig.runner.detections = {{600, 300, 600, 300}};
  rig.rtmw["det_interval_frames"] = 1;
  auto every = rig.make();
  ASSERT_TRUE(every->initialize());
  every->update(f, 2000);
  EXPECT_EQ(rig.runner.posed.back(), (std::vector<Box>{{600, 300, 600, 300}}));
  // Nobody found: the pose tool answers no person, and the hands go.
  rig.runner.detections.clear();
  const body::BodyResult r = every->update(f, 2033);
  EXPECT_FALSE(r.detected_this_frame);
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_TRUE(rig.runner.posed.back().empty());
  EXPECT_TRUE(every->hands().empty());
  every->close();
  det->close();
}

TEST(RtmwDetector, CloseLetsARunningHandJobEndBeforeTheTrackersClose) {
  Rig rig;
  auto det = rig.make();
  ASSERT_TRUE(det->initialize());
  const cv::Mat f = Rig::frame();
  det->update(f, 1000);
  {
    const std::lock_guard lock(rig.hand.mu);
    rig.hand.hold = true;
  }
  // The pose tool fails after the hand jobs went out: the cycle ends without collecting them.
  rig.runner.pose_fails = true;
  det->update(f, 1033);
  {
    std::unique_lock lock(rig.hand.mu);
    ASSERT_TRUE(rig.hand.cv.wait_for(lock, std::chrono::seconds(20), [&] { return rig.hand.inside == 2; }));
  }
  std::thread closer([&] { det->close(); });
  {
    const std::lock_guard lock(rig.hand.mu);
    rig.hand.hold = false;
  }
  rig.hand.cv.notify_all();
  closer.join();
  const std::lock_guard lock(rig.hand.mu);
  ASSERT_EQ(rig.hand.events.size(), 4u);
  EXPECT_EQ(rig.hand.events[0], "detect");
  EXPECT_EQ(rig.hand.events[1], "detect");
  EXPECT_EQ(rig.hand.events[2], "close");
  EXPECT_EQ(rig.hand.events[3], "close");
  EXPECT_EQ(rig.hand.overlap.load(), 0);
}

TEST(RtmwDetector, MaskSwitchLoadsTheMattingModelOffTheBodyThread) {
  Rig rig;
  auto det = rig.make();
  std::mutex mu;
  std::vector<std::int64_t> mattes;
  det->set_matte_sink([&](const cv::Mat& alpha, std::int64_t ts) {
    EXPECT_EQ(alpha.size(), cv::Size(W, H));
    const std::lock_guard lock(mu);
    mattes.push_back(ts);
  });
  ASSERT_TRUE(det->initialize());
  EXPECT_FALSE(det->matte_stats());
  // The first switch-on starts the load and answers false; a later one finds it loaded.
  EXPECT_FALSE(det->set_segmentation(true));
  ASSERT_TRUE(testing::eventually([&] { return !det->matte_loading(); }));
  EXPECT_TRUE(det->set_segmentation(true));
  EXPECT_TRUE(det->segmentation_on());
  EXPECT_FALSE(det->set_segmentation(true));  // no change: no reset
  EXPECT_EQ(rig.matte->resets_now(), 1);
  det->offer_matte_frame(Rig::frame(), 5000);
  ASSERT_TRUE(testing::eventually([&] {
    const std::lock_guard lock(mu);
    return mattes.size() == 1;
  }));
  EXPECT_EQ(det->matte_stats()->first, 1);
  EXPECT_TRUE(det->set_segmentation(false));
  EXPECT_FALSE(det->matte_stats());
  EXPECT_TRUE(det->set_segmentation(true));  // kept loaded: only reset again
  EXPECT_EQ(rig.matte->resets_now(), 3);
  det->close();
  EXPECT_TRUE(rig.matte->closed);
}

TEST(RtmwDetector, AMattingModelThatFailsLeavesTheMaskOffAndBodyTrackingOn) {
  Rig rig;
  rig.matte_loads = false;
  velmora::testing::LogCapture logs;
  auto det = rig.make();
  ASSERT_TRUE(det->initialize("", true));  // the silhouette asked for at the start
  ASSERT_TRUE(testing::eventually([&] { return !det->matte_loading(); }));
  EXPECT_FALSE(det->set_segmentation(true));
  EXPECT_TRUE(logs.has("Body mask stays OFF: the matting model did not load"));
  EXPECT_FALSE(det->segmentation_on());
  // No new load is started straight away; after the pause one is.
  EXPECT_FALSE(det->set_segmentation(true));
  EXPECT_FALSE(det->matte_loading());
  rig.matte_loads = true;
  rig.now = 10.0 + MATTE_RETRY_S + 1.0;
  EXPECT_FALSE(det->set_segmentation(true));
  ASSERT_TRUE(testing::eventually([&] { return !det->matte_loading(); }));
  EXPECT_TRUE(det->set_segmentation(true));
  EXPECT_TRUE(det->update(Rig::frame(), 1000).detected_this_frame);
  det->close();
}

}  // namespace
}  // namespace velmora::wholebody
