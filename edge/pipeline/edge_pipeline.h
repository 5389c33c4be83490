#pragma once
// The frame pipeline: the one object that owns the camera, the pipeline's threads and its two
// inference pools, every per-frame engine and model instance, and the one-slot hand-offs between
// the threads. The web server builds exactly one, wires its picture streams, starts it, reads its
// snapshots from the event loop, and replaces it whole when the capture mode changes (sizes given
// as fractions of the frame height are turned into pixels once, at construction).
//
// Threads (all started by the pipeline itself):
//   "EdgePipeline"   main frame loop: brings the rest up, then takes each new camera frame
//   "CameraCapture"  the only thread that touches the camera: open, read, properties, PTZ
//   "CameraWatch"    hot-plug watch
//   "BodyDetector"   body inference at its own cadence, 3D solve, bones, body messages, OSC/VMC
//   "hand-inf" x 2, "face-inf" x 1   inference pools
// Every thread keeps the pipeline's shared state alive while it runs, so a thread that outlives
// its 5 s join at `stop` never finds its camera or models closed under it: whatever it still
// uses is released when it ends.
//
// Every callback is called from a pipeline thread and must be thread-safe and return at once.
// Every getter is a plain non-blocking read, safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/detection.h"
#include "core/json.h"
#include "pipeline/pipeline_deps.h"
#include "pipeline/pipeline_seam.h"

namespace velmora::settings {
class EdgeConfig;
}
namespace velmora::interaction {
class GestureDetector;
}

namespace velmora::pipeline {

class FrameRecorder;

// Liveness of one pipeline thread.
struct ThreadHealth {
  std::optional<double> age_ms;  // since its heartbeat, 1 decimal; none when never set
  bool alive = false;            // the thread exists and runs
  std::optional<std::string> error;  // the error that ended it ("THREAD DIED"); none otherwise
  Json to_json() const;  // {age_ms, alive, error}
};

// The answer of get_health (GET /api/health carries it under `pipeline`).
struct PipelineHealth {
  ThreadHealth capture, body, main;
  std::int64_t frames_processed = 0;
  double measured_fps = 0.0;  // main loop rate, 1 decimal
  bool camera_ok = false;
  // The body model: the running backend's name, whether it is loaded, and the last failure to
  // load one: why the running model is not loaded, or why the model the setting names was
  // refused while the standard one keeps running (none once the named model runs).
  std::string body_backend;
  bool body_ready = false;
  std::optional<std::string> body_error;
  // The hand model (every hand tracker the running body model uses): loaded, and why a load
  // failed (none while loaded). It loads when the pipeline starts. The face model is always
  // reported loaded: a pipeline whose face model fails to load is not built.
  bool hand_ready = false;
  std::optional<std::string> hand_error;
  // {threads{capture, body, main}, frames_processed, measured_fps, camera_ok,
  //  body_model{backend, ready, error}, hand_model{ready, error}, face_model{ready, error}}
  Json to_json() const;
};

// What the open camera really delivers (get_live_capture).
struct LiveCapture {
  int width = 0;       // read back from the device; 0 before the first read-back
  int height = 0;
  double fps = 0.0;    // the main loop's measured rate, never the driver's echo
  std::string fourcc;  // "" before the first read-back
};

class EdgePipeline {
 public:
  // Reads every setting it keeps (strictly: a missing section or key throws ConfigError), builds
  // every engine, meter and pool and loads the face model (a failure throws "face model failed
  // to load: models/face_landmarker.task"). Starts no thread. `cfg` must outlive the pipeline
  // and any of its threads (the server's configuration lives for the whole run). `deps` holds the
  // platform seams (camera, models, clocks); the defaults are the real ones.
  EdgePipeline(const settings::EdgeConfig& cfg, PipelineCallbacks callbacks = {},
               PipelineDeps deps = default_pipeline_deps());
  // Stops the pipeline if it is still running.
  ~EdgePipeline();
  EdgePipeline(const EdgePipeline&) = delete;
  EdgePipeline& operator=(const EdgePipeline&) = delete;

  // Starts the main loop thread and returns at once; it brings up the capture and watch
  // threads, the body and hand models and the body thread. Called once.
  void start();
  // Ends every thread (5 s join each for capture, body, main), releases the camera and closes
  // the models. Idempotent. A thread still running after its join keeps what it uses and
  // releases it when it ends.
  void stop();

  // Stream wiring, called by the server after construction and before start.
  void set_diag_callbacks(FrameSink on_diag_frame, ConsumerPredicate has_consumers_fn);
  void set_setup_callbacks(FrameSink on_setup_frame, ConsumerPredicate has_consumers_fn);
  void set_camera_callbacks(FrameSink on_camera_frame, ConsumerPredicate has_consumers_fn,
                            int stream_width, int quality);
  void set_mask_callbacks(FrameSink on_mask_frame, ConsumerPredicate has_consumers_fn,
                          MaskModeFn mode_fn = {});
  void set_camera_chosen_callback(CameraChosenCallback cb);

  // The motion-stroke detector (the bench test-save route drains its logs). Not thread-safe:
  // the main loop steps it.
  interaction::GestureDetector& gesture_detector();

  // Snapshots: plain reads, never blocking on a pipeline thread's work.
  PipelineHealth get_health() const;
  Json get_model_stats() const;   // {camera, body, hands, face, silhouette}
  Json get_output_stats() const;  // the OSC/VMC sender's counters
  double delivered_fps() const;   // camera arrivals in the last 1.0 s
  Json camera_state() const;      // {device, name, remembered, choice, mode_choice, opened,
                                  //  modes_error, frame, since_open_s, refused}
  LiveCapture get_live_capture() const;
  bool camera_ok() const;
  std::string backend() const;    // the running body model's name

  // The newest published body result (an empty result before the first body cycle).
  std::shared_ptr<const body::BodyResult> body_result() const;

  // Camera control.
  void set_setup_profile(std::optional<camera::CameraProfile> profile);
  std::optional<camera::CameraProfile> get_setup_camera_profile() const;
  void request_camera_reopen();
  // Rebuilds the running body model on the next body cycle (after a GPU runtime download).
  void reload_backend();

  // The Camera Setup view's snapshot: {"ready": false} until a camera profile is bound and a
  // frame is stored, then the 27 keys of the metrics answer. Event loop; never blocks.
  Json get_setup_metrics() const;

  // Bench recording (bench build): the camera reopens at the requested mode and its raw frames
  // go to `recorder` instead of the tracking path. start throws while recording, stop while not.
  void start_recording(std::shared_ptr<FrameRecorder> recorder, const std::string& path, int width, int height,
                       double fps);
  Json stop_recording();       // {video_path, frames_written, frames_dropped, frame_ts_ms}
  Json get_recording_state() const;  // {recording, frames_written, frames_dropped, writer_open}

  // Manual PTZ (web handlers). A returned text is a refusal (the route answers 409 with it).
  // A re-centre with no camera in use is refused and changes nothing, so a start-up homing still
  // due is left to the camera that opens; on a camera that cannot be aimed it ends at once.
  std::optional<std::string> request_home();
  std::optional<std::string> ptz_manual_aim(double pan_deg, double tilt_deg);
  std::optional<std::string> ptz_manual_center(double x, double y);
  std::optional<std::string> ptz_manual_zoom(double zoom);
  std::optional<std::string> ptz_manual_velocity(double x, double y);
  void ptz_resume_follow();

  struct Core;  // the shared state the threads keep alive (internal)

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::pipeline
