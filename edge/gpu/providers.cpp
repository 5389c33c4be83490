/*
 * Builds the ordered provider lists that sessions are opened with, and reads back what opened
 * sessions really use. accel_providers() puts an optional TensorRT entry before the plain device
 * chain, and detector_providers() derives a second chain from such a list. On the checking side,
 * session_providers() gathers the active providers and assert_sessions_cuda() throws on the first
 * session without CUDA. No state is kept between calls.
 */
#include "gpu/providers.h"

#include <algorithm>

namespace velmora::gpu {
namespace fs = std::filesystem;

ProviderChain device_providers(const std::string& device) {
  if (device != "cuda") return {{"CPUExecutionProvider", {}}};
  return {{"CUDAExecutionProvider", {}}, {"CPUExecutionProvider", {}}};
}

ProviderChain accel_providers(const Json& accel_cfg, const std::string& device, const fs::path& project_root,
                              const std::function<bool()>& setup_tensorrt) {
  if (device != "cuda") return device_providers(device);
  ProviderChain chain;
  // Only a JSON true counts: a missing key, 1 or the string "true" all leave TensorRT off without
  // an error.
  const bool want_trt = accel_cfg.is_object() && accel_cfg.contains("tensorrt") &&
                        accel_cfg["tensorrt"].is_boolean() && accel_cfg["tensorrt"].get<bool>();
  if (want_trt && setup_tensorrt && setup_tensorrt()) {
    fs::path cache = json_string(accel_cfg, "engine_cache", "tuning section 'rtmw.accel'");
    // With project root /srv/app, "cache/trt" becomes /srv/app/cache/trt, whatever the working
    // directory is; an absolute path stays as given.
    if (cache.is_relative()) cache = project_root / cache;
    fs::create_directories(cache);
    bool fp16 = true;
    if (accel_cfg.contains("fp16")) fp16 = json_bool(accel_cfg, "fp16", "tuning section 'rtmw.accel'");
    chain.push_back({"TensorrtExecutionProvider",
                     {{"trt_engine_cache_enable", "true"},
                      {"trt_engine_cache_path", cache.string()},
                      {"trt_timing_cache_enable", "true"},
                      {"trt_fp16_enable", fp16 ? "true" : "false"}}});
  }
  for (ProviderEntry& e : device_providers(device)) chain.push_back(std::move(e));
  return chain;
}

bool chain_on_tensorrt(const ProviderChain& chain) {
  return !chain.empty() && chain.front().name == "TensorrtExecutionProvider" && !chain.front().options.empty();
}

ProviderChain detector_providers(const ProviderChain& providers) {
  ProviderChain out;
  for (const auto& e : providers) {
    if (e.name == "TensorrtExecutionProvider" && !e.options.empty()) {
      ProviderEntry copy{e.name, {}};
      // Copies all options but an earlier exclude list, so running an already derived chain
      // through here again still leaves exactly one such key.
      for (const auto& kv : e.options)
        if (kv.first != "trt_op_types_to_exclude") copy.options.push_back(kv);
      copy.options.emplace_back("trt_op_types_to_exclude", DETECTOR_TRT_EXCLUDE);
      out.push_back(std::move(copy));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

SessionMap session_providers(const SolutionView& solution, const std::string& label) {
  SessionMap map;
  if (solution.session) map.emplace_back("session", solution.session->providers());
  const std::pair<const char*, const ModelTool*> members[] = {
      {"det_model", solution.det_model}, {"pose_model", solution.pose_model}, {"model", solution.model}};
  for (const auto& [name, tool] : members)
    if (tool && tool->session) map.emplace_back(name, tool->session->providers());
  // An empty map would let assert_sessions_cuda() loop over nothing and pass, so finding no
  // session is an error in itself.
  if (map.empty())
    throw RuntimeError(label + ": no ONNX sessions found to check -- " + RUNNER_PACKAGE +
                       " internals have changed; stop and report before trusting any result");
  return map;
}

void assert_sessions_cuda(const SolutionView& solution, const std::string& label) {
  for (const auto& [name, providers] : session_providers(solution, label)) {
    // CUDA may stand anywhere in the list: TensorRT, CUDA, CPU passes, the CPU alone does not.
    if (std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end()) continue;
    std::string list = "[";
    for (std::size_t i = 0; i < providers.size(); ++i) list += (i ? ", '" : "'") + providers[i] + "'";
    list += "]";
    throw RuntimeError(label + "." + name + " is NOT on CUDA (active providers: " + list +
                       "). Silent CPU fallback -- refusing to run.");
  }
}

}  // namespace velmora::gpu
