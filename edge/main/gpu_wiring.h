#pragma once
// The process's one GPU runtime and what hangs off it: the capability probe the dashboard and
// the settings write ask, the session factory the whole-body backend's runner and matting model
// open their sessions on (ONNX Runtime is loaded at the first session, on the thread that asks,
// never at start), the TensorRT engine builder whose status the server reports, and the GPU
// body backend download's back-end over the stack installer.
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/bench_rtmw.h"
#include "core/paths.h"
#include "gpu/engine_build.h"
#include "gpu/probe.h"
#include "gpu/runtime.h"
#include "gpu/stack_install.h"
#include "platform/http_client.h"
#include "server/server_context.h"
#include "wholebody/model_fetch.h"
#include "wholebody/rtmw_detector.h"
#include "wholebody/wholebody_runner.h"

namespace velmora::server {

// The folders consulted after the downloaded stack: ONNX Runtime's CPU build that the install
// script puts under third_party/, which the install rules carry into every installed tree at the
// same place under the install folder.
std::vector<std::filesystem::path> onnxruntime_fallback_folders(const InstallPaths& paths);

// File names of the whole-body runner's weights in the downloaded-models folder's "rtmw" folder.
inline constexpr const char* RUNNER_DETECTOR_FILE = "yolox_person_detector.onnx";
inline constexpr const char* RUNNER_POSE_FILE = "rtmw3d_pose.onnx";
// Where they are downloaded from when the settings (`rtmw.weights.detector_url`, `pose_url`)
// name no other address: the runner's own published files, a YOLOX-m person detector and the
// RTMW3D-x whole-body pose model.
inline constexpr const char* RUNNER_DETECTOR_URL =
    "https://huggingface.co/datasets/DavidPagnon/rtmlib_models/resolve/main/mmpose/rtmposev1/onnx_sdk/"
    "yolox_m_8xb8-300e_humanart-c2c7a14a.onnx";
inline constexpr const char* RUNNER_POSE_URL =
    "https://huggingface.co/Soykaf/RTMW3D-x/resolve/main/onnx/rtmw3d-x_8xb64_cocktail14-384x288-b0a0eab7_20240626.onnx";

using RunnerFactory = std::function<std::unique_ptr<wholebody::WholeBodyRunner>(const wholebody::RunnerParams&)>;

// A model file's download over `http` (its options, with the file's own time-out), written from
// its beginning; a stop request on `stop` ends it at once.
wholebody::ModelDownload model_download(platform::HttpClient http = platform::HttpClient(), std::stop_token stop = {});

class GpuWiring {
 public:
  // `nvidia_smi` is the program the probe asks for the graphics card's name.
  explicit GpuWiring(InstallPaths paths, std::shared_ptr<gpu::LibraryLoader> loader = gpu::system_library_loader(),
                     std::vector<std::string> nvidia_smi = {"nvidia-smi"});
  GpuWiring(const GpuWiring&) = delete;
  GpuWiring& operator=(const GpuWiring&) = delete;

  gpu::GpuRuntime& runtime() { return runtime_; }
  gpu::CapabilityProbe& probe() { return probe_; }
  gpu::EngineBuilder& engines() { return *engines_; }
  // Sessions on the runtime's ONNX Runtime, loaded at the first one after setting the stack up
  // (setup_cuda_dlls, whose error fails that session).
  std::shared_ptr<gpu::SessionFactory> sessions() { return sessions_; }
  const InstallPaths& paths() const { return paths_; }

  // The probe's answer; what activating the stack throws becomes a refusal with the reason
  // "probe failed: " and its text.
  gpu::ProbeAnswer verdict();
  // `base` with the GPU readers filled from this runtime: the probe, TensorRT's presence and the
  // engine builds' status.
  StatusServices status_services(StatusServices base);
  // The download's back-end: the stack installer over `http`, looking the libraries up at the
  // base addresses each run's `rtmw` section names.
  std::shared_ptr<api::RtmwBackend> rtmw_backend(platform::HttpClient http = platform::HttpClient());

  // Where the weights step puts the runner's files (`pose_model` non-empty: that file name in
  // place of the default pose model).
  wholebody::RunnerFiles runner_files(const std::string& pose_model = {}) const;
  // The runner's two files for the `rtmw` section (its weights addresses, digests and time-out,
  // its pose model), each fetched with `download` when absent and checked before it is kept
  // (wholebody::fetch_model, run as `control` says); throws when one cannot be had.
  wholebody::RunnerFiles fetch_runner_files(const Json& rtmw_section, const wholebody::ModelDownload& download,
                                            const wholebody::FetchControl& control = {});
  // Builds the whole-body detector's runner on this runtime's sessions, fetching its model files
  // first when they are missing; `rtmw_section` is read at each build.
  RunnerFactory runner_factory(std::function<Json()> rtmw_section, wholebody::ModelDownload download);
  // The provider chain for the `rtmw` section's device and accel settings on this machine.
  gpu::ProviderChain provider_chain(const Json& rtmw_section);

 private:
  InstallPaths paths_;
  gpu::GpuRuntime runtime_;
  gpu::CapabilityProbe probe_;
  std::shared_ptr<gpu::SessionFactory> sessions_;
  std::unique_ptr<gpu::EngineBuilder> engines_;
};

// The process's one, on the run's install paths (made at the first call; thread-safe).
GpuWiring& process_gpu();

}  // namespace velmora::server
