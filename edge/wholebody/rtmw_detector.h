#pragma once
// The GPU body backend: a body detector whose model step runs the whole-body model runner (a
// person detector and a whole-body 3D pose model) instead of the standard pose model. The step
// reports every person it posed; the standard detector's selection, tracks, smoothing,
// occlusion and presence then run unchanged, and the step completes the chosen person with
// metric depths (corrected, steadied, head depths put in), the person's distance, world
// landmarks and both hands, tracked on crops of their own on a two-worker pool while the body
// models run. The silhouette comes from a matting model on the matte thread.
//
// Threads: the pipeline's body thread makes every call except offer_matte_frame (the capture
// thread), the start's initialize (the main loop, before the body thread exists) and the
// stop's close (after the pipeline joined its threads). Own threads: "rtmw-matte" and two
// "rtmw-hand" workers.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "body3d/pnp_solver.h"
#include "core/json.h"
#include "core/logging.h"
#include "gpu/engine_build.h"
#include "gpu/session.h"
#include "pipeline/pipeline_deps.h"
#include "tracking/hand_crop.h"
#include "tracking/hand_tracker.h"
#include "wholebody/body_depth.h"
#include "wholebody/hand_pool.h"
#include "wholebody/matte_thread.h"
#include "wholebody/rvm_matte.h"
#include "wholebody/wholebody_runner.h"

namespace velmora::wholebody {

class RunnerFetch;

// What the runner is built with: rtmw.mode, rtmw.backend, rtmw.device and rtmw.accel.pose_model
// (empty: the runner's own pose model for the mode).
struct RunnerParams {
  std::string mode;
  std::string backend;
  std::string device;
  std::string pose_model;
};

// The platform seams of the whole-body backend; the lead wires the real ones.
struct RtmwDeps {
  // Sets the GPU runtime up before anything of it is loaded (the stack's library folders, then
  // ONNX Runtime itself), whatever the device; throws when it cannot. Empty: nothing to set up.
  std::function<void()> setup_runtime;
  // Builds the runner on the device's plain chain (CUDA then CPU for "cuda", the CPU alone for
  // any other device); throws when it cannot (its model files missing, say).
  std::function<std::unique_ptr<WholeBodyRunner>(const RunnerParams&)> make_runner;
  // The accelerated chain for the `rtmw.accel` mapping and the device (gpu::accel_providers on
  // this machine). Empty: no acceleration, the runner's sessions stay as built.
  std::function<gpu::ProviderChain(const Json& accel_cfg, const std::string& device)> accel_chain;
  // Builds TensorRT engines and moves a tool onto a chain; must outlive the detector. Null: no
  // acceleration.
  gpu::EngineBuilder* engines = nullptr;
  // Makes the hand trackers' landmarkers.
  tracking::HandLandmarkerFactory hand_factory;
  // Fetches the runner's model files off the body thread when some are missing (the start then
  // fails at once saying what is being fetched); null: make_runner finds or fetches them itself.
  std::shared_ptr<RunnerFetch> files;
  // The install's models folder (the hand model file "hand_landmarker.task").
  std::filesystem::path models_dir;
  // Builds the matting model from the `rtmw.matte` section; answers it loaded, or throws /
  // answers null when it cannot load. Runs on a loader thread of its own, never the body
  // thread (it may download the model file). Empty: rvm_matte_loader below is not available
  // either, and the silhouette stays off.
  std::function<std::shared_ptr<MatteModel>(const Json& matte_cfg)> load_matte;
  // Monotonic seconds (the matte rate record and the retry pause after a failed matte load).
  std::function<double()> mono_s;
};

// The matting model loader on a session factory, a download and the runtime's set-up: RvmMatte
// built with the downloaded-models folder, initialized (setting the runtime up, fetching its
// file when absent). `stop` ends a wait for another fetch of the file (give the download's own).
std::function<std::shared_ptr<MatteModel>(const Json&)> rvm_matte_loader(std::shared_ptr<gpu::SessionFactory> sessions,
                                                                         std::filesystem::path downloaded_models,
                                                                         ModelDownload download,
                                                                         RuntimeSetup setup_runtime,
                                                                         std::stop_token stop = {});

// One hand block of the chosen person: 21 points (raw frame pixels) and their scores, in the
// hand model's order.
struct HandBlock {
  std::array<std::array<double, 2>, 21> points;
  std::array<double, 21> scores;
};

// The palm a whole-body hand block gives a crop follower when the hand tracker has none: centre
// (mirrored, normalised) of the wrist, thumb knuckle and four finger knuckles, and the width
// between the index and little-finger knuckles in frame-normalised units times the frame width
// (the hand tracker's own units); none when the block's mean score is below min_score.
std::optional<tracking::HandResult> wholebody_palm(const HandBlock& block, double min_score, int frame_w, int frame_h);

// After a matting model failed to load, the next switch-on waits this long before trying again.
inline constexpr double MATTE_RETRY_S = 30.0;

class RtmwDetector : public pipeline::WholeBodyBackend {
 public:
  // body_cfg: the resolved body_detection settings (the base's); rtmw_cfg: the `rtmw` section
  // (strict keys: mode, backend, device, min_keypoint_score, shoulder_width_m, hip_width_m,
  // torso_height_m, det_interval_frames, body_crop{margin, min_points}, hand{enabled,
  // crop_floor_px, crop_tau_ms}, matte, depth_steadying{median_ms, cutoff_hz},
  // limb_lengths_m{upper_arm, forearm}); roi_cfg: the resolved roi settings. A missing key
  // throws ConfigError and leaves no thread running. Starts the matte thread.
  RtmwDetector(const Json& body_cfg, const Json& rtmw_cfg, body3d::PnPSolver& pnp, const Json& roi_cfg, RtmwDeps deps);
  ~RtmwDetector() override;

  // model_path is ignored (the runner finds its own files). Sets the runtime up, builds the
  // runner, checks that a "cuda" device really runs on CUDA, moves both tools onto TensorRT
  // when the accelerated chain starts with it, loads the hand trackers. True when ready; false
  // after logging "RTMW3D init failed: ..." at ERROR.
  bool initialize(const std::string& model_path = {}, bool segmentation = false) override;
  // True when the silhouette state changed. Switching on loads the matting model first, on a
  // thread of its own: until it is loaded the answer is false and the mask stays off.
  bool set_segmentation(bool on) override;
  void close() override;

  void set_matte_sink(MatteSink sink) override;
  void offer_matte_frame(const cv::Mat& frame, std::int64_t ts_ms) override;
  std::map<std::string, tracking::HandResult> hands() const override { return hands_; }
  std::optional<std::pair<int, double>> matte_stats() override;
  std::map<std::string, double> root_stats() override;
  std::optional<std::string> init_error() const override { return init_error_; }

  // Diagnostics.
  double last_infer_ms() const { return last_infer_ms_; }
  // The person's distance used by the last cycle (fresh or held), metres from the camera to the
  // hip centre; none when that cycle had none.
  std::optional<double> last_root_m() const { return last_root_m_; }
  std::int64_t root_hold_count() const { return root_hold_count_; }
  std::int64_t head_pnp_count() const { return head_pnp_count_; }
  std::int64_t head_pnp_reject() const { return head_pnp_reject_; }
  bool matte_loading() const;

 private:
  class Step;
  friend class Step;

  // The model step (the detector's BodyModelStep calls these).
  body::BodyModelResult model_step(const cv::Mat& frame, std::int64_t timestamp_ms);
  void finish_chosen(std::size_t index, body::ModelPerson& person, std::int64_t timestamp_ms);

  using PendingHands = std::map<std::string, std::shared_future<tracking::HandResult>>;
  PendingHands submit_hands(const cv::Mat& frame, int w, int h, std::int64_t ts);
  std::map<std::string, tracking::HandResult> collect_hands(PendingHands& pending,
                                                            const std::map<std::string, HandBlock>& blocks, int w,
                                                            int h, std::int64_t ts);

  Logger log_;
  RtmwDeps deps_;
  body3d::PnPSolver& pnp_;
  std::string mode_, device_, backend_;
  double min_score_;
  std::int64_t det_interval_;
  Json accel_cfg_;
  Json body_crop_cfg_;
  bool hand_on_;
  double hand_cache_ms_;
  Json matte_cfg_;
  std::array<Limb, 4> limbs_;

  DepthSteadier steadier_;
  HeadDepths head_;
  RootSolver root_;

  std::unique_ptr<WholeBodyRunner> runner_;
  std::map<std::string, std::unique_ptr<tracking::HandTracker>> hand_model_;
  std::map<std::string, tracking::CropFollower> hand_follow_;
  // Each side's last hand job: a new job for a side waits for its earlier one, so one tracker
  // never runs two inferences at once (a cycle that held or failed leaves its jobs uncollected).
  std::map<std::string, std::shared_future<tracking::HandResult>> last_job_;
  std::unique_ptr<WorkerPool> hand_pool_;

  bool pending_segmentation_ = false;
  std::optional<body::BodyResult> prev_body_;
  std::map<std::string, tracking::HandResult> hands_;
  std::int64_t frame_i_ = 0;
  double last_infer_ms_ = 0.0;

  // This cycle's posed people, kept between the step and the completion of the chosen one.
  struct Posed {
    Landmarks33 u, v, z, score;
    std::map<std::string, HandBlock> hands;
  };
  std::vector<Posed> posed_;
  PendingHands pending_;
  int frame_w_ = 0, frame_h_ = 0;

  std::optional<double> last_root_m_;
  std::optional<std::int64_t> root_m_ts_;
  std::int64_t root_hold_count_ = 0, head_pnp_count_ = 0, head_pnp_reject_ = 0;

  // The matte side: the thread, the loaded model and its loader.
  std::unique_ptr<MatteThread> matte_;
  std::shared_ptr<MatteModel> matte_model_;
  std::thread matte_loader_;
  std::shared_ptr<std::atomic<bool>> matte_load_done_;
  std::shared_ptr<std::shared_ptr<MatteModel>> matte_loaded_;
  std::optional<double> matte_failed_at_;
  bool closed_ = false;
  std::optional<std::string> init_error_;
};

// The pipeline's factory for this backend.
pipeline::WholeBodyFactory rtmw_backend_factory(RtmwDeps deps);

}  // namespace velmora::wholebody
