#include "main/gpu_wiring.h"

#include <unistd.h>

#include <array>
#include <mutex>
#include <stop_token>

#include "core/errors.h"
#include "core/logging.h"
#include "gpu/onnx_runtime.h"
#include "gpu/providers.h"
#include "wholebody/model_fetch.h"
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

// The runner's tools take one image and answer at least `outputs` tensors (the detector its
// boxes, the pose model its SimCC x, y and z vectors).
wholebody::ModelShape check_tool(std::size_t outputs) {
  return [outputs](const gpu::InferenceSession& session) {
    if (session.input_names().size() != 1) {
      throw Error("it takes " + std::to_string(session.input_names().size()) + " inputs, not one image");
    }
    if (session.output_names().size() < outputs) {
      throw Error("it answers " + std::to_string(session.output_names().size()) + " outputs, fewer than " +
                  std::to_string(outputs));
    }
  };
}

// The pose model the `rtmw` section names in place of the runner's own (`accel.pose_model`), or
// the empty text.
std::string pose_model(const Json& rtmw_section) {
  const auto accel = rtmw_section.find("accel");
  if (accel == rtmw_section.end() || !accel->is_object()) return {};
  const auto pose = accel->find("pose_model");
  return pose != accel->end() && pose->is_string() ? pose->get<std::string>() : std::string();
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

  // The matting model and the runner's two files, each downloaded when absent from the address
  // its setting gives (the publishers' release files by default) and checked before it is kept.
  // A file already there is checked too and downloaded again when it is damaged.
  void fetch_weights(const Json& rtmw_section) override {
    if (const auto matte = rtmw_section.find("matte"); matte != rtmw_section.end()) {
      // Only its file is fetched here (the run set the runtime up before this step).
      wholebody::RvmMatte model(*matte, gpu_.paths().downloaded_models, gpu_.sessions().get(),
                                model_download(http_, stop_.get_token()), nullptr, stop_.get_token());
      model.ensure_file(true);
    }
    gpu_.fetch_runner_files(rtmw_section, model_download(http_, stop_.get_token()),
                            wholebody::FetchControl{stop_.get_token(), true});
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

 private:
  const fs::path& stack() const { return gpu_.runtime().stack_folder(); }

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

namespace {

// Where the runner's two files come from and how each is checked, for the `rtmw` section.
std::array<wholebody::ModelSource, 2> runner_sources(const Json& rtmw_section, const wholebody::RunnerFiles& files) {
  const Json weights = rtmw_section.contains("weights") && rtmw_section.at("weights").is_object()
                           ? rtmw_section.at("weights")
                           : Json::object();
  const auto text = [&weights](const char* key, const char* fallback) {
    const auto it = weights.find(key);
    return it != weights.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                      : std::string(fallback);
  };
  const auto timeout = std::chrono::seconds(static_cast<std::int64_t>(
      weights.contains("download_timeout_s") && weights.at("download_timeout_s").is_number()
          ? weights.at("download_timeout_s").get<double>()
          : 120.0));
  const wholebody::ModelSource detector{"person detector", "a person detector (one image input, a boxes output)",
                                        files.detector_model, text("detector_url", RUNNER_DETECTOR_URL),
                                        wholebody::digest_setting(text("detector_sha256", "")),
                                        "rtmw.weights.detector_sha256", timeout};
  const wholebody::ModelSource pose{"whole-body pose model",
                                    "a whole-body pose model (one image input, SimCC x, y and z outputs)",
                                    files.pose_model, text("pose_url", RUNNER_POSE_URL),
                                    wholebody::digest_setting(text("pose_sha256", "")), "rtmw.weights.pose_sha256",
                                    timeout};
  return {detector, pose};
}

// The shapes the runner's two tools must have, in the order of runner_sources.
const std::array<wholebody::ModelShape, 2>& runner_shapes() {
  static const std::array<wholebody::ModelShape, 2> shapes{check_tool(1), check_tool(3)};
  return shapes;
}

}  // namespace

wholebody::RunnerFiles GpuWiring::fetch_runner_files(const Json& rtmw_section,
                                                     const wholebody::ModelDownload& download,
                                                     const wholebody::FetchControl& control) {
  const wholebody::RunnerFiles files = runner_files(pose_model(rtmw_section));
  const auto sources = runner_sources(rtmw_section, files);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    wholebody::fetch_model(sources[i], download, sessions_.get(), runner_shapes()[i], log(), control);
  }
  return files;
}

RunnerFactory GpuWiring::runner_factory(std::function<Json()> rtmw_section, wholebody::ModelDownload download) {
  return [this, rtmw_section = std::move(rtmw_section), download = std::move(download)](
             const wholebody::RunnerParams& params) {
    Json section = rtmw_section();
    // The detector's own choice of pose model (its settings as it read them) names the file.
    if (!section.contains("accel") || !section["accel"].is_object()) section["accel"] = Json::object();
    section["accel"]["pose_model"] = params.pose_model;
    const wholebody::RunnerFiles files = fetch_runner_files(section, download);
    try {
      return wholebody::make_session_runner(*sessions_, files, gpu::device_providers(params.device));
    } catch (const std::exception&) {
      // The runtime is set up by now, so a file that does not open on the CPU either is damaged:
      // the start's failure (and the health) name it with the remedy.
      const auto sources = runner_sources(section, files);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (const auto damage = wholebody::model_file_damage(sources[i], sessions_.get(), runner_shapes()[i])) {
          throw Error("the " + sources[i].what + " " + sources[i].path.string() + " is damaged (" + *damage +
                      "); press Download RTMW to download it again");
        }
      }
      throw;
    }
  };
}

wholebody::ModelDownload model_download(platform::HttpClient http, std::stop_token stop) {
  return [http, stop](const std::string& url, const fs::path& dest, std::chrono::seconds timeout) {
    platform::HttpClientOptions options = http.options();
    options.download_timeout = timeout;
    std::error_code ec;
    fs::remove(dest, ec);  // written from its beginning
    platform::HttpClient(options).download(url, dest, {}, stop);
  };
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
