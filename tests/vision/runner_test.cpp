// The model runner on the real models: every model agrees with the loop oracle on both engines,
// and damaged or unsupported model files fail with an error that names the file, never a crash.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/core.hpp>
#include <random>

#include "core/errors.h"
#include "fixtures.h"
#include "reference_executor.h"
#include "support/damaged_zip.h"
#include "support/temp_dir.h"
#include "vision/interpreter.h"
#include "vision/model_bundle.h"
#include "vision/model_cpu.h"
#include "vision/tflite_model.h"
#include "vision/tflite_schema_generated.h"

namespace velmora::vision {
namespace {

using testing::load_rgb;
using testing::model_path;
using testing::to_input;

struct ModelCase {
  const char* file;
  float lo, hi;  // input range
  const char* image;
  double tolerance = 1e-4;  // of the output's largest magnitude
};

const ModelCase MODELS[] = {
    {"pose_landmark_lite.tflite", 0, 1, "messi5.jpg"},
    // The full pose model's segmentation logits hold elements that float32 itself cannot
    // reproduce to 1e-4: a plain float32 loop differs from the double oracle by 1.2e-4 of the
    // output's scale at the same element, so the bound here is that of float32 arithmetic.
    {"pose_landmark_full.tflite", 0, 1, "messi5.jpg", 2.5e-4},
    {"pose_detection.tflite", -1, 1, "messi5.jpg"},
    {"hand_landmark_lite.tflite", 0, 1, "messi5.jpg"},
    {"hand_landmark_full.tflite", 0, 1, "messi5.jpg"},
    {"palm_detection_lite.tflite", 0, 1, "messi5.jpg"},
    {"palm_detection_full.tflite", 0, 1, "messi5.jpg"},
    {"face_detection_short_range.tflite", -1, 1, "astronaut.png"},
    {"face_landmark.tflite", 0, 1, "astronaut.png"},
};

class RunnerAgreesWithOracle : public ::testing::TestWithParam<std::tuple<ModelCase, Engine>> {};

TEST_P(RunnerAgreesWithOracle, EveryOutputWithin1e4Relative) {
  const auto& [c, engine] = GetParam();
  auto model = TfliteModel::load_file(model_path(c.file));
  Interpreter interp(model, {.num_threads = 2, .outputs = {}}, engine);
  const auto& shape = interp.input_shape();
  ASSERT_EQ(shape.size(), 4u);
  const auto input = to_input(load_rgb(c.image), shape[2], shape[1], c.lo, c.hi);
  std::copy(input.begin(), input.end(), interp.input());
  interp.invoke();
  const auto expected = testing::run_reference(*model, {input});
  ASSERT_EQ(static_cast<std::size_t>(interp.output_count()), expected.size());
  for (int o = 0; o < interp.output_count(); ++o) {
    SCOPED_TRACE(model->tensors()[model->outputs()[o]].name);
    ASSERT_EQ(interp.output_size(o), expected[o].size());
    double scale = 0, worst = 0;
    for (float e : expected[o]) scale = std::max(scale, std::abs(static_cast<double>(e)));
    for (std::size_t k = 0; k < expected[o].size(); ++k) {
      ASSERT_TRUE(std::isfinite(interp.output(o)[k]));
      worst = std::max(worst, std::abs(static_cast<double>(interp.output(o)[k]) - expected[o][k]));
    }
    EXPECT_LE(worst, c.tolerance * std::max(scale, 1e-6)) << "largest difference " << worst << " at scale " << scale;
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, RunnerAgreesWithOracle,
                         ::testing::Combine(::testing::ValuesIn(MODELS),
                                            ::testing::Values(Engine::Xnnpack, Engine::OnnxRuntime)),
                         [](const auto& info) {
                           const std::string n = std::get<0>(info.param).file;
                           return n.substr(0, n.find('.')) + "_" + engine_name(std::get<1>(info.param));
                         });

TEST(Interpreter, PrunedOutputsMatchTheFullGraph) {
  auto model = TfliteModel::load_file(model_path("pose_landmark_lite.tflite"));
  Interpreter full(model, {.num_threads = 1, .outputs = {}});
  Interpreter landmarks_only(model, {.num_threads = 1, .outputs = {"Identity", "Identity_4"}});
  const auto input = to_input(load_rgb("messi5.jpg"), 256, 256, 0, 1);
  std::copy(input.begin(), input.end(), full.input());
  std::copy(input.begin(), input.end(), landmarks_only.input());
  full.invoke();
  landmarks_only.invoke();
  ASSERT_EQ(landmarks_only.output_count(), 2);
  for (int k = 0; k < 195; ++k) EXPECT_FLOAT_EQ(landmarks_only.output(0)[k], full.output(0)[k]);
  for (int k = 0; k < 117; ++k) EXPECT_FLOAT_EQ(landmarks_only.output(1)[k], full.output(4)[k]);
  EXPECT_THROW(Interpreter(model, {.outputs = {"no_such_output"}}), KeyError);
}

// The process-wide count of CPU time inside invokes (what the pipeline benchmark splits a
// frame's CPU by): an invoke on one thread adds its own thread's time, never more.
TEST(Interpreter, InvokesAreCountedInTheModelCpuTotal) {
  auto thread_cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  Interpreter interp(TfliteModel::load_file(model_path("face_landmark.tflite")), {.num_threads = 1, .outputs = {}});
  const std::int64_t counted0 = model_cpu_ns(), thread0 = thread_cpu_ns();
  for (int i = 0; i < 3; ++i) interp.invoke();
  const std::int64_t counted = model_cpu_ns() - counted0, thread = thread_cpu_ns() - thread0;
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, thread);
}

// The hand model only knows upright hands: Messi's left hand points to the image's right, and
// turned a quarter counter-clockwise (fingers up) the model is sure of it.
TEST(Interpreter, UprightHandCropGivesHighPresence) {
  auto model = TfliteModel::load_file(model_path("hand_landmark_lite.tflite"));
  Interpreter interp(model, {.num_threads = 1, .outputs = {"Identity_1"}});
  const cv::Mat hand = load_rgb("messi5.jpg")(cv::Rect(323, 125, 70, 70));
  auto presence = [&](const cv::Mat& crop) {
    const auto input = to_input(crop, 224, 224, 0, 1);
    std::copy(input.begin(), input.end(), interp.input());
    interp.invoke();
    return interp.output(0)[0];
  };
  cv::Mat upright;
  cv::rotate(hand, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
  EXPECT_GT(presence(upright), 0.8f);
  EXPECT_LT(presence(hand), 0.5f);
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void expect_value_error_naming(const std::vector<std::uint8_t>& bytes, const std::string& name,
                               const std::string& fragment = "") {
  try {
    TfliteModel::load_bytes(bytes, name);
    ADD_FAILURE() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    if (!fragment.empty()) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
}

TEST(TfliteModel, TruncatedAndCorruptFilesFailCleanly) {
  const auto good = read_bytes(model_path("face_detection_short_range.tflite"));
  for (std::size_t len : {std::size_t{0}, std::size_t{7}, std::size_t{64}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(len);
    expect_value_error_naming(std::vector<std::uint8_t>(good.begin(), good.begin() + len), "short.tflite");
  }
  // Random damage anywhere: either a clean error or a model that still passes every check.
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 200; ++trial) {
    auto bad = good;
    for (int k = 0; k < 8; ++k) {
      // Most damage lands in the header and tables, where the structure is.
      const std::size_t span = trial % 2 ? bad.size() : std::min<std::size_t>(bad.size(), 4096);
      bad[rng() % span] = static_cast<std::uint8_t>(rng());
    }
    try {
      TfliteModel::load_bytes(bad, "fuzzed.tflite");
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("fuzzed.tflite"), std::string::npos);
    }
  }
}

TEST(TfliteModel, MissingFileIsFileNotFound) {
  EXPECT_THROW(TfliteModel::load_file("/nonexistent/model.tflite"), FileNotFoundError);
}

// A one-operator model built with the schema, for the unsupported cases.
std::vector<std::uint8_t> tiny_model(int builtin_code, const std::string& custom_code, tfl::TensorType input_type) {
  flatbuffers::FlatBufferBuilder b;
  const std::vector<int> shape{1, 4};
  auto t0 = tfl::CreateTensor(b, b.CreateVector(shape), input_type, 0, b.CreateString("in"));
  auto t1 = tfl::CreateTensor(b, b.CreateVector(shape), tfl::TensorType_FLOAT32, 0, b.CreateString("out"));
  auto code = tfl::CreateOperatorCode(b, static_cast<std::int8_t>(std::min(builtin_code, 127)),
                                      custom_code.empty() ? 0 : b.CreateString(custom_code), 1, builtin_code);
  const std::vector<int> ins{0}, outs{1};
  auto op = tfl::CreateOperator(b, 0, b.CreateVector(ins), b.CreateVector(outs));
  auto graph = tfl::CreateSubGraph(b, b.CreateVector(std::vector{t0, t1}), b.CreateVector(ins), b.CreateVector(outs),
                                   b.CreateVector(std::vector{op}));
  auto empty = tfl::CreateBuffer(b);
  auto model = tfl::CreateModel(b, 3, b.CreateVector(std::vector{code}), b.CreateVector(std::vector{graph}), 0,
                                b.CreateVector(std::vector{empty}));
  tfl::FinishModelBuffer(b, model);
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(TfliteModel, UnsupportedContentIsNamed) {
  struct Case {
    const char* name;
    int code;
    const char* custom;
    tfl::TensorType type;
    const char* fragment;
  };
  const Case cases[] = {
      {"custom operator", 32, "Landmarks2TransformMatrix", tfl::TensorType_FLOAT32, "Landmarks2TransformMatrix"},
      {"builtin the runner lacks", 47, "", tfl::TensorType_FLOAT32, "EXP"},
      {"int8 tensor", 14, "", tfl::TensorType_INT8, "INT8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_value_error_naming(tiny_model(c.code, c.custom, c.type), "tiny.tflite", c.fragment);
  }
  // The same builder with a supported operator loads and runs.
  auto model = TfliteModel::load_bytes(tiny_model(14, "", tfl::TensorType_FLOAT32), "tiny.tflite");
  Interpreter interp(model);
  for (int k = 0; k < 4; ++k) interp.input()[k] = static_cast<float>(k);
  interp.invoke();
  EXPECT_NEAR(interp.output(0)[0], 0.5f, 1e-6);
  EXPECT_NEAR(interp.output(0)[3], 1.0f / (1.0f + std::exp(-3.0f)), 1e-6);
}

// The first output of `interp` on a fixed input in [-1, 1].
std::vector<float> output_on_fixed_input(Interpreter& interp) {
  std::size_t n = 1;
  for (int d : interp.input_shape()) n *= static_cast<std::size_t>(d);
  for (std::size_t k = 0; k < n; ++k) interp.input()[k] = static_cast<float>((k * 37) % 101) / 50.0f - 1.0f;
  interp.invoke();
  return std::vector<float>(interp.output(0), interp.output(0) + interp.output_size(0));
}

// The model holds its weights until a runtime is built from it; then they live as long as the
// runtimes that read them, and a later runtime reads them again from the file and computes the
// same. A file that no longer holds the graph, or is gone, is an error naming it, never wrong
// weights. A model read from bytes, with nothing to read again, keeps its weights.
TEST(TfliteModel, WeightsLiveWithTheirRuntimesAndAreReadAgainFromTheFile) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / "face.tflite";
  std::filesystem::copy_file(model_path("face_detection_short_range.tflite"), file);
  const auto model = TfliteModel::load_file(file.string());
  const std::weak_ptr<const ModelConstants> loaded = model->constants();
  std::vector<float> before;
  {
    Interpreter first(model, {}, Engine::Xnnpack);
    EXPECT_FALSE(loaded.expired()) << "the XNNPACK runtime reads them";
    before = output_on_fixed_input(first);
  }
  EXPECT_TRUE(loaded.expired());
  {
    Interpreter again(model, {}, Engine::Xnnpack);
    EXPECT_EQ(output_on_fixed_input(again), before);
  }

  std::filesystem::copy_file(model_path("palm_detection_lite.tflite"), file,
                             std::filesystem::copy_options::overwrite_existing);
  try {
    Interpreter changed(model, {}, Engine::Xnnpack);
    ADD_FAILURE() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("changed since it was loaded"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  std::filesystem::remove(file);
  EXPECT_THROW(Interpreter gone(model, {}, Engine::Xnnpack), OsError);

  const auto from_bytes =
      TfliteModel::load_bytes(read_bytes(model_path("face_detection_short_range.tflite")), "face.tflite");
  const std::weak_ptr<const ModelConstants> kept = from_bytes->constants();
  { Interpreter once(from_bytes, {}, Engine::Xnnpack); }
  EXPECT_FALSE(kept.expired());
}

TEST(ModelBundle, AMemberReadsItsWeightsAgainFromTheBundle) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / "pose.task";
  std::filesystem::copy_file(model_path("pose_landmarker_lite.task"), file);
  const auto model = ModelBundle(file.string()).model("pose_detector.tflite");
  std::vector<float> before;
  {
    Interpreter first(model, {}, Engine::Xnnpack);
    before = output_on_fixed_input(first);
  }
  Interpreter again(model, {}, Engine::Xnnpack);
  EXPECT_EQ(output_on_fixed_input(again), before);
}

// A member whose bytes no longer match its recorded CRC (4096 bytes inverted mid-member) is
// refused when the bundle is read, naming the bundle, the member and the remedy; the other
// bundles and a good copy of the same one still load.
TEST(ModelBundle, AMemberThatFailsItsCrcIsRefused) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / "hand_landmarker.task";
  std::filesystem::copy_file(model_path("hand_landmarker.task"), file);
  EXPECT_TRUE(ModelBundle(file.string()).has("hand_detector.tflite"));
  velmora::testing::invert_zip_member_bytes(file, "hand_detector.tflite", 100'000, 4096);
  try {
    ModelBundle damaged(file.string());
    ADD_FAILURE() << "a damaged member was read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Model bundle " + file.string() +
                                         ": member hand_detector.tflite is damaged (CRC error); run tools/install.sh, "
                                         "which fetches it again");
  }
}

TEST(ModelBundle, ReadsMembersAndNamesWhatIsWrong) {
  ModelBundle bundle(model_path("pose_landmarker_lite.task"));
  EXPECT_TRUE(bundle.has("pose_detector.tflite"));
  EXPECT_TRUE(bundle.has("pose_landmarks_detector.tflite"));
  EXPECT_EQ(bundle.model("pose_detector.tflite")->outputs().size(), 2u);
  try {
    bundle.model("hand_detector.tflite");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("hand_detector.tflite"), std::string::npos);
  }
  velmora::testing::TempDir dir;
  const auto not_zip = dir.write("broken.task", "this is not a zip file");
  EXPECT_THROW(ModelBundle(not_zip.string()), ValueError);
  EXPECT_THROW(ModelBundle((dir / "missing.task").string()), FileNotFoundError);
}

}  // namespace
}  // namespace velmora::vision
