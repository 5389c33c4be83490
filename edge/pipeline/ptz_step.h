#pragma once
// The pipeline's side of the PTZ deciders: the apply step and the throttled position read-back
// that the capture thread runs after every stored frame (homing, then the pending zoom, then the
// pending pan/tilt, else the eased motion's next whole-degree position), the gimbal telemetry of
// the fast pointer message, and the per-frame step of the main loop (the manual drag step and the
// follow step). The deciders only decide; this unit is the only place that writes the camera's
// pan, tilt and zoom, and it does so only from the capture thread.
//
// No lock of its own: every value that crosses threads lives in PtzSlots (slots replaced whole,
// atomics), and the deciders guard their own state.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "body/body_result.h"
#include "core/config_source.h"
#include "core/logging.h"
#include "pipeline/latest_slot.h"
#include "ptz/ptz.h"
#include "ptz/ptz_manual.h"
#include "ptz/ptz_motion.h"
#include "ptz/ptz_tracker.h"
#include "live/live_inputs.h"

namespace velmora::pipeline {

// At most this many homing commands per run, at least HOME_INTERVAL_S apart; a reading within
// the tolerances confirms home (bounds included).
inline constexpr int HOME_MAX_COMMANDS = 15;
inline constexpr double HOME_INTERVAL_S = 1.0;
inline constexpr double HOME_TOL_DEG = 1.5;
inline constexpr double HOME_TOL_ZOOM = 5.0;

// The PTZ hand-offs between the main loop, the event loop and the capture thread, owned by the
// pipeline object. Pan and tilt in degrees, zoom raw (100 = 1x).
struct PtzSlots {
  LatestSlot<ptz::PtzReading>& state;                // capture thread writes; none = no reading
  LatestSlot<std::pair<double, double>>& pending;    // absolute (pan, tilt), taken by the capture thread
  LatestSlot<double>& zoom_pending;                  // raw zoom, taken by the capture thread
  std::atomic<bool>& home_wanted;
  std::atomic<bool>& homed;
  std::atomic<int>& home_attempts;
  std::atomic<double>& home_last_issue_t;            // monotonic s; 0 = never
  bool homing() const { return home_wanted.load() && !homed.load(); }
};

// The three deciders (they lock themselves).
struct PtzDeciders {
  ptz::PtzFollower& follower;
  ptz::PtzMotion& motion;
  ptz::PtzManual& manual;
};

// Where the bench PTZ trace goes (bench build only): told every position sent and every follow
// look. PtzTrace (ptz_trace.h) writes them to a file; tests record them.
class PtzTraceSink {
 public:
  virtual ~PtzTraceSink() = default;
  virtual void send(double pan_deg, double tilt_deg) = 0;
  virtual void look(const std::optional<ptz::FollowLook>& look) = 0;
};

// The position a hand move starts from ((pan, tilt), zoom), or none while the motion has not been
// placed or there is no reading. The zoom is the follower's commanded one when it has one, else
// the reading's.
struct PtzMoveBase {
  std::pair<double, double> pos;
  double zoom = 100.0;
};
std::optional<PtzMoveBase> ptz_manual_base(const PtzDeciders& d, const PtzSlots& s);

// The gimbal reading with the follower's state text, or none without a reading (never zeros).
std::optional<live::PtzReading> ptz_telemetry(const PtzSlots& s, const ptz::PtzFollower& follower);

// The capture thread's half. One instance per pipeline; apply and sample are called only from
// the capture thread, after each stored frame, in that order.
class PtzCaptureStep {
 public:
  struct Options {
    std::string backend;            // camera.backend
    double home_pan = 0.0, home_tilt = 0.0;
    double sample_interval_s = 0.2;  // ptz.position_sample_ms / 1000
    RawConfigSource raw;             // ptz_default_zoom, read at each homing step
    std::function<double()> mono_s;  // monotonic seconds
    std::function<double()> wall_s;  // wall-clock seconds since the epoch
    // Checks a V4L2 device for absolute pan/tilt controls; none: no check.
    std::shared_ptr<ptz::PanTiltControlProbe> probe;
    PtzTraceSink* trace = nullptr;
  };
  PtzCaptureStep(PtzSlots slots, PtzDeciders deciders, Options options);

  // A camera was opened: on V4L2 the device must offer the pan/tilt controls before PTZ counts
  // as connected (a camera without them reads -1, which would be chased as an angle). A file
  // standing in for the camera, or a source without pan/tilt/zoom properties, has no PTZ at all.
  void camera_opened(const std::string& device_path, bool is_file, bool has_ptz_properties = true);
  // The camera was given up or an opening is about to begin: no camera is open until the next
  // camera_opened. What the back-end allows is all that is known of PTZ meanwhile.
  void camera_closed();
  // Whether a camera is open now (accepted by its latest opening).
  bool camera_open() const { return open_.load(); }
  // Whether the open camera can be driven: a PTZ back-end and, where it is checked, the controls.
  bool usable() const { return usable_.load(); }
  // Whether this camera is known to have no PTZ control: a back-end without PTZ, or a camera
  // opened without it (a file, a source without pan/tilt/zoom, a device without the controls).
  // False on a PTZ back-end while no camera is open.
  bool lacks_control() const { return lacks_control_.get().has_value(); }
  // Why the camera cannot be aimed when it lacks control, for the operator ("this camera cannot
  // be aimed from here (...)" naming the back-end, the file, the source or the device), else none.
  std::optional<std::string> lacks_control_reason() const { return lacks_control_.get(); }

  // Homing (a camera without PTZ control ends a homing run at once: there is nothing to move),
  // the pending zoom, the pending pan/tilt or the motion's next position.
  void apply(ptz::PtzCapture* cap);
  // The throttled read-back into the reading slot.
  void sample(ptz::PtzCapture* cap);

 private:
  // True when homing is still running after this call (the slots were emptied).
  bool home_step(ptz::PtzCapture* cap);

  PtzSlots s_;
  PtzDeciders d_;
  Options o_;
  Logger log_;
  std::atomic<bool> usable_{false};
  // Published whole by the capture thread, read by the operator routes: none while it can be aimed.
  LatestSlot<std::string> lacks_control_;
  std::atomic<bool> open_{false};
  double last_sample_ = 0.0;  // capture thread only; 0 = never
  double last_read_t_ = 0.0;  // capture thread only: the last successful reading
};

// The main loop's per-frame PTZ step, run after the body hand-off and before any hand work.
// `follow_enabled` is ptz_follow_enabled as read this frame; `hand_presented` is the ROI engine's
// answer of the previous frame; `body_t` the body result's cycle time in wall-clock seconds.
void ptz_frame_step(PtzSlots& s, PtzDeciders& d, bool ptz_usable, bool follow_enabled,
                    const body::BodyResult& body, bool hand_presented, int frame_w, int frame_h, double body_t,
                    double now_mono, PtzTraceSink* trace = nullptr);

}  // namespace velmora::pipeline
