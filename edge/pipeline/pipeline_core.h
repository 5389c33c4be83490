#pragma once
// The shared state of one frame pipeline (private to edge/pipeline). Every pipeline thread and
// every pool job holds a shared pointer to it, so whatever a thread still uses stays alive until
// that thread has ended, also when `stop` gave up waiting for it.
//
// Ownership of the fields, by thread (M main loop, C capture, W camera watch, B body thread,
// H the web server's handlers, X construction): engines used by one thread live in that thread's
// part (capture, body, main, ...); every value that crosses threads is an atomic or a LatestSlot
// replaced whole by its writer, and all of them are in hand_offs.h with their writers and readers.
// The operations below stay members of Core: each thread's body reaches its own part and the
// hand-offs through it.
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "core/config_source.h"
#include "core/json.h"
#include "core/logging.h"
#include "pipeline/body_state.h"
#include "pipeline/camera_watch.h"
#include "pipeline/capture_state.h"
#include "pipeline/edge_pipeline.h"
#include "pipeline/frame_records.h"
#include "pipeline/hand_offs.h"
#include "pipeline/main_loop_state.h"
#include "pipeline/pipeline_deps.h"
#include "pipeline/ptz_state.h"

namespace velmora::settings {
class EdgeConfig;
}

namespace velmora::pipeline {

// Heartbeat age above which the main loop reports the body thread as stalled (seconds).
inline constexpr double BODY_STALL_S = 3.0;
// The main loop's sleep on a pass that found no new frame (seconds).
inline constexpr double IDLE_PASS_S = 0.002;
inline constexpr const char* HAND_MODEL = "models/hand_landmarker.task";
inline constexpr const char* FACE_MODEL = "models/face_landmarker.task";

struct EdgePipeline::Core : std::enable_shared_from_this<EdgePipeline::Core> {
  // ---- configuration and callbacks (X: fixed at construction, read by every thread) ----
  const settings::EdgeConfig* cfg = nullptr;
  RawConfigSource raw;
  PipelineCallbacks cb;
  PipelineDeps deps;
  Logger log;
  bool diagnostics_enabled = false;
  std::string project_root;
  Json body_cfg, roi_cfg, gesture_cfg, hand_follow_cfg, face_cfg, rtmw_cfg;

  // ---- what crosses threads (hand_offs.h names every writer and reader) ----
  HandOffs hand_offs;
  Wiring wiring;        // H writes, before start
  Lifecycle lifecycle;  // threads, heartbeats, the stop

  // ---- each thread's own parts ----
  CaptureState capture;                  // C
  BodyThreadState body;                  // B
  SilhouetteState mask;                  // B (its meter read by H)
  MainLoopState main;                    // M: the per-frame engines, pictures and path
  SetupState setup;                      // fixed; M and H read
  PtzState ptz;                          // the deciders lock themselves; C and M step them
  std::unique_ptr<CameraWatchState> watch;  // W
  PtzSlots ptz_slots();
  PtzDeciders ptz_deciders();

  // ---- operations, by unit ----
  // edge_pipeline.cpp
  Json raw_snapshot_key(const char* key) const;  // a strict read of one operator key, live
  void cleanup();
  // camera_open.cpp
  bool open_camera();
  void release_cap();
  // capture_loop.cpp
  void capture_loop();
  // main_loop.cpp
  void run();
  void stall_watch();
  void process_frame(const cv::Mat& frame, std::int64_t ts, double cam_read_ms, double loop_interval_ms,
                     std::int64_t capture_ts_ms);
  // body_loop.cpp
  void body_loop();
  void send_mask_frame(const body::BodyResult& result, std::int64_t ts);
  void on_matte(const cv::Mat& alpha, std::int64_t ts_ms);
  // backend_switch.cpp
  BodyModel make_backend(const std::string& name);
  bool init_backend(const BodyModel& m);
  double backend_interval_s(const std::string& name) const;
  void set_backend(BodyModel m);
  void bring_up_backend();
  void load_hand_models();
  // Publishes whether the hand trackers that should hold the model do, and the first failure.
  void note_hand_models();
  void ensure_backend();
  // The load attempt bookkeeping: an attempt of `name` now, a failure (the wait before the next
  // attempt doubles), a success (the failure is over), and the wait before the next attempt.
  void note_attempt(const std::string& name, double now);
  void note_failure();
  void note_loaded();
  double retry_wait_s() const;
  // camera_watch (later): the hot-plug watch thread's body.
  void camera_watch_loop();

  double current_fps() const { return hand_offs.fps_timestamps.rate(); }
  double current_body_fps() const { return hand_offs.body_fps_timestamps.rate(); }
  double delivered_fps() const {
    return static_cast<double>(hand_offs.delivered_ts.count_within(deps.clock->mono_s(), 1.0));
  }
  // Starts a pipeline thread on one of the bodies above; the thread keeps this state alive and,
  // when `stop` gave up waiting for it, runs the final cleanup as it ends.
  std::shared_ptr<PipelineThread> spawn(const std::string& name, void (Core::*entry)());
};

}  // namespace velmora::pipeline
