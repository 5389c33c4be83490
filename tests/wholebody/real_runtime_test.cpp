// The whole-body backend on the real ONNX Runtime (the CPU build tools/install.sh fetches into
// third_party/onnxruntime) with small graphs that Debian's python3-onnx writes at test time
// (make_graphs.py beside this file): a person detector whose box is a constant, a whole-body
// pose model whose SimCC peaks sit at the bins of a person placed in metres in front of the
// camera, and the matting model in single and half precision; the hand trackers on the real
// hand models. A frame goes in, the body result, the person's distance and the matte come out.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

#include "body/body_detector.h"
#include "body/landmarks.h"
#include "core/coords.h"
#include "gpu/onnx_runtime.h"
#include "gpu/providers.h"
#include "gpu/runtime.h"
#include "platform/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tracking/hand_tracker.h"
#include "wholebody/body_depth.h"
#include "wholebody/fakes.h"
#include "wholebody/rtmw_detector.h"
#include "wholebody/rtmw_landmarks.h"

namespace velmora::wholebody {
namespace {

namespace fs = std::filesystem;
constexpr int W = 1280, H = 720;
constexpr double R = 2.5;   // the hip centre's distance from the camera, metres
constexpr double Y0 = 0.1;  // how far the hip centre lies below the optical axis, metres
// The person detector's box in frame pixels, and the region the pose tool crops from it: the
// box at the pose input's aspect (0.75), 450 by 600 about (640, 400), 0.64 input pixels a pixel.
const Box PERSON_BOX = {500, 100, 780, 700};
constexpr double CROP_CX = 640.0, CROP_CY = 400.0, CROP_SCALE = 0.64;
constexpr int Z_BINS = 576;
constexpr float SCORE = 0.9f;

Json tuning() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/edge/config/tuning.json");
  return Json::parse(in);
}

using Point3 = std::array<double, 3>;

// The person's 133 points in metres relative to the hip centre: x toward larger u (the
// person's own left, facing the camera), y down, z away from the camera. Shoulders 0.38 m
// apart, hips 0.30 m, each side of the torso 0.50 m (the tuning's spans), so the distance solve
// finds R from every span.
std::array<Point3, NUM_WHOLEBODY> person() {
  std::array<Point3, NUM_WHOLEBODY> p{};
  const double shoulder_y = -std::sqrt(0.25 - 0.04 * 0.04);
  auto both = [&](int left, int right, Point3 q) {
    p[static_cast<std::size_t>(left)] = q;
    p[static_cast<std::size_t>(right)] = {-q[0], q[1], q[2]};
  };
  p[body::NOSE] = {0.0, -0.62, -0.10};
  both(body::LEFT_EYE, body::RIGHT_EYE, {0.035, -0.66, -0.06});
  both(body::LEFT_EAR, body::RIGHT_EAR, {0.075, -0.64, 0.0});
  both(body::LEFT_SHOULDER, body::RIGHT_SHOULDER, {0.19, shoulder_y, 0.0});
  both(body::LEFT_ELBOW, body::RIGHT_ELBOW, {0.24, shoulder_y + 0.25, -0.10});
  both(body::LEFT_WRIST, body::RIGHT_WRIST, {0.26, shoulder_y + 0.47, -0.15});
  both(body::LEFT_HIP, body::RIGHT_HIP, {0.15, 0.0, 0.0});
  both(body::LEFT_KNEE, body::RIGHT_KNEE, {0.15, 0.40, 0.02});
  both(body::LEFT_ANKLE, body::RIGHT_ANKLE, {0.15, 0.75, 0.04});
  both(FOOT_BASE + 0, FOOT_BASE + 3, {0.17, 0.78, -0.05});  // big toes
  both(FOOT_BASE + 1, FOOT_BASE + 4, {0.20, 0.78, -0.03});  // small toes
  both(FOOT_BASE + 2, FOOT_BASE + 5, {0.15, 0.79, 0.06});   // heels
  for (int k = FACE_BASE; k < LEFT_HAND_BASE; ++k) {
    const int j = k - FACE_BASE;
    p[static_cast<std::size_t>(k)] = {(j % 8 - 4) * 0.01, -0.62 + (j / 8 - 4) * 0.01, -0.08};
  }
  const Point3 wrist = p[body::LEFT_WRIST];
  for (int j = 0; j < HAND_POINTS; ++j) {
    both(LEFT_HAND_BASE + j, RIGHT_HAND_BASE + j, {wrist[0] + (j % 5) * 0.01, wrist[1] + 0.02 + (j / 5) * 0.015, wrist[2]});
  }
  return p;
}

struct Pixel {
  double u, v;
};
Pixel project(const Point3& q, const Intrinsics& cam) {
  const double depth = R + q[2];
  return {cam.cx + cam.fx * q[0] / depth, cam.cy + cam.fy * (Y0 + q[1]) / depth};
}

Intrinsics camera(const Json& t) {
  body3d::PnPSolver pnp(t.at("camera_intrinsics"), t.at("body_3d"));
  const cv::Matx33d m = pnp.camera_matrix(W, H);
  return {m(0, 0), m(1, 1), m(0, 2), m(1, 2)};
}

// The graphs, written once for the whole test program; an empty `skip` when they are there.
struct Graphs {
  velmora::testing::TempDir dir;
  std::string skip;
};
const Graphs& graphs() {
  static const std::unique_ptr<Graphs> made = [] {
    auto g = std::make_unique<Graphs>();
    if (!gpu::OnnxRuntime::supported()) {
      g->skip = "this build has no ONNX Runtime C API header (run tools/install.sh)";
      return g;
    }
    if (!fs::exists(VELMORA_ONNXRUNTIME_LIBRARY)) {
      g->skip = "ONNX Runtime's CPU build is missing (run tools/install.sh)";
      return g;
    }
    const Intrinsics cam = camera(tuning());
    Json peaks = Json::array();
    for (const Point3& q : person()) {
      const Pixel px = project(q, cam);
      const long bx = std::lround(2.0 * (144.0 + CROP_SCALE * (px.u - CROP_CX)));
      const long by = std::lround(2.0 * (192.0 + CROP_SCALE * (px.v - CROP_CY)));
      const long bz = std::lround(Z_BINS * (q[2] / Z_RANGE + 0.5));
      peaks.push_back({bx, by, bz, SCORE});
    }
    // The detector sees the frame at half size (640 of 1280 columns).
    const Json spec = {
        {"detector", {{"file", "det.onnx"},
                      {"dets", {{PERSON_BOX[0] / 2, PERSON_BOX[1] / 2, PERSON_BOX[2] / 2, PERSON_BOX[3] / 2, 0.95},
                                {0, 0, 40, 40, 0.99}}},
                      {"labels", {0, 1}}}},  // the second box is not a person
        {"pose", {{"file", "pose.onnx"}, {"peaks", peaks}, {"z_bins", Z_BINS}}},
        {"matte", {{{"file", "rvm32.onnx"}, {"half", false}}, {{"file", "rvm16.onnx"}, {"half", true}}}}};
    const fs::path spec_file = g->dir.write("spec.json", spec.dump());
    platform::CommandResult r;
    try {
      r = platform::run_command({VELMORA_PYTHON, std::string(VELMORA_SOURCE_DIR) + "/tests/wholebody/make_graphs.py",
                                 spec_file.string(), (g->dir / "graphs").string()},
                                std::chrono::seconds(120));
    } catch (const std::exception& e) {
      g->skip = std::string("python3 cannot run the graph writer: ") + e.what();
      return g;
    }
    if (r.exit_status == 3) {
      g->skip = r.err;
    } else if (r.exit_status != 0) {
      ADD_FAILURE() << "make_graphs.py failed (" << r.exit_status << "): " << r.err;
      g->skip = "the graphs could not be written";
    }
    return g;
  }();
  return *made;
}

class RealRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!graphs().skip.empty()) GTEST_SKIP() << graphs().skip;
    runtime = gpu::OnnxRuntime::load(VELMORA_ONNXRUNTIME_LIBRARY);
    sessions = std::make_shared<gpu::OnnxSessionFactory>(runtime);
  }
  static fs::path graphs_dir() { return graphs().dir / "graphs"; }
  static fs::path graph(const std::string& name) { return graphs_dir() / name; }
  static Json matte_cfg(const std::string& file) {
    return Json{{"model", file},
                {"device", "cpu"},
                {"encoder_short_side_px", 270.0},
                {"input_short_side_px", 720.0},
                {"model_sha256", ""}};
  }
  // A frame whose red, green and blue channels are 0.6, 0.4 and 0.2: its channel mean is 0.4.
  static cv::Mat frame(int w = W, int h = H) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(51, 102, 153)); }

  std::shared_ptr<gpu::OnnxRuntime> runtime;
  std::shared_ptr<gpu::SessionFactory> sessions;
};

TEST_F(RealRuntime, TheMattingModelInBothPrecisions) {
  struct Case {
    const char* file;
    const char* precision;
    float tolerance;  // half precision holds about three decimal digits
  };
  for (const Case c : {Case{"rvm32.onnx", "float32", 1e-6f}, Case{"rvm16.onnx", "float16", 1e-3f}}) {
    SCOPED_TRACE(c.file);
    velmora::testing::LogCapture logs;
    RvmMatte m(matte_cfg(c.file), graphs_dir(), sessions.get(), nullptr, nullptr);
    ASSERT_TRUE(m.initialize()) << logs.text();
    EXPECT_TRUE(logs.has(std::string("Matting model ready: ") + c.file + " (cpu, " + c.precision + ")")) << logs.text();
    // Each run carries its state to the next: the alpha grows by a tenth per frame of one size.
    const float expected[] = {0.4f, 0.5f, 0.6f};
    for (float e : expected) {
      const auto alpha = m.matte(frame());
      ASSERT_TRUE(alpha) << logs.text();
      EXPECT_EQ(alpha->type(), CV_32FC1);
      EXPECT_EQ(alpha->size(), cv::Size(W, H));
      EXPECT_NEAR(alpha->at<float>(0, 0), e, c.tolerance);
      EXPECT_NEAR(alpha->at<float>(H - 1, W - 1), e, c.tolerance);
    }
    // A larger frame is scaled down to 720 lines for the model and its alpha back up; a new size
    // starts from fresh states.
    const auto big = m.matte(frame(1920, 1080));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), cv::Size(1920, 1080));
    EXPECT_NEAR(big->at<float>(540, 960), 0.4f, c.tolerance);
    EXPECT_FALSE(logs.has("Matting inference failed")) << logs.text();
  }
}

TEST_F(RealRuntime, TheDetectorTurnsAFrameIntoTheBodyResultAndTheMatte) {
  const Json t = tuning();
  Json rtmw = t.at("rtmw");
  rtmw["device"] = "cpu";  // the CPU build of the runtime: the CPU provider, no CUDA check
  rtmw["matte"] = matte_cfg("rvm16.onnx");
  body3d::PnPSolver pnp(t.at("camera_intrinsics"), t.at("body_3d"));
  const Intrinsics cam = camera(t);

  // The program's own seams on the real runtime: the set-up finds ONNX Runtime on the search
  // path (no stack downloaded), the runner opens its two graphs on the device's chain.
  velmora::testing::TempDir customer;
  gpu::GpuRuntime gpu_runtime(customer / "RTMW", gpu::system_library_loader(),
                              {fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path()});
  RtmwDeps deps;
  deps.setup_runtime = [&] { gpu_runtime.setup_cuda_dlls(); };
  std::vector<gpu::ProviderChain> chains;
  deps.make_runner = [&](const RunnerParams& p) {
    chains.push_back(gpu::device_providers(p.device));
    return make_session_runner(*sessions, RunnerFiles{graph("det.onnx"), graph("pose.onnx")}, chains.back());
  };
  deps.accel_chain = [&](const Json& accel, const std::string& device) {
    return gpu::accel_providers(accel, device, customer.path(), [&] { return gpu_runtime.setup_tensorrt_dlls(); });
  };
  deps.hand_factory = tracking::default_hand_landmarker_factory();
  deps.models_dir = fs::path(VELMORA_SOURCE_DIR) / "models";
  deps.load_matte = rvm_matte_loader(sessions, graphs_dir(), nullptr, deps.setup_runtime);

  velmora::testing::LogCapture logs;
  RtmwDetector det(body::resolve_config(t.at("body_detection"), H), rtmw, pnp, resolve_roi_px(t.at("roi"), H),
                   std::move(deps));
  std::mutex mu;
  std::vector<cv::Mat> mattes;
  det.set_matte_sink([&](const cv::Mat& alpha, std::int64_t) {
    const std::lock_guard lock(mu);
    mattes.push_back(alpha.clone());
  });
  ASSERT_TRUE(det.initialize()) << logs.text();
  EXPECT_TRUE(logs.has("RTMW3D detector initialized (mode=balanced device=cpu hands=on)")) << logs.text();
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0], (gpu::ProviderChain{{"CPUExecutionProvider", {}}}));

  const body::BodyResult r = det.update(frame(), 1000);
  ASSERT_TRUE(r.detected_this_frame) << logs.text();
  const std::array<Point3, NUM_WHOLEBODY> p = person();

  // One person (the detector's second box is not one), boxed over its 33 landmarks in mirrored
  // pixels; each landmark is its whole-body point, where the camera sees it.
  ASSERT_EQ(r.candidates.size(), 1u);
  double x_min = 1e9, x_max = -1e9;
  ASSERT_EQ(r.keypoints_px.size(), 33u);
  for (std::size_t i = 0; i < 33; ++i) {
    SCOPED_TRACE(i);
    const Pixel px = project(p[static_cast<std::size_t>(RTMW_TO_VQ33[i])], cam);
    EXPECT_NEAR(r.keypoints_px[i][0], W - px.u, 1.0);
    EXPECT_NEAR(r.keypoints_px[i][1], px.v, 1.0);
    EXPECT_NEAR(r.keypoints_px[i][2], SCORE, 1e-6);
    x_min = std::min(x_min, px.u);
    x_max = std::max(x_max, px.u);
  }
  EXPECT_NEAR(r.candidates[0].bbox_cx, W - (x_min + x_max) / 2.0, 1.0);
  EXPECT_NEAR(r.candidates[0].bbox_w, x_max - x_min, 1.0);
  EXPECT_NEAR(r.confidence, SCORE, 1e-6);

  // Depths in metres from the hip centre (the pose tool's depth axis corrected); the head's own
  // come from its orientation instead, so only the body below it is compared.
  ASSERT_EQ(r.keypoints_z.size(), 33u);
  for (std::size_t i = body::LEFT_SHOULDER; i < 33; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.keypoints_z[i], p[static_cast<std::size_t>(RTMW_TO_VQ33[i])][2], 0.003);
  }

  // The distance from the four spans, and the world landmarks about the hip centre.
  ASSERT_TRUE(det.last_root_m());
  EXPECT_NEAR(*det.last_root_m(), R, 0.03);
  ASSERT_EQ(r.keypoints_world_m.size(), 33u);
  for (int i : {body::LEFT_SHOULDER, body::RIGHT_SHOULDER, body::LEFT_ELBOW, body::RIGHT_WRIST, body::LEFT_HIP,
                body::RIGHT_KNEE, body::LEFT_ANKLE}) {
    SCOPED_TRACE(i);
    const Point3& q = p[static_cast<std::size_t>(i)];
    for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(r.keypoints_world_m[static_cast<std::size_t>(i)][a], q[a], 0.03);
  }
  EXPECT_EQ(det.root_stats().at("ok"), 1.0);

  // The next cycle poses the tracked box and runs both hand trackers on their wrists' crops (a
  // plain grey frame shows no hand).
  const body::BodyResult next = det.update(frame(), 1033);
  EXPECT_TRUE(next.detected_this_frame);
  EXPECT_TRUE(det.hands().empty());
  EXPECT_FALSE(logs.has("RTMW3D detection error")) << logs.text();
  EXPECT_FALSE(logs.has("MediaPipe hand inference failed")) << logs.text();

  // The silhouette: the half-precision matting model loads off the body thread, and the matte
  // thread hands on alphas of the frame's size, its state carried from one to the next.
  EXPECT_FALSE(det.set_segmentation(true));
  ASSERT_TRUE(testing::eventually([&] { return !det.matte_loading(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(det.set_segmentation(true)) << logs.text();
  for (std::size_t n = 1; n <= 2; ++n) {
    det.offer_matte_frame(frame(), 2000 + static_cast<std::int64_t>(n));
    ASSERT_TRUE(testing::eventually([&] {
      const std::lock_guard lock(mu);
      return mattes.size() == n;
    }, std::chrono::seconds(60))) << logs.text();
  }
  {
    const std::lock_guard lock(mu);
    for (std::size_t n = 0; n < 2; ++n) {
      EXPECT_EQ(mattes[n].size(), cv::Size(W, H));
      EXPECT_NEAR(mattes[n].at<float>(H / 2, W / 2), 0.4f + 0.1f * static_cast<float>(n), 1e-3f);
    }
  }
  EXPECT_TRUE(logs.has("Matting model ready: rvm16.onnx (cpu, float16)")) << logs.text();
  det.close();
}

}  // namespace
}  // namespace velmora::wholebody
