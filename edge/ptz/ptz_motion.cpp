#include "ptz/ptz_motion.h"

#include <algorithm>
#include <cmath>


namespace velmora::ptz {
namespace {

constexpr const char* WHERE = "the 'ptz' tuning section";

double round_even(double v) { return std::nearbyint(v) + 0.0; }

}  // namespace

PtzMotion::PtzMotion(const Json& cfg, RawConfigSource raw)
    : raw_(std::move(raw)),
      accel_per_speed_(read_float(cfg, "follow_accel_per_speed", WHERE)),
      write_s_(read_float(cfg, "motion_write_ms", WHERE) / 1000.0),
      keepalive_s_(read_float(cfg, "follow_keepalive_ms", WHERE) / 1000.0),
      pan_limit_(read_float(cfg, "pan_limit_deg", WHERE)),
      tilt_limit_(read_float(cfg, "tilt_limit_deg", WHERE)) {}

void PtzMotion::set_velocity(double v_pan, double v_tilt, double now) {
  const double vmax = operator_float(raw_, "ptz_follow_speed");
  const double mag = std::hypot(v_pan, v_tilt);
  if (mag > vmax) {
    v_pan = v_pan * vmax / mag;
    v_tilt = v_tilt * vmax / mag;
  }
  std::lock_guard<std::mutex> lock(mu_);
  want_ = {v_pan, v_tilt};
  want_t_ = now;
}

std::optional<PanTilt> PtzMotion::tick(double now, double wall_t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pos_) return std::nullopt;
  const double dt = last_t_ ? std::clamp(now - *last_t_, 0.0, 0.1) : 0.0;
  last_t_ = now;

  const PanTilt want = (now - want_t_ <= keepalive_s_) ? want_ : PanTilt{0.0, 0.0};
  const double accel = operator_float(raw_, "ptz_follow_speed") * accel_per_speed_;
  const double lim = accel * dt;
  double dvx = want.first - vel_.first;
  double dvy = want.second - vel_.second;
  const double dmag = std::hypot(dvx, dvy);
  if (dmag > lim) {
    dvx = dvx * lim / dmag;
    dvy = dvy * lim / dmag;
  }
  vel_.first += dvx;
  vel_.second += dvy;

  auto brake = [accel](double& v, double p, double limit) {
    if (v == 0.0) return;
    const double s = v > 0 ? 1.0 : -1.0;
    const double room = std::max(0.0, limit - s * p);
    const double cap = std::sqrt(2.0 * accel * room);
    if (std::fabs(v) > cap) v = std::copysign(cap, v);
  };
  brake(vel_.first, pos_->first, pan_limit_);
  brake(vel_.second, pos_->second, tilt_limit_);

  pos_->first += vel_.first * dt;
  pos_->second += vel_.second * dt;

  auto stop = [](double& p, double& v, double limit) {
    if (std::fabs(p) > limit) {
      p = std::copysign(limit, p);
      v = 0.0;
    }
  };
  stop(pos_->first, vel_.first, pan_limit_);
  stop(pos_->second, vel_.second, tilt_limit_);

  const PanTilt target{round_even(pos_->first), round_even(pos_->second)};
  if ((sent_ && *sent_ == target) || now - last_write_t_ < write_s_) return std::nullopt;
  sent_ = target;
  last_write_t_ = now;
  history_.push_back({wall_t, target.first, target.second});
  if (history_.size() > HISTORY_SIZE) history_.pop_front();
  return target;
}

void PtzMotion::seed(double pan, double tilt, double wall_t) {
  std::lock_guard<std::mutex> lock(mu_);
  pos_ = PanTilt{pan, tilt};
  vel_ = {0.0, 0.0};
  want_ = {0.0, 0.0};
  sent_ = PanTilt{round_even(pan), round_even(tilt)};
  history_.push_back({wall_t, sent_->first, sent_->second});
  if (history_.size() > HISTORY_SIZE) history_.pop_front();
}

std::optional<PanTilt> PtzMotion::position() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pos_;
}

std::optional<PanTilt> PtzMotion::at(double wall_t) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (history_.empty()) return std::nullopt;
  const Entry* passed = nullptr;
  for (const Entry& e : history_) {
    if (e.wall_t > wall_t) break;
    passed = &e;
  }
  if (!passed) passed = &history_.front();
  return PanTilt{passed->pan, passed->tilt};
}

double PtzMotion::speed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::hypot(vel_.first, vel_.second);
}

}  // namespace velmora::ptz
