// The real frame pipeline behind the server's pipeline seam.
#include "main/edge_pipeline_adapter.h"

#include "pipeline/edge_pipeline.h"

#include "core/errors.h"
#include "main/gpu_wiring.h"
#include "platform/http_client.h"
#include "server/server_context.h"
#include "tracking/hand_tracker.h"
#include "wholebody/rtmw_detector.h"
#include "wholebody/runner_fetch.h"

namespace velmora::server {
namespace fs = std::filesystem;

pipeline::PipelineDeps edge_pipeline_deps(const settings::EdgeConfig& cfg, GpuWiring& gpu) {
  pipeline::PipelineDeps deps = pipeline::default_pipeline_deps();
  wholebody::RtmwDeps wb;
  const wholebody::RuntimeSetup setup = [&gpu] { gpu.runtime().setup_cuda_dlls(); };
  wb.setup_runtime = setup;
  // The pipeline's model downloads end at its stop.
  auto downloads = std::make_shared<std::stop_source>();
  // The runner's model files, when some are missing, are fetched off the body thread; the runner
  // is built once they are there.
  const auto section_for = [&cfg](const wholebody::RunnerParams& params) {
    Json section = *cfg.section("rtmw");
    if (!section.contains("accel") || !section["accel"].is_object()) section["accel"] = Json::object();
    section["accel"]["pose_model"] = params.pose_model;
    return section;
  };
  auto files = std::make_shared<wholebody::RunnerFetch>(
      [&gpu](const wholebody::RunnerParams& params) -> std::optional<std::string> {
        const wholebody::RunnerFiles f = gpu.runner_files(params.pose_model);
        std::string missing;
        for (const fs::path& p : {f.detector_model, f.pose_model}) {
          std::error_code ec;
          if (!fs::is_regular_file(p, ec)) missing += (missing.empty() ? "" : ", ") + p.string();
        }
        if (missing.empty()) return std::nullopt;
        return missing;
      },
      [&gpu, section_for](const wholebody::RunnerParams& params, std::stop_token stop) {
        gpu.fetch_runner_files(section_for(params), model_download(platform::HttpClient(), stop),
                               wholebody::FetchControl{stop});
      });
  wb.files = files;
  wb.make_runner = gpu.runner_factory([&cfg] { return *cfg.section("rtmw"); },
                                      model_download(platform::HttpClient(), downloads->get_token()));
  wb.accel_chain = [&gpu](const Json& accel_cfg, const std::string& device) {
    return gpu.provider_chain(Json{{"accel", accel_cfg}, {"device", device}});
  };
  wb.engines = &gpu.engines();
  wb.hand_factory = tracking::default_hand_landmarker_factory();
  wb.models_dir = cfg.project_path("models");
  wb.load_matte = wholebody::rvm_matte_loader(gpu.sessions(), gpu.paths().downloaded_models,
                                              model_download(platform::HttpClient(), downloads->get_token()), setup,
                                              downloads->get_token());
  deps.whole_body_factory = wholebody::rtmw_backend_factory(std::move(wb));
  deps.whole_body_fetching = [files] { return files->under_way(); };
  deps.cancel_downloads = [downloads, files] {
    downloads->request_stop();
    files->cancel();
  };
  return deps;
}

namespace {

class EdgePipelineAdapter : public ServerPipeline {
 public:
  EdgePipelineAdapter(const settings::EdgeConfig& cfg, PipelineCallbacks callbacks)
      : pipeline_(cfg, std::move(callbacks), edge_pipeline_deps(cfg, process_gpu())) {}

  void start() override { pipeline_.start(); }
  void stop() override { pipeline_.stop(); }
  Json get_health() const override { return pipeline_.get_health().to_json(); }
  Json get_model_stats() const override { return pipeline_.get_model_stats(); }
  void set_diag_callbacks(FrameSink sink, ConsumerPredicate has) override {
    pipeline_.set_diag_callbacks(std::move(sink), std::move(has));
  }
  void set_setup_callbacks(FrameSink sink, ConsumerPredicate has) override {
    pipeline_.set_setup_callbacks(std::move(sink), std::move(has));
  }
  void set_camera_callbacks(FrameSink sink, ConsumerPredicate has, int width, int quality) override {
    pipeline_.set_camera_callbacks(std::move(sink), std::move(has), width, quality);
  }
  void set_mask_callbacks(FrameSink sink, ConsumerPredicate has, MaskModeFn mode) override {
    pipeline_.set_mask_callbacks(std::move(sink), std::move(has), std::move(mode));
  }
  void set_camera_chosen_callback(CameraChosenCallback cb) override {
    pipeline_.set_camera_chosen_callback(std::move(cb));
  }

  Json get_output_stats() const override { return pipeline_.get_output_stats(); }
  double delivered_fps() const override { return pipeline_.delivered_fps(); }
  Json camera_state() const override { return pipeline_.camera_state(); }
  Json get_live_capture() const override {
    const pipeline::LiveCapture live = pipeline_.get_live_capture();
    return Json{{"width", live.width}, {"height", live.height}, {"fps", live.fps}, {"fourcc", live.fourcc}};
  }
  bool camera_ok() const override { return pipeline_.camera_ok(); }
  std::string backend() const override { return pipeline_.backend(); }
  Json get_setup_metrics() const override { return pipeline_.get_setup_metrics(); }

  void set_setup_profile(std::optional<camera::CameraProfile> profile) override {
    pipeline_.set_setup_profile(std::move(profile));
  }
  std::optional<camera::CameraProfile> get_setup_camera_profile() const override {
    return pipeline_.get_setup_camera_profile();
  }
  void request_camera_reopen() override { pipeline_.request_camera_reopen(); }
  void reload_backend() override { pipeline_.reload_backend(); }

  void start_recording(std::shared_ptr<pipeline::FrameRecorder> recorder, const std::string& path, int width,
                       int height, double fps) override {
    pipeline_.start_recording(std::move(recorder), path, width, height, fps);
  }
  Json stop_recording() override { return pipeline_.stop_recording(); }
  Json get_recording_state() const override { return pipeline_.get_recording_state(); }
  interaction::GestureDetector* gesture_detector() override { return &pipeline_.gesture_detector(); }

  std::optional<std::string> request_home() override { return pipeline_.request_home(); }
  std::optional<std::string> ptz_manual_aim(double pan_deg, double tilt_deg) override {
    return pipeline_.ptz_manual_aim(pan_deg, tilt_deg);
  }
  std::optional<std::string> ptz_manual_center(double x, double y) override {
    return pipeline_.ptz_manual_center(x, y);
  }
  std::optional<std::string> ptz_manual_zoom(double zoom) override { return pipeline_.ptz_manual_zoom(zoom); }
  std::optional<std::string> ptz_manual_velocity(double x, double y) override {
    return pipeline_.ptz_manual_velocity(x, y);
  }
  void ptz_resume_follow() override { pipeline_.ptz_resume_follow(); }

 private:
  pipeline::EdgePipeline pipeline_;
};

}  // namespace

PipelineFactory default_pipeline_factory() {
  return [](const settings::EdgeConfig& cfg, PipelineCallbacks callbacks) -> std::shared_ptr<ServerPipeline> {
    return std::make_shared<EdgePipelineAdapter>(cfg, std::move(callbacks));
  };
}

}  // namespace velmora::server
