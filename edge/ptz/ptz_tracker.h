#pragma once
// Aims a motorised camera at the person in control. For each new body result it answers with a
// pan/tilt speed toward the shoulder midpoint (gain times what is left to move, zero inside a
// quiet zone with hysteresis) and, with auto-framing on, a zoom that makes the shoulders span
// the chosen part of the frame height (otherwise the operator's default zoom). A frame is
// measured against where the camera had been told to point, and against the zoom in force,
// when it was taken, so a move already under way is never corrected twice. Positions are raw,
// unmirrored pixels. Starts no thread, touches no camera.
//
// A zoom command takes a camera latency (plus the capture thread's next frame) to show in the
// picture; frames taken before that still show the old width, and scaling the new zoom by them
// would compound and oscillate. So after each zoom command the framing decision waits twice
// the camera latency, by which time the frames show the commanded zoom.
//
// Threads: update runs on the main frame loop only; notify_moved and the read-outs may come from
// the capture thread and the event loop too. Each field is replaced whole under a small lock.
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "body/body_result.h"
#include "ptz/ptz.h"
#include "ptz/ptz_motion.h"

namespace velmora::ptz {

// Raw zoom to focal-length multiplier: zoom / 100; 1.0 for none, zero or negative.
double zoom_factor(std::optional<double> zoom);

// What one evaluated frame looked like, for an optional trace recorder.
struct FollowLook {
  double frame_t = 0.0;
  PanTilt err{0.0, 0.0};
  PanTilt left{0.0, 0.0};
  PanTilt velocity{0.0, 0.0};
  bool following = false;
};

// update's answer: the speed to hand to PtzMotion::set_velocity and a zoom to command, if any.
struct FollowCommand {
  PanTilt velocity{0.0, 0.0};
  std::optional<double> zoom;
};

class PtzFollower {
 public:
  static constexpr int L_SHOULDER = body::LEFT_SHOULDER;
  static constexpr int R_SHOULDER = body::RIGHT_SHOULDER;

  // cfg: the `ptz` section; intrinsics_cfg: `camera_intrinsics`; raw: the live configuration.
  PtzFollower(const Json& cfg, const Json& intrinsics_cfg, RawConfigSource raw);

  // frame_t: wall-clock seconds of the body result (its capture timestamp / 1000).
  std::optional<FollowCommand> update(const body::BodyResult& body, bool hand_presented, int frame_w, int frame_h,
                                      const std::optional<PtzReading>& state, const PtzMotion& motion,
                                      double frame_t);

  // The camera was put at (pan, tilt[, zoom]) by other means; the follow continues from there.
  void notify_moved(double pan_deg, double tilt_deg, std::optional<double> zoom = std::nullopt);

  bool enabled() const { return enabled_; }
  bool zoom_enabled() const;
  std::string last_reason() const;
  PanTilt last_error() const;
  PanTilt last_sent() const;
  std::optional<double> last_shoulder_px() const;
  // (pan, tilt, zoom) commanded, or none before any; the zoom may still be none.
  std::optional<std::tuple<double, double, std::optional<double>>> command() const;
  std::optional<FollowLook> last_look() const;

 private:
  struct Shoulders {
    double x, y;
    std::optional<double> width_px;
  };
  std::optional<Shoulders> shoulders(const body::BodyResult& body) const;
  std::optional<FollowCommand> finish(std::string reason);
  // Whether a zoom commanded recently may not show in a frame taken at frame_t yet.
  bool zoom_settling(double frame_t) const;

  RawConfigSource raw_;
  bool enabled_;
  double gain_per_speed_, quiet_out_, quiet_in_, latency_s_, min_vis_, pan_sign_, tilt_sign_;
  bool hold_while_hand_;
  double zoom_tol_, zoom_min_, zoom_max_, fx_, fy_, ref_h_;

  mutable std::mutex mu_;
  std::optional<PanTilt> cmd_;
  std::optional<double> cmd_zoom_;
  std::optional<double> last_zoom_t_;  // frame time of the last zoom commanded or adopted
  bool following_ = false;
  std::optional<double> last_frame_t_;
  std::string last_reason_ = "idle";
  PanTilt last_err_{0.0, 0.0};
  std::optional<double> last_shoulder_px_;
  std::optional<FollowLook> last_look_;
};

}  // namespace velmora::ptz
