#pragma once
// Manual aiming from the dashboard's Camera View: turns hand commands into absolute pan/tilt
// targets and zooms, emulates a joystick with small absolute steps, centres a clicked point, and
// keeps the hold that pauses automatic follow and framing after a hand move. It only decides;
// the pipeline hands every target to the capture thread.
//
// Threads: the event loop (hand commands, read-outs) and the main frame loop (step, holding).
// One lock guards the hold and drag state; configuration copies never change after construction.
#include <mutex>
#include <optional>

#include "ptz/ptz_motion.h"

namespace velmora::ptz {

class PtzManual {
 public:
  static constexpr double STEP_S = 0.05;       // least time between two joystick steps
  static constexpr double KEEPALIVE_S = 0.3;   // a drag not refreshed for longer stops

  // cfg: the `ptz` section; intrinsics_cfg: the `camera_intrinsics` section.
  PtzManual(const Json& cfg, const Json& intrinsics_cfg);

  // {pan_deg, tilt_deg, zoom_min, zoom_max, pan_sign, tilt_sign, hold_s}.
  Json limits() const;
  // (horizontal, vertical) field of view in degrees at that frame size and raw zoom.
  PanTilt fov_deg(int frame_w, int frame_h, std::optional<double> zoom) const;

  bool holding(double now) const;
  double hold_left(double now) const;
  void touch(double now);
  void resume();

  PanTilt clamp(double pan, double tilt) const;
  double clamp_zoom(double zoom) const;
  // The target that brings point (x, y) (fractions of the raw frame) to the frame centre.
  PanTilt center_target(PanTilt base, std::optional<double> zoom, int frame_w, int frame_h, double x,
                        double y) const;

  // Drag direction in raw-frame terms, each axis limited to -1..1; (0, 0) stops.
  void set_velocity(double x, double y, double now);
  // The next absolute target while a drag is live, else none.
  std::optional<PanTilt> step(PanTilt base, std::optional<double> zoom, double now);

 private:
  double scale(int frame_h, std::optional<double> zoom) const;

  double hold_s_, max_speed_, pan_limit_, tilt_limit_, pan_sign_, tilt_sign_, zoom_min_, zoom_max_;
  double fx_, fy_, ref_h_;

  mutable std::mutex mu_;
  double hold_until_ = 0.0;
  PanTilt vel_{0.0, 0.0};
  double vel_t_ = 0.0;
  double last_step_t_ = 0.0;
};

}  // namespace velmora::ptz
