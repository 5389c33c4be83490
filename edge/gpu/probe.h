#pragma once
// Whether this machine can run the GPU body backend, with the reason in words, and whether
// TensorRT is there: asked by the dashboard on every poll and by the settings write before it
// selects the GPU backend. Both answers are computed once (loading what they need of the stack
// only then) and kept until a download lands (forget_probe). Thread-safe; a first call may
// take seconds (loading the runtime, nvidia-smi).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/runtime.h"

namespace velmora::gpu {

struct ProbeAnswer {
  bool available = false;
  std::string reason;
  bool operator==(const ProbeAnswer&) const = default;
};

// Loads the whole-body model runner, throwing when it cannot (none: the runner is part of the
// program and always there).
using RunnerCheck = std::function<void()>;

class CapabilityProbe {
 public:
  CapabilityProbe(GpuRuntime& runtime, RunnerCheck runner = {},
                  std::vector<std::string> nvidia_smi = {"nvidia-smi"});

  // (available, reason). Throws only what GpuRuntime::activate throws (nothing is cached then).
  ProbeAnswer probe();
  // Whether TensorRT's libraries are loadable. Throws only what activate throws.
  bool tensorrt_present();
  // The first graphics card nvidia-smi names, "unknown" when it cannot tell within 10 s.
  std::string gpu_name() const;
  // Drops both answers (a download has landed).
  void forget_probe();

 private:
  GpuRuntime& runtime_;
  RunnerCheck runner_;
  std::vector<std::string> nvidia_smi_;
  mutable std::mutex mu_;
  std::optional<ProbeAnswer> probe_;
  std::optional<bool> trt_;
};

// Whether the runner and a GPU build of ONNX Runtime can be loaded now, from wherever the
// search path finds them. A CPU-only runtime on the path does not count (it cannot run the
// GPU backend, so it must not keep the download from fetching the GPU build). A runtime that
// is found but will not load is logged ("RTMW libraries are present but will not import: %s")
// and thrown.
bool libraries_present(GpuRuntime& runtime, const RunnerCheck& runner = {});

}  // namespace velmora::gpu
