#pragma once
// The velocity loop between the person follower (which decides a speed) and a camera that only
// takes absolute positions. Keeps a virtual camera position moving at the commanded speed under
// an acceleration limit (every start, stop and turn eases), brakes before the pan and tilt
// limits, and on each capture frame hands out the whole-degree position to write, only when it
// changed and no sooner than one write interval after the last. A speed not refreshed within
// the keepalive lapses, so a lost person or a stalled loop eases the camera to a stop. Every
// position handed out is recorded with its wall-clock time so a frame can be measured against
// where the camera had been told to point when it was taken.
//
// Threads: the capture thread (tick, seed, position), the main frame loop (set_velocity,
// position, at) and the event loop (position). One lock guards the state; it is never held
// while calling out other than to read the operator settings.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "ptz/ptz_config.h"

namespace velmora::ptz {

using PanTilt = std::pair<double, double>;

class PtzMotion {
 public:
  static constexpr std::size_t HISTORY_SIZE = 240;

  // cfg: the `ptz` tuning section (follow_accel_per_speed, motion_write_ms, follow_keepalive_ms,
  // pan_limit_deg, tilt_limit_deg, read now); raw: the live configuration (ptz_follow_speed).
  PtzMotion(const Json& cfg, RawConfigSource raw);

  // The follower's speed (degrees a second per axis), capped at ptz_follow_speed; `now` is the
  // shared monotonic clock in seconds.
  void set_velocity(double v_pan, double v_tilt, double now);

  // The next whole-degree absolute position to write, or none.
  std::optional<PanTilt> tick(double now, double wall_t);

  // The camera was put at (pan, tilt) by other means: jump there and stand still.
  void seed(double pan, double tilt, double wall_t);

  // The unrounded virtual position, or none before the first seed.
  std::optional<PanTilt> position() const;

  // Where the camera had been told to point at wall-clock time wall_t (whole degrees), or none.
  std::optional<PanTilt> at(double wall_t) const;

  // Length of the current velocity, degrees a second.
  double speed() const;

 private:
  struct Entry {
    double wall_t;
    double pan;
    double tilt;
  };

  RawConfigSource raw_;
  double accel_per_speed_;
  double write_s_;
  double keepalive_s_;
  double pan_limit_;
  double tilt_limit_;

  mutable std::mutex mu_;
  std::optional<PanTilt> pos_;
  PanTilt vel_{0.0, 0.0};
  PanTilt want_{0.0, 0.0};
  double want_t_ = -1e9;
  std::optional<double> last_t_;
  std::optional<PanTilt> sent_;
  double last_write_t_ = -1e9;
  std::deque<Entry> history_;
};

}  // namespace velmora::ptz
