#include "interaction/cursor_engine.h"

#include <algorithm>
#include <cmath>

namespace velmora::interaction {
namespace {

constexpr const char* WHERE = "tuning section 'cursor'";
// The speed filter's cutoff is not a setting: 1 Hz keeps the speed estimate calm.
constexpr double D_CUTOFF_HZ = 1.0;
// Interval assumed on a frame that has no measurable one (the engaging frame, the repeated
// timestamp of the second update of a frame): one frame at 30 fps.
constexpr double FALLBACK_DT_S = 0.033;
constexpr double STABLE_BELOW = 0.5;  // screen fractions per second

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

Json to_json(const CursorResult& r) {
  Json j = Json::object();
  j["x"] = number_or_null(r.x);
  j["y"] = number_or_null(r.y);
  j["visible"] = r.visible;
  j["engaged"] = r.engaged;
  j["cursor_shape"] = r.cursor_shape;
  j["stable"] = r.stable;
  j["velocity"] = number_or_null(r.velocity);
  j["aim_frozen"] = r.aim_frozen;
  j["hand_state"] = r.hand_state;
  j["in_grace"] = r.in_grace;
  j["target_x"] = number_or_null(r.target_x);
  j["target_y"] = number_or_null(r.target_y);
  return j;
}

CursorEngine::CursorEngine(const Json& cfg)
    : gain_x_(json_number(cfg, "workspace_gain_x", WHERE)),
      gain_y_(json_number(cfg, "workspace_gain_y", WHERE)),
      max_step_per_s_(json_number(cfg, "max_step_per_s", WHERE)),
      deadzone_(json_number(cfg, "deadzone_norm", WHERE)),
      grace_ms_(json_number(cfg, "pose_grace_ms", WHERE)),
      engage_min_ms_(json_number(cfg, "engage_min_ms", WHERE)),
      dt_gap_ms_(json_number(cfg, "dt_gap_ms", WHERE)),
      filter_x_(json_number(cfg, "filter_min_cutoff", WHERE), json_number(cfg, "filter_beta", WHERE),
                D_CUTOFF_HZ),
      filter_y_(filter_x_.min_cutoff(), filter_x_.beta(), D_CUTOFF_HZ),
      log_(get_logger("edge.cursor_engine")) {}

void CursorEngine::reset() {
  cursor_ = {0.5, 0.5};
  engaged_ = false;
  anchor_.reset();
  engage_start_ms_.reset();
  grace_start_ms_.reset();
  last_ts_.reset();
  last_pose_active_ = false;
  filter_x_.reset();
  filter_y_.reset();
}

void CursorEngine::engage(const tracking::HandLandmarks& lm, std::int64_t timestamp_ms) {
  const auto& tip = lm[tracking::INDEX_TIP];
  anchor_ = Vec2{tip[0], tip[1]};
  cursor_ = {0.5, 0.5};
  filter_x_.reset();
  filter_y_.reset();
  last_ts_ = timestamp_ms;
  engaged_ = true;
  log_->info("Cursor engaged — anchor at ({:.3f}, {:.3f})", (*anchor_)[0], (*anchor_)[1]);
}

void CursorEngine::disengage() {
  engaged_ = false;
  anchor_.reset();
  engage_start_ms_.reset();
}

CursorResult CursorEngine::update(const tracking::HandLandmarks* landmarks, bool hand_present,
                                  const palm::PoseResult& pose, bool click_frozen,
                                  std::int64_t timestamp_ms, std::optional<Vec2> click_position) {
  CursorResult r;
  const bool pointing = pose.hand_state == palm::HAND_STATE_POINTING;
  r.hand_state = pose.hand_state;

  // Grace: the time since the pointing pose was last lost.
  if (pointing) {
    grace_start_ms_.reset();
  } else if (last_pose_active_) {
    grace_start_ms_ = timestamp_ms;
  }
  last_pose_active_ = pointing;
  const bool in_grace =
      grace_start_ms_ && static_cast<double>(timestamp_ms - *grace_start_ms_) < grace_ms_;
  r.in_grace = in_grace;

  // Engagement.
  if (pointing) {
    if (!engaged_) {
      if (!engage_start_ms_) engage_start_ms_ = timestamp_ms;
      if (static_cast<double>(timestamp_ms - *engage_start_ms_) >= engage_min_ms_ && landmarks) {
        engage(*landmarks, timestamp_ms);
      }
    }
    if (engaged_) engage_start_ms_.reset();
  } else if (!in_grace && !click_frozen) {
    engage_start_ms_.reset();
    if (engaged_) disengage();
  }
  r.engaged = engaged_;

  // Visibility and shape.
  if (engaged_ && (pointing || in_grace || click_frozen)) {
    r.visible = true;
    r.cursor_shape = "circle";
  } else if (hand_present && pose.hand_state == palm::HAND_STATE_OPEN_PALM && landmarks) {
    r.visible = true;
    r.cursor_shape = "square";
    const Vec2 c = tracking::palm_centre(*landmarks);
    r.x = clamp01(c[0]);
    r.y = clamp01(c[1]);
    return r;
  } else {
    return r;
  }

  // Circle tracking, only with a hand in view; otherwise the cursor stays where it is.
  if (landmarks && hand_present && anchor_) {
    const auto& tip = (*landmarks)[tracking::INDEX_TIP];
    const double target_x = 0.5 + (tip[0] - (*anchor_)[0]) * gain_x_;
    const double target_y = 0.5 + (tip[1] - (*anchor_)[1]) * gain_y_;
    r.target_x = target_x;
    r.target_y = target_y;

    double dt_ms = 0.0;
    if (last_ts_) {
      dt_ms = static_cast<double>(timestamp_ms - *last_ts_);
      if (dt_ms > dt_gap_ms_) {
        // A stall or a hand lost while the engagement held: do not smooth across the gap.
        filter_x_.reset();
        filter_y_.reset();
        cursor_ = (click_frozen && click_position) ? *click_position : Vec2{target_x, target_y};
        last_ts_ = timestamp_ms;
        r.x = clamp01(cursor_[0]);
        r.y = clamp01(cursor_[1]);
        r.aim_frozen = click_frozen;
        return r;
      }
    }
    last_ts_ = timestamp_ms;
    double dt_s = std::min(dt_ms, dt_gap_ms_) / 1000.0;
    if (dt_s <= 0.0) dt_s = FALLBACK_DT_S;

    const double t_s = static_cast<double>(timestamp_ms) / 1000.0;
    const double fx = filter_x_.filter(target_x, t_s);
    const double fy = filter_y_.filter(target_y, t_s);

    double sx = fx - cursor_[0];
    double sy = fy - cursor_[1];
    const double step_norm = std::hypot(sx, sy);
    velocity_ = step_norm / dt_s;

    const double max_step = max_step_per_s_ * dt_s;
    if (step_norm > max_step) {
      sx *= max_step / step_norm;
      sy *= max_step / step_norm;
    }
    // Soft deadzone on the uncapped length: a step shorter than the deadzone shrinks in
    // proportion to its length, so tremor barely moves the cursor while real moves pass.
    if (deadzone_ > 0.0 && step_norm > 0.0) {
      const double k = std::min(1.0, step_norm / deadzone_);
      sx *= k;
      sy *= k;
    }

    if (click_frozen && click_position) {
      cursor_ = *click_position;
    } else if (!click_frozen) {
      cursor_ = {cursor_[0] + sx, cursor_[1] + sy};
    }
    cursor_ = {clamp01(cursor_[0]), clamp01(cursor_[1])};
  }

  // The stored position can be unclamped only after a gap jump to an off-screen target; the
  // reported position is always on the screen.
  r.x = clamp01(cursor_[0]);
  r.y = clamp01(cursor_[1]);
  r.velocity = velocity_;
  r.stable = velocity_ < STABLE_BELOW;
  r.aim_frozen = click_frozen;
  return r;
}

}  // namespace velmora::interaction
