#include "main/gpu_wiring.h"

#include <unistd.h>

#include <mutex>
#include <stop_token>

#include "core/errors.h"
#include "core/logging.h"
#include "gpu/onnx_runtime.h"
#include "gpu/providers.h"
#include "wholebody/rvm_matte.h"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.rtmw_runtime");
  return logger;
}

// Sessions on the runtime's ONNX Runtime, which is set up and loaded at the first session: the
// runtime costs seconds to load and most runs never need it.
class LazyOnnxSessions : public gpu::SessionFactory {
 public:
  explicit LazyOnnxSessions(gpu::GpuRuntime& runtime) : runtime_(runtime) {}

  std::unique_ptr<gpu::InferenceSession> create(const fs::path& model, const gpu::ProviderChain& chain) override {
    return factory().create(model, chain);
  }

 private:
  gpu::OnnxSessionFactory& factory() {
    std::lock_guard lock(mu_);
    if (!factory_) {
      // No session of the stack before its libraries are set up: a failed set-up fails this
      // session, and the next one tries again.
      runtime_.setup_cuda_dlls();
      factory_ = std::make_unique<gpu::OnnxSessionFactory>(runtime_.load_onnxruntime());
    }
    return *factory_;
  }

  gpu::GpuRuntime& runtime_;
  std::mutex mu_;
  std::unique_ptr<gpu::OnnxSessionFactory> factory_;
};

using Package = api::RtmwBackend::Package;

std::vector<gpu::PinnedPackage> to_pins(const std::vector<Package>& packages) {
  std::vector<gpu::PinnedPackage> pins;
  for (const auto& [name, version] : packages) pins.push_back({name, version});
  return pins;
}

// The process's own program file, which the engine builds start again as their child.
fs::path own_program() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("velmora") : exe;
}

// The download's back-end over the stack installer, the probe and the engine builder.
class GpuRtmwBackend : public api::RtmwBackend {
 public:
  GpuRtmwBackend(GpuWiring& wiring, platform::HttpClient http)
      : gpu_(wiring), http_(http), installer_(gpu::StackSources{}, std::move(http)) {}

  // The base addresses are read anew for every run, so a changed setting needs no restart.
  void use_settings(const Json& rtmw_section) override {
    installer_ = gpu::StackInstaller(gpu::stack_sources_from(rtmw_section), http_);
  }
  bool activate() override { return gpu_.runtime().activate(); }
  bool libraries_present() override { return gpu::libraries_present(gpu_.runtime()); }
  std::vector<Package> missing_packages() override {
    std::vector<Package> out;
    for (const auto& p : installer_.missing_packages(stack())) out.emplace_back(p.name, p.version);
    return out;
  }
  std::int64_t total_bytes(const std::optional<std::vector<Package>>& packages) override {
    if (!packages) return installer_.total_bytes();
    return installer_.total_bytes(to_pins(*packages));
  }
  void install(const Progress& note) override { installer_.install(stack(), note, stop_.get_token()); }
  void add_missing(const Progress& note) override { installer_.add_missing(stack(), note, stop_.get_token()); }
  void setup_cuda_dlls() override { gpu_.runtime().setup_cuda_dlls(); }

  // The matting model comes from its release with the digest the settings give (RvmMatte
  // refuses a download without one). The runner's weights have no published address and digest
  // this build knows, so they are never fetched: without them the step says where to put them.
  void fetch_weights(const Json& rtmw_section) override {
    if (const auto matte = rtmw_section.find("matte"); matte != rtmw_section.end()) {
      // Only its file is fetched here (the run set the runtime up before this step).
      wholebody::RvmMatte model(*matte, gpu_.paths().downloaded_models, nullptr, model_download(http_), nullptr);
      model.ensure_file();
    }
    const wholebody::RunnerFiles files = gpu_.runner_files(pose_model(rtmw_section));
    std::vector<std::string> absent;
    for (const fs::path& f : {files.detector_model, files.pose_model}) {
      std::error_code ec;
      if (!fs::is_regular_file(f, ec)) absent.push_back(f.string());
    }
    if (!absent.empty()) {
      std::string list;
      for (const auto& f : absent) list += (list.empty() ? "" : ", ") + f;
      throw Error("the whole-body model weights are not downloaded by this build (it knows no published address "
                  "and digest for them): place " + list + " there, then press Download RTMW again");
    }
  }
  void forget_probe() override { gpu_.probe().forget_probe(); }
  std::string prepare_engines(const Json& rtmw_section) override {
    const gpu::ProviderChain chain = gpu_.provider_chain(rtmw_section);
    if (!gpu::chain_on_tensorrt(chain)) return "no-tensorrt";
    const wholebody::RunnerFiles files = gpu_.runner_files(pose_model(rtmw_section));
    gpu::ModelTool pose{files.pose_model, nullptr};
    gpu::ModelTool det{files.detector_model, nullptr};
    return gpu_.engines().prepare_engines(pose, det, chain);
  }
  void cancel() override { stop_.request_stop(); }

  static wholebody::ModelDownload model_download(platform::HttpClient http) {
    return [http](const std::string& url, const fs::path& dest, std::chrono::seconds timeout) {
      platform::HttpClientOptions options = http.options();
      options.download_timeout = timeout;
      std::error_code ec;
      fs::remove(dest, ec);  // written from its beginning
      platform::HttpClient(options).download(url, dest);
    };
  }

 private:
  const fs::path& stack() const { return gpu_.runtime().stack_folder(); }
  static std::string pose_model(const Json& rtmw_section) {
    const auto accel = rtmw_section.find("accel");
    if (accel == rtmw_section.end() || !accel->is_object()) return {};
    const auto pose = accel->find("pose_model");
    return pose != accel->end() && pose->is_string() ? pose->get<std::string>() : std::string();
  }

  GpuWiring& gpu_;
  platform::HttpClient http_;
  gpu::StackInstaller installer_;
  std::stop_source stop_;  // cancelled once, at the server's stop
};

}  // namespace

std::vector<fs::path> onnxruntime_fallback_folders(const InstallPaths& paths) {
  return {paths.project_root / "third_party" / "onnxruntime" / "lib"};
}

GpuWiring::GpuWiring(InstallPaths paths, std::shared_ptr<gpu::LibraryLoader> loader, std::vector<std::string> nvidia_smi)
    : paths_(std::move(paths)),
      runtime_(paths_.rtmw_packages, std::move(loader), onnxruntime_fallback_folders(paths_)),
      probe_(runtime_, {}, std::move(nvidia_smi)),
      sessions_(std::make_shared<LazyOnnxSessions>(runtime_)) {
  gpu::EngineBuildOptions options;
  options.command = {own_program().string(), gpu::ENGINE_BUILD_SWITCH};
  options.working_dir = paths_.project_root;
  engines_ = std::make_unique<gpu::EngineBuilder>(std::move(options), *sessions_);
}

gpu::ProbeAnswer GpuWiring::verdict() {
  try {
    return probe_.probe();
  } catch (const std::exception& e) {
    return {false, std::string("probe failed: ") + e.what()};
  }
}

StatusServices GpuWiring::status_services(StatusServices base) {
  base.probe = [this] {
    const gpu::ProbeAnswer a = verdict();
    return std::make_pair(a.available, a.reason);
  };
  base.tensorrt_present = [this] {
    try {
      return probe_.tensorrt_present();
    } catch (const std::exception& e) {
      log()->warn("TensorRT check failed: {}", e.what());
      return false;
    }
  };
  base.trt_build_status = [this] { return engines_->trt_build_status().to_json(); };
  return base;
}

std::shared_ptr<api::RtmwBackend> GpuWiring::rtmw_backend(platform::HttpClient http) {
  return std::make_shared<GpuRtmwBackend>(*this, std::move(http));
}

wholebody::RunnerFiles GpuWiring::runner_files(const std::string& pose_model) const {
  const fs::path dir = paths_.torch_home;
  return {dir / RUNNER_DETECTOR_FILE, dir / (pose_model.empty() ? std::string(RUNNER_POSE_FILE) : pose_model)};
}

gpu::ProviderChain GpuWiring::provider_chain(const Json& rtmw_section) {
  const auto accel = rtmw_section.find("accel");
  const Json accel_cfg = accel != rtmw_section.end() && accel->is_object() ? *accel : Json::object();
  const std::string device = rtmw_section.value("device", std::string("cuda"));
  return gpu::accel_providers(accel_cfg, device, paths_.project_root, [this] { return runtime_.setup_tensorrt_dlls(); });
}

GpuWiring& process_gpu() {
  static GpuWiring wiring(install_paths());
  return wiring;
}

}  // namespace velmora::server
