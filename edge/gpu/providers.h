#pragma once
// The provider chains of the whole-body model's tools and the checks that sessions really run
// on the GPU. ONNX Runtime hands every part of a model that a provider cannot take to the next
// one, and falls back to the CPU without an error; the checks turn that fallback into a failed
// start instead of a body loop twenty times slower.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "gpu/session.h"

namespace velmora::gpu {

// Operators the person detector keeps off TensorRT (its post-processing).
inline constexpr const char* DETECTOR_TRT_EXCLUDE = "NonMaxSuppression,NonZero,RoiAlign,TopK";
// The whole-body model runner's package, named in the session check's error.
inline constexpr const char* RUNNER_PACKAGE = "rtmlib";

// The plain chain of a device: CUDA then the CPU for exactly "cuda", the CPU alone for any
// other device. The whole-body runner's sessions and the matting model open on it.
ProviderChain device_providers(const std::string& device);

// The chain for this machine, best first. `accel_cfg` is the `rtmw.accel` mapping (empty when
// absent): `tensorrt` (absent = off), `fp16` (absent = true) and `engine_cache` (required when
// TensorRT is asked for and loadable; relative to `project_root`, created). `setup_tensorrt`
// is called only when TensorRT is asked for (GpuRuntime::setup_tensorrt_dlls).
ProviderChain accel_providers(const Json& accel_cfg, const std::string& device,
                              const std::filesystem::path& project_root, const std::function<bool()>& setup_tensorrt);

// The person detector's chain: the TensorRT entry gets `trt_op_types_to_exclude`; the chain
// given is not changed.
ProviderChain detector_providers(const ProviderChain& providers);

// Whether the chain starts with TensorRT (a TensorRT entry with options).
bool chain_on_tensorrt(const ProviderChain& chain);

// One tool of the whole-body model runner: its model file and its current session.
struct ModelTool {
  std::filesystem::path onnx_model;
  std::unique_ptr<InferenceSession> session;
};

// What a session check looks at: a solution's own session and its tools (none = absent).
struct SolutionView {
  const InferenceSession* session = nullptr;
  const ModelTool* det_model = nullptr;
  const ModelTool* pose_model = nullptr;
  const ModelTool* model = nullptr;
};

using SessionMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The active providers of every session of the solution ("session", "det_model", "pose_model",
// "model", in that order). Throws RuntimeError when there is none to check.
SessionMap session_providers(const SolutionView& solution, const std::string& label);
// Throws RuntimeError naming the first session that is not on CUDA.
void assert_sessions_cuda(const SolutionView& solution, const std::string& label);

}  // namespace velmora::gpu
