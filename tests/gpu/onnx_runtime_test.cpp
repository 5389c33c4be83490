// ONNX Runtime's CPU build (fetched by tools/install.sh) running a small model written at test
// time: named inputs and outputs, real results, and the providers a session really got.
#include "gpu/onnx_runtime.h"

#include <gtest/gtest.h>

#include "onnx_model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::gpu {
namespace {

using testing::onnx_model;
using testing::TempDir;

class OnnxRuntimeTest : public ::testing::Test {
 protected:
  // A skip or a fatal assertion here also keeps the test body from running, so the tests use
  // runtime and model without checking them. The skip covers a build without the header; a missing
  // library file is a failure instead.
  void SetUp() override {
    if (!OnnxRuntime::supported()) GTEST_SKIP() << "built without the ONNX Runtime header (run tools/install.sh)";
    ASSERT_TRUE(std::filesystem::exists(VELMORA_ONNXRUNTIME_LIBRARY))
        << "ONNX Runtime is missing: run tools/install.sh";
    runtime = OnnxRuntime::load(VELMORA_ONNXRUNTIME_LIBRARY);
    // sum = a + b; prod = sum * sum
    model = dir.write("addmul.onnx", onnx_model({{"Add", {"a", "b"}, "sum"}, {"Mul", {"sum", "sum"}, "prod"}},
                                                {"a", "b"}, {"sum", "prod"}, {2, 3}));
  }

  // The shape is fixed at 2 by 3, so a valid tensor needs six values, given row by row. The
  // bad-input test passes two to get a mismatch.
  static Tensor floats(std::vector<float> v) { return Tensor{{2, 3}, std::move(v)}; }

  // Declared before the other members, so it is destroyed after them and the model's folder
  // outlives the runtime handle.
  TempDir dir;
  std::shared_ptr<OnnxRuntime> runtime;
  std::filesystem::path model;
};

TEST_F(OnnxRuntimeTest, RunsAModelOnTheCpu) {
  EXPECT_FALSE(runtime->version().empty());
  const auto providers = runtime->available_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());

  OnnxSessionFactory factory(runtime);
  auto session = factory.create(model, {{"CPUExecutionProvider", {}}});
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"sum", "prod"}));
  EXPECT_EQ(session->providers(), (std::vector<std::string>{"CPUExecutionProvider"}));

  // Fourth element: 4 + -1 = 3 in sum, then 3 * 3 = 9 in prod. Small whole numbers are exact in
  // float, so plain equality is enough.
  const auto out = session->run({{"a", floats({1, 2, 3, 4, 5, 6})}, {"b", floats({1, 1, 1, -1, -1, -1})}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("sum").shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(out.at("sum").floats(), (std::vector<float>{2, 3, 4, 3, 4, 5}));
  EXPECT_EQ(out.at("prod").floats(), (std::vector<float>{4, 9, 16, 9, 16, 25}));

  // Naming outputs limits the result to them: sum is still needed to compute prod, but only prod
  // comes back. The last element is (1 + 2) squared, 9.
  const auto only = session->run({{"a", floats({0, 0, 0, 0, 0, 1})}, {"b", floats({0, 0, 0, 0, 0, 2})}}, {"prod"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only.at("prod").floats().back(), 9.0f);
}

TEST_F(OnnxRuntimeTest, GpuProvidersThatCannotBeAddedAreNotReported) {
  // The CPU build has neither CUDA nor TensorRT: the session comes up on the CPU, and says so.
  testing::LogCapture logs;
  // The log capture must already exist here, because the refusals are logged while the session is
  // being created. Each refused provider gives one line and the chain moves on to the next entry.
  auto session = runtime->create_session(
      model, {{"TensorrtExecutionProvider", {{"trt_fp16_enable", "1"}}}, {"CUDAExecutionProvider", {}},
              {"CPUExecutionProvider", {}}});
  EXPECT_EQ(session->providers(), (std::vector<std::string>{"CPUExecutionProvider"}));
  EXPECT_EQ(logs.count("CUDAExecutionProvider could not be added"), 1) << logs.text();
  EXPECT_EQ(logs.count("TensorrtExecutionProvider could not be added"), 1) << logs.text();
}

TEST_F(OnnxRuntimeTest, BadModelsAndInputsFailWithTheRuntimesMessage) {
  EXPECT_THROW(runtime->create_session(dir.write("junk.onnx", "not a model"), {}), RuntimeError);
  EXPECT_THROW(runtime->create_session(dir / "missing.onnx", {}), RuntimeError);
  auto session = runtime->create_session(model, {});
  // A missing input surfaces as RuntimeError, while a value count that disagrees with the shape, 2
  // against 2 * 3 = 6, is a ValueError.
  EXPECT_THROW(session->run({{"a", floats({1, 2, 3, 4, 5, 6})}}), RuntimeError);             // "b" missing
  EXPECT_THROW(session->run({{"a", floats({1, 2})}, {"b", floats({1, 2})}}), ValueError);  // size != shape
}

// Uses no fixture, so it needs no installed runtime. Both checks use the same path, so the
// absent-file case has to run before the junk file is written.
TEST(OnnxRuntimeLoad, FilesThatAreNotTheRuntimeAreRefused) {
  TempDir dir;
  EXPECT_THROW(OnnxRuntime::load(dir / "libonnxruntime.so.1"), OsError);
  EXPECT_THROW(OnnxRuntime::load(dir.write("libonnxruntime.so.1", "junk")), OsError);
}

}  // namespace
}  // namespace velmora::gpu
