// The model runner's two engines: XNNPACK and ONNX Runtime give the same outputs on every model
// (a photo crop and random input), the choice falls back to XNNPACK with one log line when the
// runtime cannot be loaded or the conversion does not cover a model, and the runtime's own
// worker threads count as model time.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <random>
#include <thread>

#include "core/errors.h"
#include "fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vision/engine_choice.h"
#include "vision/interpreter.h"
#include "vision/landmarker_impl.h"
#include "vision/model_cpu.h"
#include "vision/tflite_model.h"
#include "vision/tflite_schema_generated.h"

namespace velmora::vision {
namespace {

using testing::load_rgb;
using testing::model_path;
using testing::RuntimeLibrary;
using testing::to_input;

// Skips a test that needs ONNX Runtime when this build or checkout has none.
#define REQUIRE_ONNX_RUNTIME()                                                                   \
  do {                                                                                           \
    if (!OrtLibrary::supported()) GTEST_SKIP() << "built without the ONNX Runtime C API header"; \
    if (!std::filesystem::exists(*model_runtime_library()))                                      \
      GTEST_SKIP() << "no ONNX Runtime at " << *model_runtime_library() << " (run tools/install.sh)"; \
  } while (0)

struct Crop {
  const char* image;
  cv::Rect rect;  // empty: the whole photo
  int quarter_turns = 0;  // counter-clockwise, to stand a hand upright
};

struct EngineCase {
  const char* file;
  float lo, hi;  // input range
  Crop crop;
  // The output that float32 itself cannot give to 1e-4 of its range, with the bound it can:
  // the pose models' segmentation logits, computed by cancellation of far larger sums, where
  // XNNPACK lies up to 1.8e-4 of the range from the double-precision oracle on random input
  // (ONNX Runtime up to 1e-4) and the two engines up to 2.8e-4 apart.
  const char* float32_limited = "";
};

const Crop BODY{"messi5.jpg", {}};
const Crop HAND{"messi5.jpg", {323, 125, 70, 70}, 1};
const Crop FACE{"astronaut.png", {120, 0, 220, 220}};

const EngineCase MODELS[] = {
    {"pose_landmark_lite.tflite", 0, 1, BODY, "Identity_2"},
    {"pose_landmark_full.tflite", 0, 1, BODY, "Identity_2"},
    {"pose_detection.tflite", -1, 1, BODY},     {"hand_landmark_lite.tflite", 0, 1, HAND},
    {"hand_landmark_full.tflite", 0, 1, HAND},  {"palm_detection_lite.tflite", 0, 1, HAND},
    {"palm_detection_full.tflite", 0, 1, BODY}, {"face_detection_short_range.tflite", -1, 1, FACE},
    {"face_landmark.tflite", 0, 1, FACE},
};

std::vector<float> photo_input(const EngineCase& c, int w, int h) {
  cv::Mat img = load_rgb(c.crop.image);
  if (!c.crop.rect.empty()) img = img(c.crop.rect).clone();
  for (int k = 0; k < c.crop.quarter_turns; ++k) cv::rotate(img, img, cv::ROTATE_90_COUNTERCLOCKWISE);
  return to_input(img, w, h, c.lo, c.hi);
}

std::vector<float> random_input(const EngineCase& c, std::size_t n) {
  std::mt19937 rng(43);
  std::uniform_real_distribution<float> value(c.lo, c.hi);
  std::vector<float> v(n);
  for (float& x : v) x = value(rng);
  return v;
}

class EnginesAgree : public ::testing::TestWithParam<EngineCase> {};

// Each output of ONNX Runtime within 1e-4 of the range of XNNPACK's (its largest minus its
// smallest value; for an output of one value, that value's magnitude; at least 1e-3, as no
// output here means anything by a difference below 1e-7), on the photo and on random input.
TEST_P(EnginesAgree, EveryOutputWithin1e4OfItsRange) {
  REQUIRE_ONNX_RUNTIME();
  const EngineCase& c = GetParam();
  auto model = TfliteModel::load_file(model_path(c.file));
  Interpreter xnn(model, {}, Engine::Xnnpack), ort(model, {}, Engine::OnnxRuntime);
  ASSERT_EQ(xnn.engine(), Engine::Xnnpack);
  ASSERT_EQ(ort.engine(), Engine::OnnxRuntime);
  const auto& shape = xnn.input_shape();
  ASSERT_EQ(shape.size(), 4u);
  const std::size_t n = static_cast<std::size_t>(shape[1]) * shape[2] * shape[3];
  for (const bool photo : {true, false}) {
    SCOPED_TRACE(photo ? "photo" : "random input");
    const auto input = photo ? photo_input(c, shape[2], shape[1]) : random_input(c, n);
    std::copy(input.begin(), input.end(), xnn.input());
    std::copy(input.begin(), input.end(), ort.input());
    xnn.invoke();
    ort.invoke();
    ASSERT_EQ(xnn.output_count(), ort.output_count());
    for (int o = 0; o < xnn.output_count(); ++o) {
      const std::string& name = model->tensors()[model->outputs()[o]].name;
      SCOPED_TRACE(name);
      ASSERT_EQ(ort.output_shape(o), xnn.output_shape(o));
      ASSERT_EQ(ort.output_size(o), xnn.output_size(o));
      const float* a = xnn.output(o);
      const float* b = ort.output(o);
      const std::size_t size = xnn.output_size(o);
      const auto [lo, hi] = std::minmax_element(a, a + size);
      const double range =
          std::max(size == 1 ? std::abs(static_cast<double>(*hi)) : static_cast<double>(*hi) - *lo, 1e-3);
      const double tolerance = name == c.float32_limited ? 4e-4 : 1e-4;
      double worst = 0;
      for (std::size_t k = 0; k < size; ++k) {
        ASSERT_TRUE(std::isfinite(b[k])) << "at " << k;
        worst = std::max(worst, std::abs(static_cast<double>(a[k]) - b[k]));
      }
      std::printf("%-34s %-8s %-12s range %10.4g  largest difference %.2e of it\n", c.file, name.c_str(),
                  photo ? "photo" : "random", range, worst / range);
      EXPECT_LE(worst, tolerance * range) << "largest difference " << worst << " over a range of " << range;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, EnginesAgree, ::testing::ValuesIn(MODELS), [](const auto& info) {
  const std::string n = info.param.file;
  return n.substr(0, n.find('.'));
});

TEST(EngineChoice, TheLandmarkModelsRunOnOnnxRuntime) {
  REQUIRE_ONNX_RUNTIME();
  for (const char* file : {"pose_landmark_lite.tflite", "hand_landmark_full.tflite", "face_landmark.tflite"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Interpreter(TfliteModel::load_file(model_path(file))).engine(), Engine::OnnxRuntime);
  }
}

TEST(EngineChoice, ARuntimeThatCannotBeLoadedLeavesTheModelsOnXnnpack) {
  velmora::testing::TempDir dir;
  const auto model = TfliteModel::load_file(model_path("face_detection_short_range.tflite"));
  const struct {
    const char* name;
    std::optional<std::filesystem::path> library;
    const char* reason;
  } cases[] = {
      {"not a library", dir.write("libonnxruntime.so.1", "junk"), "ONNX Runtime could not be loaded from"},
      {"missing", dir / "gone/libonnxruntime.so.1", "ONNX Runtime's CPU build is not at"},
      {"switched off", std::nullopt, "ONNX Runtime is switched off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeLibrary library(c.library);
    velmora::testing::LogCapture logs;
    Interpreter first(model), second(model);
    EXPECT_EQ(first.engine(), Engine::Xnnpack);
    EXPECT_EQ(second.engine(), Engine::Xnnpack);
    EXPECT_EQ(logs.count(c.reason), 1) << logs.text();
    EXPECT_EQ(logs.count("the models run on XNNPACK"), 1) << logs.text();
    first.invoke();
    EXPECT_TRUE(std::isfinite(first.output(0)[0]));
    // Asked for by name, the engine that cannot run is an error.
    EXPECT_THROW(Interpreter(model, {}, Engine::OnnxRuntime), OsError);
  }
}

// Every landmark the landmarkers publish, in pixels of the picture, per target and frame: two
// frames, the first found by the detector, the second tracked from the first.
using Published = std::vector<std::vector<cv::Point2d>>;

Published pixels(const std::vector<std::vector<NormalizedLandmark>>& targets, const cv::Mat& img) {
  Published out;
  for (const auto& t : targets) {
    auto& points = out.emplace_back();
    for (const auto& p : t) points.emplace_back(p.x * img.cols, p.y * img.rows);
  }
  return out;
}

template <class Impl, class Options, class Landmarks>
Published published(const Options& options, const cv::Mat& img, Landmarks landmarks) {
  Impl lm(options);
  Published all;
  for (std::int64_t ts : {1, 2}) {
    const Published frame = pixels(landmarks(lm.detect_for_video(img, ts)), img);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  return all;
}

// What each landmarker publishes on the product's engines and on XNNPACK alone agrees within
// 0.01 px on every point of a detected frame. A tracked frame crops where the previous frame's
// own landmarks point, so the roads no longer feed the landmark model the same pixels and the
// body's points drift further apart (1e-2 px, against 7e-4 on the first frame): 0.05 px there.
TEST(EngineChoice, LandmarkersPublishTheSameLandmarksOnBothRoads) {
  REQUIRE_ONNX_RUNTIME();
  const cv::Mat body = load_rgb("messi5.jpg");
  const cv::Mat hand = body(cv::Rect{300, 110, 100, 100}).clone();
  const cv::Mat face = load_rgb("astronaut.png");
  PoseLandmarkerOptions pose;
  pose.model_asset_path = model_path("pose_landmarker_lite.task");
  pose.num_threads = 1;
  HandLandmarkerOptions hands;
  hands.model_asset_path = model_path("hand_landmarker.task");
  hands.num_threads = 1;
  FaceLandmarkerOptions faces;
  faces.model_asset_path = model_path("face_landmarker.task");
  faces.num_threads = 1;
  const auto run_all = [&] {
    return std::vector<Published>{
        published<PoseLandmarkerImpl>(pose, body, [](const auto& r) { return r.pose_landmarks; }),
        published<HandLandmarkerImpl>(hands, hand, [](const auto& r) { return r.hand_landmarks; }),
        published<FaceLandmarkerImpl>(faces, face, [](const auto& r) { return r.face_landmarks; }),
    };
  };
  const std::vector<Published> chosen = run_all();
  std::vector<Published> xnnpack;
  {
    const RuntimeLibrary off(std::nullopt);
    xnnpack = run_all();
  }
  const char* names[] = {"pose", "hand", "face"};
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    SCOPED_TRACE(names[k]);
    ASSERT_EQ(chosen[k].size(), 2u);  // one target on each of the two frames
    ASSERT_EQ(chosen[k].size(), xnnpack[k].size());
    for (std::size_t t = 0; t < chosen[k].size(); ++t) {
      ASSERT_EQ(chosen[k][t].size(), xnnpack[k][t].size());
      double worst = 0;
      for (std::size_t i = 0; i < chosen[k][t].size(); ++i)
        worst = std::max(worst, cv::norm(chosen[k][t][i] - xnnpack[k][t][i]));
      std::printf("%s landmarks, frame %zu: largest difference %.2e px\n", names[k], t + 1, worst);
      EXPECT_LE(worst, t == 0 ? 0.01 : 0.05) << "frame " << t + 1;
    }
  }
}

// A bilinear resize with both align_corners and half_pixel_centers: XNNPACK takes it (as
// align_corners), ONNX has no coordinate mode for the blend.
std::vector<std::uint8_t> resize_model() {
  flatbuffers::FlatBufferBuilder b;
  const std::vector<int> in_shape{1, 4, 4, 2}, out_shape{1, 8, 8, 2}, size_shape{2};
  const std::vector<std::uint8_t> size_bytes{8, 0, 0, 0, 8, 0, 0, 0};
  auto t0 = tfl::CreateTensor(b, b.CreateVector(in_shape), tfl::TensorType_FLOAT32, 0, b.CreateString("in"));
  auto t1 = tfl::CreateTensor(b, b.CreateVector(size_shape), tfl::TensorType_INT32, 1, b.CreateString("size"));
  auto t2 = tfl::CreateTensor(b, b.CreateVector(out_shape), tfl::TensorType_FLOAT32, 0, b.CreateString("out"));
  auto code = tfl::CreateOperatorCode(b, 23, 0, 1, 23);
  auto options = tfl::CreateResizeBilinearOptions(b, true, true);
  const std::vector<int> ins{0, 1}, outs{2}, graph_in{0};
  auto op = tfl::CreateOperator(b, 0, b.CreateVector(ins), b.CreateVector(outs),
                                tfl::BuiltinOptions_ResizeBilinearOptions, options.Union());
  auto graph = tfl::CreateSubGraph(b, b.CreateVector(std::vector{t0, t1, t2}), b.CreateVector(graph_in),
                                   b.CreateVector(outs), b.CreateVector(std::vector{op}));
  auto empty = tfl::CreateBuffer(b);
  auto size = tfl::CreateBuffer(b, b.CreateVector(size_bytes));
  auto model = tfl::CreateModel(b, 3, b.CreateVector(std::vector{code}), b.CreateVector(std::vector{graph}), 0,
                                b.CreateVector(std::vector{empty, size}));
  tfl::FinishModelBuffer(b, model);
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// ONNX Runtime copies the weights into its session, so the model lets go of its own copy once the
// session is built; a second session (one output, so a graph of its own) reads them again from
// the file and computes what the first does.
TEST(EngineChoice, OnOnnxRuntimeTheModelLetsGoOfItsWeights) {
  REQUIRE_ONNX_RUNTIME();
  velmora::testing::TempDir dir;
  const auto file = dir.path() / "hand.tflite";
  std::filesystem::copy_file(model_path("hand_landmark_lite.tflite"), file);
  const auto model = TfliteModel::load_file(file.string());
  const std::weak_ptr<const ModelConstants> loaded = model->constants();
  Interpreter all(model, {}, Engine::OnnxRuntime);
  EXPECT_TRUE(loaded.expired());
  const std::string first = model->tensors()[model->outputs()[0]].name;
  Interpreter one(model, {.num_threads = 1, .outputs = {first}}, Engine::OnnxRuntime);
  const auto& shape = all.input_shape();
  const std::size_t n = static_cast<std::size_t>(shape[1]) * shape[2] * shape[3];
  const auto input = random_input(MODELS[3], n);
  std::copy(input.begin(), input.end(), all.input());
  std::copy(input.begin(), input.end(), one.input());
  all.invoke();
  one.invoke();
  ASSERT_EQ(one.output_size(0), all.output_size(0));
  for (std::size_t k = 0; k < all.output_size(0); ++k) {
    EXPECT_NEAR(one.output(0)[k], all.output(0)[k], 1e-4f * (1.0f + std::abs(all.output(0)[k]))) << "at " << k;
  }
}

// The threads the runtime starts for its sessions, named by our start function.
int runtime_workers() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "ort-intra-op";
  }
  return n;
}

// A session runs at most two intra-op threads whatever the setting asks (the caller's thread and
// one worker); one thread starts no worker; the worker ends with the session.
TEST(EngineChoice, ASessionRunsAtMostTwoThreads) {
  REQUIRE_ONNX_RUNTIME();
  const int before = runtime_workers();
  for (const auto& [asked, workers] : {std::pair{1, 0}, std::pair{2, 1}, std::pair{4, 1}, std::pair{8, 1}}) {
    const auto model = TfliteModel::load_file(model_path("hand_landmark_lite.tflite"));
    {
      Interpreter interp(model, {.num_threads = asked, .outputs = {}}, Engine::OnnxRuntime);
      EXPECT_EQ(runtime_workers() - before, workers) << asked << " threads asked";
      for (int k = 0; k < 224 * 224 * 3; ++k) interp.input()[k] = 0.5f;
      interp.invoke();
      EXPECT_TRUE(std::isfinite(interp.output(0)[0]));
    }
    EXPECT_EQ(runtime_workers(), before) << asked << " threads asked";
  }
}

TEST(EngineChoice, AModelTheConversionDoesNotCoverStaysOnXnnpack) {
  REQUIRE_ONNX_RUNTIME();
  const auto model = TfliteModel::load_bytes(resize_model(), "resize.tflite");
  velmora::testing::LogCapture logs;
  Interpreter first(model), second(model);
  EXPECT_EQ(first.engine(), Engine::Xnnpack);
  EXPECT_EQ(second.engine(), Engine::Xnnpack);
  EXPECT_EQ(logs.count("Model resize.tflite cannot be written for ONNX Runtime: operator 0 (RESIZE_BILINEAR) has "
                       "both align_corners and half_pixel_centers; it runs on XNNPACK"),
            1)
      << logs.text();
  for (int k = 0; k < 32; ++k) first.input()[k] = static_cast<float>(k);
  first.invoke();
  EXPECT_FLOAT_EQ(first.output(0)[0], 0.0f);
  EXPECT_THROW(Interpreter(model, {}, Engine::OnnxRuntime), ValueError);
}

// The conversion refuses what it does not expect instead of writing a wrong graph.
TEST(EngineChoice, TensorsOfMoreThanFourDimensionsAreRefused) {
  REQUIRE_ONNX_RUNTIME();
  flatbuffers::FlatBufferBuilder b;
  const std::vector<int> shape{1, 2, 2, 2, 2};
  auto t0 = tfl::CreateTensor(b, b.CreateVector(shape), tfl::TensorType_FLOAT32, 0, b.CreateString("in"));
  auto t1 = tfl::CreateTensor(b, b.CreateVector(shape), tfl::TensorType_FLOAT32, 0, b.CreateString("out"));
  auto code = tfl::CreateOperatorCode(b, 14, 0, 1, 14);  // LOGISTIC
  const std::vector<int> ins{0}, outs{1};
  auto op = tfl::CreateOperator(b, 0, b.CreateVector(ins), b.CreateVector(outs));
  auto graph = tfl::CreateSubGraph(b, b.CreateVector(std::vector{t0, t1}), b.CreateVector(ins), b.CreateVector(outs),
                                   b.CreateVector(std::vector{op}));
  auto model_fb = tfl::CreateModel(b, 3, b.CreateVector(std::vector{code}), b.CreateVector(std::vector{graph}), 0,
                                   b.CreateVector(std::vector{tfl::CreateBuffer(b)}));
  tfl::FinishModelBuffer(b, model_fb);
  const auto model = TfliteModel::load_bytes(
      std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()), "five.tflite");
  try {
    Interpreter(model, {}, Engine::OnnxRuntime);
    ADD_FAILURE() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("has 5 dimensions"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Interpreter(model).engine(), Engine::Xnnpack);
}

// An engine's worker thread counts its whole CPU time: while it lives, read from any thread,
// and once when it has ended.
TEST(ModelCpu, AWorkerThreadCountsItsWholeTime) {
  auto thread_cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  constexpr std::int64_t BURN_NS = 20'000'000;
  std::mutex mu;
  std::condition_variable cv;
  bool burnt = false, done = false;
  const std::int64_t before = model_cpu_ns();
  std::thread worker([&] {
    const ModelWorkerThread counted;
    volatile double sink = 0;
    while (thread_cpu_ns() < BURN_NS) sink = sink + 1.0;
    std::unique_lock lock(mu);
    burnt = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return burnt; });
  }
  const std::int64_t during = model_cpu_ns() - before;
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  worker.join();
  const std::int64_t after = model_cpu_ns() - before;
  EXPECT_GE(during, BURN_NS);
  EXPECT_GE(after, during);
  EXPECT_LT(after, 2 * during);  // counted once, not again when it ended
}

}  // namespace
}  // namespace velmora::vision
