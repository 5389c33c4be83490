/*
 * Measures how far the shoulders lie from the centre column and the operator's chosen row, turns
 * pixels into degrees through the calibrated focal lengths, and derives a speed from what is left
 * to move. Framing then works on the same shoulders, with the zoom remembered from earlier
 * commands. The private helpers expect update to hold the lock; it is not recursive, so code under
 * it must not call the locking read-outs.
 */
#include "ptz/ptz_tracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace velmora::ptz {
namespace {

constexpr const char* PTZ = "the 'ptz' tuning section";
constexpr const char* INTRINSICS = "the 'camera_intrinsics' tuning section";

double degrees(double rad) { return rad * 180.0 / std::numbers::pi; }

}  // namespace

double zoom_factor(std::optional<double> zoom) {
  // The negated comparison makes NaN fall back to 1.0 as well. A raw zoom of 250 gives 2.5.
  if (!zoom || !(*zoom > 0.0)) return 1.0;
  return *zoom / 100.0;
}

PtzFollower::PtzFollower(const Json& cfg, const Json& intrinsics_cfg, RawConfigSource raw)
    : raw_(std::move(raw)),
      enabled_(read_bool(cfg, "tracking_enabled", PTZ)),
      gain_per_speed_(read_float(cfg, "follow_gain_per_speed", PTZ)),
      quiet_out_(read_float(cfg, "quiet_zone_out_deg", PTZ)),
      quiet_in_(read_float(cfg, "quiet_zone_in_deg", PTZ)),
      latency_s_(read_float(cfg, "camera_latency_ms", PTZ) / 1000.0),
      min_vis_(read_float(cfg, "min_visibility", PTZ)),
      pan_sign_(read_float(cfg, "pan_sign", PTZ)),
      tilt_sign_(read_float(cfg, "tilt_sign", PTZ)),
      hold_while_hand_(read_bool(cfg, "hold_while_hand_present", PTZ)),
      zoom_tol_(read_float(cfg, "zoom_tolerance_frac", PTZ)),
      zoom_min_(read_float(cfg, "zoom_min", PTZ)),
      zoom_max_(read_float(cfg, "zoom_max", PTZ)),
      fx_(read_float(intrinsics_cfg, "fx_px", INTRINSICS)),
      fy_(read_float(intrinsics_cfg, "fy_px", INTRINSICS)),
      ref_h_(read_float(intrinsics_cfg, "reference_height_px", INTRINSICS)) {}

bool PtzFollower::zoom_enabled() const { return operator_bool(raw_, "ptz_auto_framing"); }

std::string PtzFollower::last_reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_reason_;
}

PanTilt PtzFollower::last_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_err_;
}

PanTilt PtzFollower::last_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cmd_.value_or(PanTilt{0.0, 0.0});
}

std::optional<double> PtzFollower::last_shoulder_px() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_shoulder_px_;
}

std::optional<std::tuple<double, double, std::optional<double>>> PtzFollower::command() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cmd_) return std::nullopt;
  return std::make_tuple(cmd_->first, cmd_->second, cmd_zoom_);
}

std::optional<FollowLook> PtzFollower::last_look() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_look_;
}

void PtzFollower::notify_moved(double pan_deg, double tilt_deg, std::optional<double> zoom) {
  std::lock_guard<std::mutex> lock(mu_);
  cmd_ = PanTilt{pan_deg, tilt_deg};
  if (zoom) {
    cmd_zoom_ = *zoom;
    // A zoom set by hand settles like one the follower commanded, counted from the newest frame.
    if (last_frame_t_) last_zoom_t_ = *last_frame_t_;
  }
}

bool PtzFollower::zoom_settling(double frame_t) const {
  // With a latency of 0.25 s, a zoom stamped at frame time 10.0 holds framing back until 10.5; a
  // frame at exactly 10.5 counts as settled.
  return last_zoom_t_ && frame_t - *last_zoom_t_ < 2.0 * latency_s_;
}

std::optional<FollowCommand> PtzFollower::finish(std::string reason) {
  last_reason_ = std::move(reason);
  return std::nullopt;
}

std::optional<PtzFollower::Shoulders> PtzFollower::shoulders(const body::BodyResult& body) const {
  const auto& kp = body.keypoints_raw_px;
  if (kp.size() <= 6) return std::nullopt;
  const auto& l = kp[L_SHOULDER];
  const auto& r = kp[R_SHOULDER];
  const bool l_seen = l[2] >= min_vis_;
  const bool r_seen = r[2] >= min_vis_;
  if (l_seen && r_seen) return Shoulders{(l[0] + r[0]) / 2.0, (l[1] + r[1]) / 2.0, std::hypot(r[0] - l[0], r[1] - l[1])};
  // One visible shoulder still gives a point to aim at, but no width, so auto-framing skips the
  // frame.
  if (l_seen) return Shoulders{l[0], l[1], std::nullopt};
  if (r_seen) return Shoulders{r[0], r[1], std::nullopt};
  return std::nullopt;
}

std::optional<FollowCommand> PtzFollower::update(const body::BodyResult& body, bool hand_presented, int frame_w,
                                                 int frame_h, const std::optional<PtzReading>& state,
                                                 const PtzMotion& motion, double frame_t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_) return finish("disabled");
  if (!body.person_present) {
    // The next person must leave the outer quiet zone again before the camera starts to follow.
    following_ = false;
    return finish("no person");
  }
  if (hand_presented && hold_while_hand_) return finish("holding: hand presented");
  const auto now_pos = motion.position();
  if (!now_pos) return finish("no gimbal reading");
  // The camera's own zoom reading is adopted once, while no zoom is known; afterwards the
  // remembered value counts. A reading of 0 is taken as 100.
  if (!cmd_zoom_) {
    if (!state) return finish("no gimbal reading");
    cmd_zoom_ = state->zoom == 0.0 ? 100.0 : state->zoom;
  }
  // A body result already evaluated is not acted on twice, and last_reason_ stays as it was.
  if (last_frame_t_ && *last_frame_t_ == frame_t) return std::nullopt;
  last_frame_t_ = frame_t;

  const auto sh = shoulders(body);
  if (!sh) return finish("shoulders not visible");
  if (sh->width_px && *sh->width_px != 0.0) last_shoulder_px_ = sh->width_px;

  // Dividing by zero would make the scale infinite and both angles zero, so the camera would seem
  // to be on target wherever the person stood.
  if (ref_h_ == 0.0) throw ValueError("camera_intrinsics.reference_height_px is 0: set the calibration frame height");
  // Focal lengths hold for the reference height at zoom 100. A 720-line frame against a reference
  // of 1080 at zoom 150 gives 720 / 1080 * 1.5 = 1.0.
  const double scale = static_cast<double>(frame_h) / ref_h_ * zoom_factor(cmd_zoom_);
  const double err_pan = degrees(std::atan2(sh->x - frame_w / 2.0, fx_ * scale)) * pan_sign_;
  const double err_tilt =
      degrees(std::atan2(sh->y - frame_h * operator_float(raw_, "ptz_vertical_position"), fy_ * scale)) * tilt_sign_;
  last_err_ = {err_pan, err_tilt};

  // The error belongs to the moment of capture. If the camera pointed at 10 then, the error was 5
  // and it points at 12 now, the target is 15 and 3 degrees are left. Without history for that
  // time, the whole error counts as left.
  const PanTilt then = motion.at(frame_t - latency_s_).value_or(*now_pos);
  const double left_pan = then.first + err_pan - now_pos->first;
  const double left_tilt = then.second + err_tilt - now_pos->second;
  const double left = std::hypot(left_pan, left_tilt);
  // With quiet zones of 1 inside and 3 outside, following starts above 3 and ends below 1; in
  // between the previous state stays, so jitter near one threshold cannot toggle it.
  if (following_ && left < quiet_in_) following_ = false;
  else if (!following_ && left > quiet_out_) following_ = true;

  PanTilt velocity{0.0, 0.0};
  if (following_) {
    const double gain = operator_float(raw_, "ptz_follow_speed") * gain_per_speed_;
    velocity = {left_pan * gain, left_tilt * gain};
  }
  cmd_ = *now_pos;
  last_look_ = FollowLook{frame_t, last_err_, {left_pan, left_tilt}, velocity, following_};

  std::optional<double> zoom;
  const bool auto_framing = operator_bool(raw_, "ptz_auto_framing");
  if (auto_framing) {
    if (sh->width_px && *sh->width_px != 0.0 && !zoom_settling(frame_t)) {
      const double target_px = frame_h * operator_float(raw_, "ptz_framing_size");
      // Shoulder width grows in proportion to zoom: a target of 250 px against 200 px measured
      // gives 1.25, which takes zoom 120 to 150.
      const double ratio = target_px / *sh->width_px;
      if (std::fabs(ratio - 1.0) > zoom_tol_) {
        const double desired = std::clamp(*cmd_zoom_ * ratio, zoom_min_, zoom_max_);
        // At a zoom limit the clamped value equals the current one, so a person too near or too
        // far causes no repeated commands.
        if (std::fabs(desired - *cmd_zoom_) >= 1.0) zoom = desired;
      }
    }
  } else {
    // This needs no settling wait, because the target does not depend on the picture; once
    // commanded, the difference is zero and nothing is sent again.
    const double def = std::clamp(operator_float(raw_, "ptz_default_zoom"), 100.0, 400.0);
    if (std::fabs(def - *cmd_zoom_) >= 1.0) zoom = def;
  }
  if (zoom) {
    cmd_zoom_ = zoom;
    last_zoom_t_ = frame_t;
  }

  std::string text = following_ ? fmt::format("following {:.0f} deg/s", std::hypot(velocity.first, velocity.second))
                                : std::string("holding");
  text += fmt::format(" (err {:+.1f}, {:+.1f}", err_pan, err_tilt);
  if (zoom) text += fmt::format(", zoom -> {:.0f}", *zoom);
  text += ")";
  last_reason_ = std::move(text);
  return FollowCommand{velocity, zoom};
}

}  // namespace velmora::ptz
