#include "interaction/click_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/errors.h"

namespace velmora::interaction {
namespace {

constexpr const char* WHERE = "tuning section 'click'";
constexpr std::size_t BASELINE_SAMPLES_MAX = 30;
constexpr std::size_t BASELINE_MIN_SAMPLES = 5;

double median(const std::deque<double>& values) {
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

long long as_int(double ms) { return static_cast<long long>(ms); }

}  // namespace

Json to_json(const ClickResult& r) {
  Json j = Json::object();
  j["state"] = r.state;
  j["click_active"] = r.click_active;
  j["click_position"] =
      r.click_position ? Json::array({number_or_null((*r.click_position)[0]),
                                      number_or_null((*r.click_position)[1])})
                       : Json(nullptr);
  j["aim_frozen"] = r.aim_frozen;
  j["pitch_deg"] = number_or_null(r.pitch_deg);
  j["pitch_smoothed"] = number_or_null(r.pitch_smoothed);
  j["delta_from_baseline"] = number_or_null(r.delta_from_baseline);
  j["baseline_value"] = number_or_null(r.baseline_value);
  j["prime_progress"] = number_or_null(r.prime_progress);
  return j;
}

ClickDetector::ClickDetector(const Json& cfg) : log_(get_logger("edge.click_detector")) {
  const double template_deg = json_number(cfg, "threshold_template_deg", WHERE);
  const double adjust_deg = json_number(cfg, "threshold_adjust_deg", WHERE);
  threshold_ = template_deg + adjust_deg;
  release_threshold_ = json_number(cfg, "release_threshold_deg", WHERE);
  sustained_ms_ = json_number(cfg, "sustained_ms", WHERE);
  cooldown_ms_ = json_number(cfg, "cooldown_ms", WHERE);
  baseline_window_ms_ = json_number(cfg, "baseline_window_ms", WHERE);
  drift_threshold_ = json_number(cfg, "drift_threshold_deg", WHERE);
  filter_tau_ms_ = json_number(cfg, "metric_filter_tau_ms", WHERE);
  auto_release_ms_ = json_number(cfg, "auto_release_ms", WHERE);
  onset_rate_deg_s_ = json_number(cfg, "onset_angle_rate_deg_s", WHERE);
  baseline_epsilon_deg_ = json_number(cfg, "baseline_epsilon_deg", WHERE);
  anchor_margin_ms_ = json_number(cfg, "anchor_margin_ms", WHERE);
  freeze_timeout_ms_ = json_number(cfg, "freeze_timeout_ms", WHERE);
  descent_suppress_pw_s_ = json_number(cfg, "descent_suppress_pw_s", WHERE);
  descent_window_ms_ = json_number(cfg, "descent_window_ms", WHERE);
  position_buffer_ms_ = json_number(cfg, "position_buffer_ms", WHERE);
  if (!(filter_tau_ms_ > 0.0)) {
    throw ValueError("click.metric_filter_tau_ms must be greater than 0 (got " +
                     std::to_string(filter_tau_ms_) + "): set a positive time constant in tuning.json");
  }
  log_->info(
      "Click detector: threshold={:.1f}° (template {:.1f}° + adjust {:.1f}°), release={:.1f}°, "
      "sustained={}ms, onset_rate={:.1f}°/s, freeze_eps={:.1f}°",
      threshold_, template_deg, adjust_deg, release_threshold_, as_int(sustained_ms_),
      onset_rate_deg_s_, baseline_epsilon_deg_);
}

void ClickDetector::reset() {
  state_ = "disabled";
  priming_count_ = 0;
  baseline_ready_ = false;
  baseline_samples_.clear();
  first_sample_ = true;
  last_pitch_ts_ = 0;
  smoothed_pitch_ = 0.0;
  prev_smoothed_pitch_ = 0.0;
  release_latch();
  position_buffer_.clear();
  wrist_buffer_.clear();
  descent_pw_s_ = 0.0;
  descent_block_logged_ = false;
}

void ClickDetector::release_latch() {
  freeze_latched_ = false;
  freeze_anchor_.reset();
}

double ClickDetector::compute_pitch(const tracking::HandLandmarks& lm) {
  const auto& knuckle = lm[tracking::INDEX_MCP];
  const auto& tip = lm[tracking::INDEX_TIP];
  const double dy = tip[1] - knuckle[1];
  const double dx = tip[0] - knuckle[0];
  // A floor on the horizontal keeps a vertical finger finite (close to +-90 degrees).
  const double horizontal = std::max(std::abs(dx), 1e-6);
  return std::atan2(dy, horizontal) * 180.0 / std::numbers::pi;
}

std::optional<Vec2> ClickDetector::find_pretilt_anchor() const {
  if (position_buffer_.empty()) return std::nullopt;
  const double cutoff = baseline_value_ + baseline_epsilon_deg_;
  auto rest = std::find_if(position_buffer_.rbegin(), position_buffer_.rend(),
                           [&](const AimEntry& e) { return e.pitch <= cutoff; });
  if (rest == position_buffer_.rend()) {
    log_->warn(
        "Aim-freeze walk-back: no at-baseline frame in {}ms buffer (base={:.1f}°, eps={:.1f}°); "
        "using oldest entry",
        as_int(position_buffer_ms_), baseline_value_, baseline_epsilon_deg_);
    return Vec2{position_buffer_.front().x, position_buffer_.front().y};
  }
  const double target = static_cast<double>(rest->ts_ms) - anchor_margin_ms_;
  auto before = std::find_if(position_buffer_.rbegin(), position_buffer_.rend(),
                             [&](const AimEntry& e) { return static_cast<double>(e.ts_ms) <= target; });
  if (before == position_buffer_.rend()) return Vec2{rest->x, rest->y};
  return Vec2{before->x, before->y};
}

ClickResult ClickDetector::update(const tracking::HandLandmarks* landmarks, double cursor_x,
                                  double cursor_y, bool cursor_engaged, double /*cursor_velocity*/,
                                  std::optional<double> body_wrist_y_px, double palm_width_px,
                                  bool gesture_active, std::int64_t timestamp_ms) {
  ClickResult r;
  const double raw = landmarks ? compute_pitch(*landmarks) : 0.0;

  // Pitch smoothing: an exponential average with a time constant, so it is frame-rate free.
  double dt = 0.0;
  if (first_sample_) {
    smoothed_pitch_ = prev_smoothed_pitch_ = raw;
    first_sample_ = false;
    last_pitch_ts_ = timestamp_ms;
  } else {
    prev_smoothed_pitch_ = smoothed_pitch_;
    dt = static_cast<double>(timestamp_ms - last_pitch_ts_);
    last_pitch_ts_ = timestamp_ms;
    const double alpha = dt > 0.0 ? 1.0 - std::exp(-dt / filter_tau_ms_) : 0.0;
    smoothed_pitch_ = alpha * raw + (1.0 - alpha) * smoothed_pitch_;
  }
  r.pitch_deg = raw;
  r.pitch_smoothed = smoothed_pitch_;

  // Wrist descent in palm widths per second (the wrist height grows as the hand goes down).
  if (body_wrist_y_px && palm_width_px > 1e-6) {
    const double h = *body_wrist_y_px / palm_width_px;
    wrist_buffer_.emplace_back(timestamp_ms, h);
    while (wrist_buffer_.size() > 1 &&
           static_cast<double>(wrist_buffer_.front().first) <
               static_cast<double>(timestamp_ms) - descent_window_ms_) {
      wrist_buffer_.pop_front();
    }
    if (wrist_buffer_.size() >= 2) {
      const auto [t_old, h_old] = wrist_buffer_.front();
      const double span = static_cast<double>(timestamp_ms - t_old) / 1000.0;
      if (span > 0.0) descent_pw_s_ = (h - h_old) / span;
    }
  }
  const bool descending = descent_pw_s_ > descent_suppress_pw_s_;
  if (!descending) descent_block_logged_ = false;
  r.descent_pw_s = descent_pw_s_;

  // Aim buffer: the cursor positions before any freeze of their frame.
  position_buffer_.push_back({timestamp_ms, cursor_x, cursor_y, smoothed_pitch_});
  while (!position_buffer_.empty() &&
         static_cast<double>(position_buffer_.front().ts_ms) <
             static_cast<double>(timestamp_ms) - position_buffer_ms_) {
    position_buffer_.pop_front();
  }

  const double rate = dt > 0.0 ? (smoothed_pitch_ - prev_smoothed_pitch_) / (dt / 1000.0) : 0.0;

  // Without an engaged pointing hand everything is forgotten.
  if (!cursor_engaged || !landmarks) {
    reset();
    r.state = "disabled";
    return r;
  }

  // Baseline capture.
  if (!baseline_ready_) {
    if (baseline_samples_.empty()) baseline_start_ms_ = timestamp_ms;
    baseline_samples_.push_back(smoothed_pitch_);
    if (baseline_samples_.size() > BASELINE_SAMPLES_MAX) baseline_samples_.pop_front();
    if (static_cast<double>(timestamp_ms - baseline_start_ms_) >= baseline_window_ms_ &&
        baseline_samples_.size() >= BASELINE_MIN_SAMPLES) {
      baseline_value_ = median(baseline_samples_);
      baseline_ready_ = true;
      state_ = "ready";
      log_->debug("Click baseline captured: {:.1f}° ({} samples)", baseline_value_,
                  baseline_samples_.size());
    } else {
      r.state = "disabled";
      return r;
    }
  }

  r.baseline_value = baseline_value_;
  double delta = smoothed_pitch_ - baseline_value_;
  r.delta_from_baseline = delta;
  baseline_samples_.push_back(smoothed_pitch_);
  if (baseline_samples_.size() > BASELINE_SAMPLES_MAX) baseline_samples_.pop_front();

  // Drift correction: the rest pose wanders; follow the recent median when it strays.
  if (state_ == "ready") {
    const double m = median(baseline_samples_);
    if (std::abs(m - baseline_value_) > drift_threshold_) {
      baseline_value_ = m;
      log_->debug("Baseline drift corrected: {:.1f}°", baseline_value_);
      delta = smoothed_pitch_ - baseline_value_;
    }
  }

  // Another gesture owns the hand: hold clicks off.
  if (gesture_active) {
    priming_count_ = 0;
    state_ = "ready";
    release_latch();
    r.state = "ready";
    return r;
  }

  // Aim-freeze latch, beside the state machine.
  if (!freeze_latched_) {
    if (rate > onset_rate_deg_s_ && !descending) {
      freeze_latched_ = true;
      freeze_start_ms_ = timestamp_ms;
      freeze_anchor_ = find_pretilt_anchor();
    }
  } else if (delta < release_threshold_ || descending ||
             static_cast<double>(timestamp_ms - freeze_start_ms_) > freeze_timeout_ms_) {
    release_latch();
  }
  r.aim_frozen = freeze_latched_;
  if (freeze_latched_ && freeze_anchor_) r.click_position = freeze_anchor_;

  // State machine: at most one transition per frame.
  if (state_ == "ready") {
    if (delta >= threshold_ && !descending) {
      if (priming_count_ == 0) priming_start_ms_ = timestamp_ms;
      ++priming_count_;
      if (static_cast<double>(timestamp_ms - priming_start_ms_) >= sustained_ms_) {
        state_ = "triggered";
        trigger_start_ms_ = timestamp_ms;
        r.click_active = true;
        r.click_position = freeze_anchor_ ? *freeze_anchor_ : Vec2{cursor_x, cursor_y};
        log_->info("CLICK at ({:.3f}, {:.3f}) delta={:.1f}° pitch={:.1f}° base={:.1f}° descent={:.1f}pw/s",
                   (*r.click_position)[0], (*r.click_position)[1], delta, smoothed_pitch_,
                   baseline_value_, descent_pw_s_);
      }
    } else {
      if (delta >= threshold_ && descending && !descent_block_logged_) {
        log_->info("CLICK SUPPRESSED: hand descending {:.1f}pw/s (delta={:.1f}° above threshold)",
                   descent_pw_s_, delta);
        descent_block_logged_ = true;
      }
      priming_count_ = 0;
    }
  } else if (state_ == "triggered") {
    r.click_active = false;
    if (freeze_anchor_) r.click_position = freeze_anchor_;
    if (delta < release_threshold_ ||
        static_cast<double>(timestamp_ms - trigger_start_ms_) > auto_release_ms_) {
      state_ = "cooldown";
      cooldown_start_ms_ = timestamp_ms;
      priming_count_ = 0;
    }
  } else if (state_ == "cooldown") {
    if (static_cast<double>(timestamp_ms - cooldown_start_ms_) >= cooldown_ms_) {
      state_ = "ready";
      priming_count_ = 0;
    }
  }

  r.state = state_;
  const double elapsed =
      priming_count_ > 0 ? static_cast<double>(timestamp_ms - priming_start_ms_) : 0.0;
  r.prime_progress = std::min(1.0, elapsed / std::max(1.0, sustained_ms_));
  return r;
}

}  // namespace velmora::interaction
