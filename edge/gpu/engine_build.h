#pragma once
// TensorRT engine builds. TensorRT compiles an engine for the graphics card at hand, once per
// machine and model, which takes minutes; the compile runs in a child process of its own (the
// program started with --build-tensorrt-engine), one at a time in the whole program, stopped
// after 30 minutes, while the rest of the program keeps running. A finished build leaves a
// marker file beside the engines, named after the model file and a digest of its name, size,
// modification time and TensorRT options, so the same file with the same options never builds
// again. Called by the whole-body detector's start and by the GPU backend download; the web
// server and the pipeline's stall watch read the build status at any time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "gpu/providers.h"
#include "gpu/session.h"

namespace velmora::gpu {

class GpuRuntime;

inline constexpr int BUILDS_PER_START = 2;  // the pose model's engine, then the detector's
inline constexpr const char* POSE_LABEL = "RTMW3D pose";
inline constexpr const char* DETECTOR_LABEL = "YOLOX detector";
inline constexpr const char* ENGINE_BUILD_SWITCH = "--build-tensorrt-engine";

struct EngineBuildStatus {
  bool building = false;
  std::optional<std::string> label;
  double seconds = 0;  // since the build began, one decimal
  int step = 0;
  int of = BUILDS_PER_START;
  Json to_json() const;
};

using ProviderOptions = std::vector<std::pair<std::string, std::string>>;

// The JSON text whose SHA-1 names the marker: [file name, size, mtime seconds, options sorted
// by name as [name, value] pairs], ", " between elements, ASCII only ("true"/"false" option
// values written as JSON booleans). Throws FileNotFoundError when the model file is missing.
std::string engine_marker_key(const std::filesystem::path& model, const ProviderOptions& trt_options);
// "<model stem>.<first 16 hex digits of the key's SHA-1>.built" in the options' engine cache
// folder (`trt_engine_cache_path`).
std::filesystem::path engine_marker_path(const std::filesystem::path& model, const ProviderOptions& trt_options);
// The marker's content: the label and the model path, each on a line of its own.
std::string engine_marker_content(const std::string& label, const std::filesystem::path& model);
// The options handed to the child as one JSON object, and back.
std::string options_json(const ProviderOptions& options);
ProviderOptions options_from_json(const std::string& text);

struct EngineBuildOptions {
  // The child's program and its first arguments: the program itself and ENGINE_BUILD_SWITCH
  // (the model path and the options text follow).
  std::vector<std::string> command;
  std::filesystem::path working_dir;  // PROJECT_ROOT
  std::chrono::milliseconds limit{std::chrono::seconds(1800)};
};

class EngineBuilder {
 public:
  using Clock = std::function<double()>;  // monotonic seconds

  // Builds sessions with `factory`; `clock` is the monotonic clock (steady_clock when empty).
  EngineBuilder(EngineBuildOptions options, SessionFactory& factory, Clock clock = {});

  // Moves `tool` onto `chain`, building its TensorRT engine in a child first when the chain
  // starts with TensorRT and no marker says it is built. True when the tool now holds a new
  // session; false when it keeps its old one (a failed build, a session that would not open).
  // Throws when the marker cannot be computed (model file missing) or the child cannot start.
  bool retarget_session(ModelTool& tool, const ProviderChain& chain, const std::string& label);

  // Builds both engines of a loaded runner after the download: "no-tensorrt" when `chain` does
  // not start with TensorRT, "built" when both tools got a new session on the chain (the
  // detector is tried also when the pose model failed), else "failed" (the model runs on CUDA
  // and the build is tried again on the next start).
  std::string prepare_engines(ModelTool& pose_model, ModelTool& det_model, const ProviderChain& chain);

  // Starts a new sequence of BUILDS_PER_START builds (the status counts from 1 again).
  void begin_builds();
  EngineBuildStatus trt_build_status() const;

 private:
  bool build_engine_apart(const std::filesystem::path& model, const ProviderChain& chain, const std::string& label);
  double now() const;

  EngineBuildOptions options_;
  SessionFactory& factory_;
  Clock clock_;
  mutable std::mutex state_mu_;  // the status record: read whole, written whole
  std::optional<std::string> label_;
  double since_ = 0;
  int done_ = 0;
};

// The child's side (`velmora --build-tensorrt-engine MODEL OPTIONS`): sets the stack up, opens
// a session on TensorRT then CUDA, and answers 0 (on TensorRT, engine cached), 1 (another
// provider, or an error: its report on `err`), 2 (TensorRT not available here).
int run_engine_build_tool(const std::vector<std::string>& args, GpuRuntime& runtime, std::ostream& err);

}  // namespace velmora::gpu
