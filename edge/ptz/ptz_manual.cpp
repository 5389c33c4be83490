#include "ptz/ptz_manual.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ptz/ptz_tracker.h"

namespace velmora::ptz {
namespace {

constexpr const char* PTZ = "the 'ptz' tuning section";
constexpr const char* INTRINSICS = "the 'camera_intrinsics' tuning section";

double degrees(double rad) { return rad * 180.0 / std::numbers::pi; }

}  // namespace

PtzManual::PtzManual(const Json& cfg, const Json& intrinsics_cfg)
    : hold_s_(read_float(cfg, "manual_hold_s", PTZ)),
      max_speed_(read_float(cfg, "manual_max_speed_deg_s", PTZ)),
      pan_limit_(read_float(cfg, "pan_limit_deg", PTZ)),
      tilt_limit_(read_float(cfg, "tilt_limit_deg", PTZ)),
      pan_sign_(read_float(cfg, "pan_sign", PTZ)),
      tilt_sign_(read_float(cfg, "tilt_sign", PTZ)),
      zoom_min_(read_float(cfg, "zoom_min", PTZ)),
      zoom_max_(read_float(cfg, "zoom_max", PTZ)),
      fx_(read_float(intrinsics_cfg, "fx_px", INTRINSICS)),
      fy_(read_float(intrinsics_cfg, "fy_px", INTRINSICS)),
      ref_h_(read_float(intrinsics_cfg, "reference_height_px", INTRINSICS)) {}

Json PtzManual::limits() const {
  return Json{{"pan_deg", pan_limit_}, {"tilt_deg", tilt_limit_}, {"zoom_min", zoom_min_}, {"zoom_max", zoom_max_},
              {"pan_sign", pan_sign_}, {"tilt_sign", tilt_sign_}, {"hold_s", hold_s_}};
}

double PtzManual::scale(int frame_h, std::optional<double> zoom) const {
  if (ref_h_ == 0.0) throw ValueError("camera_intrinsics.reference_height_px is 0: set the calibration frame height");
  return static_cast<double>(frame_h) / ref_h_ * zoom_factor(zoom);
}

PanTilt PtzManual::fov_deg(int frame_w, int frame_h, std::optional<double> zoom) const {
  const double s = scale(frame_h, zoom);
  return {2.0 * degrees(std::atan2(frame_w / 2.0, fx_ * s)), 2.0 * degrees(std::atan2(frame_h / 2.0, fy_ * s))};
}

bool PtzManual::holding(double now) const {
  std::lock_guard<std::mutex> lock(mu_);
  return now < hold_until_;
}

double PtzManual::hold_left(double now) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::max(0.0, hold_until_ - now);
}

void PtzManual::touch(double now) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_until_ = now + hold_s_;
}

void PtzManual::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_until_ = 0.0;
  vel_ = {0.0, 0.0};
}

PanTilt PtzManual::clamp(double pan, double tilt) const {
  return {std::max(-pan_limit_, std::min(pan_limit_, pan)), std::max(-tilt_limit_, std::min(tilt_limit_, tilt))};
}

double PtzManual::clamp_zoom(double zoom) const { return std::max(zoom_min_, std::min(zoom_max_, zoom)); }

PanTilt PtzManual::center_target(PanTilt base, std::optional<double> zoom, int frame_w, int frame_h, double x,
                                 double y) const {
  const double s = scale(frame_h, zoom);
  const double d_pan = degrees(std::atan2((x - 0.5) * frame_w, fx_ * s)) * pan_sign_;
  const double d_tilt = degrees(std::atan2((y - 0.5) * frame_h, fy_ * s)) * tilt_sign_;
  return clamp(base.first + d_pan, base.second + d_tilt);
}

void PtzManual::set_velocity(double x, double y, double now) {
  x = std::max(-1.0, std::min(1.0, x));
  y = std::max(-1.0, std::min(1.0, y));
  std::lock_guard<std::mutex> lock(mu_);
  if (vel_ == PanTilt{0.0, 0.0} && !(x == 0.0 && y == 0.0)) last_step_t_ = now;
  vel_ = {x, y};
  vel_t_ = now;
  hold_until_ = now + hold_s_;
}

std::optional<PanTilt> PtzManual::step(PanTilt base, std::optional<double> zoom, double now) {
  double vx, vy, dt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    vx = vel_.first;
    vy = vel_.second;
    if (vx == 0.0 && vy == 0.0) return std::nullopt;
    if (now - vel_t_ > KEEPALIVE_S) {
      vel_ = {0.0, 0.0};
      return std::nullopt;
    }
    dt = now - last_step_t_;
    if (dt < STEP_S) return std::nullopt;
    dt = std::min(dt, 2.0 * STEP_S);
    last_step_t_ = now;
    hold_until_ = now + hold_s_;
  }
  const double speed = max_speed_ / zoom_factor(zoom);
  return clamp(base.first + vx * speed * dt * pan_sign_, base.second + vy * speed * dt * tilt_sign_);
}

}  // namespace velmora::ptz
