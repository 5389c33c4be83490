#pragma once
// Every value of the frame pipeline that one thread writes and another reads, in one place, each
// with its writer and its readers. Threads: M main loop, C capture, W camera watch, B body
// thread, H the web server's handlers (the event loop; also the bench recording controller), X
// construction (before any thread runs). Each value is an atomic, a LatestSlot replaced whole by
// its writer, or a TimeRing (which locks itself for an append or a copy): no reader ever sees a
// half-written value, and no reader waits on another thread's work.
//
// The engines each thread uses alone are in the per-thread parts (capture_state.h,
// body_state.h, main_loop_state.h, ptz_state.h); objects shared across threads that guard
// themselves (the trackers, the PTZ deciders, the stage meters) are there too, with their users
// named.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/detection.h"
#include "live/live_inputs.h"
#include "pipeline/frame_records.h"
#include "pipeline/latest_slot.h"
#include "pipeline/pipeline_seam.h"
#include "pipeline/stop_event.h"
#include "pipeline/threads.h"
#include "pipeline/time_ring.h"
#include "ptz/ptz.h"

namespace velmora::body3d {
struct Pose3DResult;
}
namespace velmora::tracking {
struct FaceResult;
}
namespace velmora::camera {
class CameraStreamWorker;
}
namespace velmora::silhouette {
class MaskWorker;
}

namespace velmora::pipeline {

// The web server's stream wiring: H writes it after construction and before start (the camera
// and mask workers may be replaced later: the old worker is stopped first).
struct Wiring {
  LatestSlot<FrameSink> on_diag_frame;                  // H; M (diagnostic picture) reads
  LatestSlot<FrameSink> on_setup_frame;                 // H; M (Camera Setup picture) reads
  LatestSlot<FrameSink> on_mask_frame;                  // H; B and H (model stats) read
  LatestSlot<ConsumerPredicate> diag_has_consumers;     // H; M reads
  LatestSlot<ConsumerPredicate> setup_has_consumers;    // H; M reads
  LatestSlot<ConsumerPredicate> camera_has_consumers;   // H; C reads
  LatestSlot<ConsumerPredicate> mask_has_consumers;     // H; B reads
  LatestSlot<std::shared_ptr<camera::CameraStreamWorker>> camera_worker;  // H (stop takes it); C submits
  LatestSlot<std::shared_ptr<silhouette::MaskWorker>> mask_worker;        // H (stop takes it); B submits,
                                                                          // the matte sink and H read
  LatestSlot<MaskModeFn> mask_mode_fn;                  // H; the mask worker's mode asks it
  LatestSlot<CameraChosenCallback> camera_chosen_cb;    // H; W calls it after a switch
};

// The threads, their heartbeats and the stop. Heartbeats are monotonic seconds, 0.0 = never.
struct Lifecycle {
  StopEvent stop_event;  // H clears it at start and sets it at stop; every thread waits on it
  LatestSlot<std::shared_ptr<PipelineThread>> main_thread;     // H at start; H (health, stop) reads
  LatestSlot<std::shared_ptr<PipelineThread>> capture_thread;  // M at bring-up; H reads
  LatestSlot<std::shared_ptr<PipelineThread>> watch_thread;    // M at bring-up; H reads
  LatestSlot<std::shared_ptr<PipelineThread>> body_thread;     // M at bring-up; H reads
  std::atomic<double> hb_capture{0.0};  // H at start, then C each pass; H (health) reads
  std::atomic<double> hb_body{0.0};     // H at start, then B each cycle; H and M (stall watch) read
  std::atomic<double> hb_main{0.0};     // H at start, then M each pass; H reads
  std::atomic<bool> started{false}, stopped{false};  // H only (start, stop)
  std::atomic<int> threads_running{0};  // raised by whoever spawns a thread, lowered by it as it
                                        // ends; H (stop) reads
  std::atomic<bool> cleanup_deferred{false};  // H (stop) sets; the last thread to end reads
  std::mutex cleanup_mu;                      // guards cleaned_up: H or the last thread cleans up
  bool cleaned_up = false;
};

// The data hand-offs between the threads.
struct HandOffs {
  // ---- the camera settings every opening uses ----
  std::atomic<int> cam_index{0};  // X; W writes on a hot-plug switch; C reads at each opening
  // The mode every opening asks for; bench recording swaps it from its controller's thread.
  // X; H (recording controller) writes; C reads at each opening, H (model stats) and M (log) read.
  std::atomic<int> cam_width{0}, cam_height{0};
  std::atomic<double> cam_fps{0.0};
  LatestSlot<std::string> cam_device;  // remembered "vid:pid": X; W writes; C and H (camera_state) read

  // ---- what the capture thread reports ----
  LatestSlot<OpenReport> open_report;                 // X, then C; W (its choice) and H read
  LatestSlot<ReadBack> read_back;                     // X, then C; H reads
  LatestSlot<GeometryRefusal> geometry_refusal;       // C, after each opening attempt; H reads
  LatestSlot<std::vector<std::string>> seen_devices;  // the latest listing: C and W write; W reads
  std::atomic<bool> camera_listed{false};  // the latest opening listed a camera: C (after seen_devices); W reads
  std::atomic<double> cam_open_mono{0.0};             // C; H (camera_state) reads
  LatestSlot<std::pair<int, int>> frame_wh{std::pair<int, int>{0, 0}};  // C; H reads
  std::atomic<double> last_frame_mono{0.0};           // C; W reads (0.0 before the first frame)
  LatestSlot<StampedFrame> latest_frame;              // C; M takes each new one, H reads its size
  TimeRing delivered_ts{240};                         // C appends; H, B and M read the rate
  std::atomic<bool> camera_ok{false};                 // C; M (status message) and H read
  std::atomic<bool> camera_reopen_requested{false};   // H, W and the recording controller set; C takes

  // ---- the main loop's frames and counters ----
  LatestSlot<StampedFrame> body_frame;     // M (the recording controller clears it); B reads
  std::atomic<std::int64_t> frame_count{0};  // M; H and M's pictures read
  TimeRing fps_timestamps{30};               // M appends; H reads the rate
  // A body model switch asks M to reset the ROI engine and the crop followers before their next
  // use, so the reset never overlaps the frame loop's use of them.
  std::atomic<bool> tracking_reset_requested{false};  // B sets; M takes

  // ---- the body model and its results ----
  LatestSlot<BodyModel> body_model;         // X, then B installs; C, M and H read
  std::atomic<bool> body_ready{false};      // the running model is loaded: M at start-up, then B; H reads
  LatestSlot<std::string> body_error;       // why the last load failed: M at start-up, then B; H reads
  // The hand model (the cursor hand's tracker and, with the standard body model, both body
  // hands' trackers): loaded, or why a load failed. (The face model loads at construction, and a
  // pipeline whose face model fails is not built.)
  std::atomic<bool> hand_ready{false};      // M at start-up, then B when it loads the body hands; H reads
  LatestSlot<std::string> hand_error;       // as hand_ready
  std::atomic<bool> reload_requested{false};  // H sets; B takes
  std::atomic<double> body_interval_s{0.0};   // X, then B at each model install; B and H read
  std::atomic<bool> mask_clean{true};         // X, then B at each model install; the mask worker's mode reads
  std::atomic<std::int64_t> body_dupes_skipped{0};  // B; H reads
  LatestSlot<PublishedBody> body_result;            // B; M and H read
  LatestSlot<live::BodyTiming> body_timing{live::BodyTiming{}};  // B; M and H read
  TimeRing body_fps_timestamps{15};                 // B appends; H reads the rate
  LatestSlot<std::shared_ptr<const body3d::Pose3DResult>> body_pose3d;  // B; M (fast message) reads
  std::atomic<double> camera_horizon_rad{0.0};      // B; M reads
  // The per-side body hands: B writes them with the whole-body model (and empties them at a
  // model switch), M with the standard model; M and B read.
  LatestSlot<std::shared_ptr<const HandsMap>> body_hands;
  LatestSlot<std::shared_ptr<const tracking::FaceResult>> body_face;  // M; B (body_state) and M read
  std::atomic<double> mask_motion_last{-1.0};  // B; the whole-body model's matte sink reads; < 0: none

  // ---- PTZ (pan and tilt in degrees, zoom raw, 100 = 1x) ----
  LatestSlot<ptz::PtzReading> ptz_state;              // C; M and H read; none = no reading
  // The next targets: H (manual moves) and M (drag and follow steps) write; C takes them (and
  // empties them while homing).
  LatestSlot<std::pair<double, double>> ptz_pending;
  LatestSlot<double> ptz_zoom_pending;
  // Homing: H (request_home) starts a run, C steps and confirms it; M and H read.
  std::atomic<bool> ptz_homed{false}, ptz_home_wanted{false};
  std::atomic<int> ptz_home_attempts{0};
  std::atomic<double> ptz_home_last_issue_t{0.0};  // monotonic s; 0 = never

  // ---- Camera Setup ----
  LatestSlot<camera::CameraProfile> setup_profile;  // H; M (pictures) and H (metrics) read
};

}  // namespace velmora::pipeline
