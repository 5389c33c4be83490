/*
 * Answers whether the CUDA and TensorRT parts of the stack can be used, by really loading them
 * through GpuRuntime. probe() tries the runner check, then the runtime library, then its provider
 * list, and stops at the first that fails; tensorrt_present() goes its own way through the library
 * setup. Both keep their answer under one mutex until forget_probe() drops it. libraries_present()
 * asks a similar question for the download, but caches nothing and passes load failures on.
 */
#include "gpu/probe.h"

#include <algorithm>

#include "core/logging.h"
#include "gpu/providers.h"
#include "platform/child_process.h"

namespace velmora::gpu {

namespace {

Logger log() {
  static Logger l = get_logger("edge.rtmw_runtime");
  return l;
}

// The kind of a load failure, for the probe's reason.
std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const LibraryNotFoundError*>(&e)) return "library not found";
  if (dynamic_cast<const OsError*>(&e)) return "library does not load";
  return "load error";
}

bool has_cuda(const std::vector<std::string>& providers) {
  return std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end();
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

CapabilityProbe::CapabilityProbe(GpuRuntime& runtime, RunnerCheck runner, std::vector<std::string> nvidia_smi)
    : runtime_(runtime), runner_(std::move(runner)), nvidia_smi_(std::move(nvidia_smi)) {}

ProbeAnswer CapabilityProbe::probe() {
  {
    std::lock_guard lock(mu_);
    if (probe_) return *probe_;
  }
  // Outside the try blocks below: a throw here leaves probe_ empty, so the next call tries again,
  // while the failures caught below become answers and stay cached. The lock is not held during
  // this work, so two early callers may each do it.
  runtime_.activate();
  const ProbeAnswer answer = [&]() -> ProbeAnswer {
    try {
      if (runner_) runner_();
    } catch (const std::exception& e) {
      return {false, std::string(RUNNER_PACKAGE) + " is not installed (" + kind_of(e) + ")"};
    }
    std::shared_ptr<OnnxRuntime> rt;
    try {
      rt = runtime_.load_onnxruntime();
    } catch (const std::exception& e) {
      return {false, "onnxruntime is not installed (" + kind_of(e) + ")"};
    }
    std::vector<std::string> providers;
    try {
      providers = rt->available_providers();
    } catch (const std::exception& e) {
      return {false, std::string("onnxruntime could not list providers: ") + e.what()};
    }
    if (!has_cuda(providers))
      return {false, "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x slower)"};
    return {true, "CUDA available on " + gpu_name()};
  }();
  std::lock_guard lock(mu_);
  probe_ = answer;
  return answer;
}

// A false is cached like a true: setup_tensorrt_dlls() turns its own failures into false, so
// TensorRT is not looked for again until forget_probe().
bool CapabilityProbe::tensorrt_present() {
  {
    std::lock_guard lock(mu_);
    if (trt_) return *trt_;
  }
  runtime_.activate();
  const bool present = runtime_.setup_tensorrt_dlls();
  std::lock_guard lock(mu_);
  trt_ = present;
  return present;
}

std::string CapabilityProbe::gpu_name() const {
  try {
    std::vector<std::string> argv = nvidia_smi_;
    argv.push_back("--query-gpu=name");
    argv.push_back("--format=csv,noheader");
    const auto r = platform::run_command(argv, std::chrono::seconds(10));
    const std::string out = trim(r.out);
    // With two cards the output is two lines and only the first is kept; with one card find()
    // gives npos and substr() takes the whole text.
    if (r.exit_status == 0 && !out.empty()) return out.substr(0, out.find('\n'));
  } catch (const std::exception&) {
    // missing program or time-out: the name is simply not known
  }
  return "unknown";
}

void CapabilityProbe::forget_probe() {
  {
    std::lock_guard lock(mu_);
    probe_.reset();
    trt_.reset();
  }
  runtime_.loader().forget_cached_lookups();
}

bool libraries_present(GpuRuntime& runtime, const RunnerCheck& runner) {
  try {
    if (runner) runner();
    if (!runtime.find_onnxruntime()) return false;
    const auto rt = runtime.load_onnxruntime();
    // A CPU build is not the GPU stack: the download must still fetch it.
    return has_cuda(rt->available_providers());
  } catch (const LibraryNotFoundError&) {
    return false;
  } catch (const std::exception& e) {
    log()->error("RTMW libraries are present but will not import: {}", e.what());
    throw;
  }
}

}  // namespace velmora::gpu
