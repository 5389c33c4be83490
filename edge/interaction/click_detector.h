#pragma once
// Decides, once per camera frame, whether the user clicked: a forward wrist tilt while
// pointing. The index finger's pitch (knuckle-to-tip line against the image horizontal,
// positive with the tip below the knuckle) must rise above a per-user rest baseline by the
// fire threshold and stay there for `sustained_ms`; one click fires, then the finger must come
// back (or `auto_release_ms` pass) and a cooldown run before the next.
//
// Beside the state machine runs the aim-freeze latch: when the smoothed pitch starts rising
// fast, the detector walks back through a short history of cursor positions to the last frame
// at rest (a little before it) and reports that position, so the cursor engine holds the
// cursor there and the click lands where the user aimed, not where the fingertip dipped to.
// A wrist moving down the image (the hand being lowered) primes nothing and ends a freeze.
//
// Owned and called by the frame loop only, after the cursor engine's first update.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/coords.h"
#include "core/json.h"
#include "core/logging.h"
#include "tracking/hand_result.h"

namespace velmora::interaction {

// The click state for one frame; a new record on every call. A "disabled" record carries only
// pitch_deg, pitch_smoothed and descent_pw_s.
struct ClickResult {
  std::string state = "disabled";  // "disabled", "ready", "triggered" or "cooldown"
  bool click_active = false;       // true only on the frame a click fires
  // Where the click lands (screen fractions): on the firing frame always; otherwise while the
  // aim freeze holds an anchor.
  std::optional<Vec2> click_position;
  bool aim_frozen = false;            // the aim-freeze latch holds after this frame
  double pitch_deg = 0.0;             // this frame's raw finger pitch (0 without landmarks)
  double pitch_smoothed = 0.0;        // smoothed pitch after this frame
  double delta_from_baseline = 0.0;   // smoothed pitch minus baseline, before drift correction
  double baseline_value = 0.0;        // the baseline before this frame's drift correction
  double prime_progress = 0.0;        // 0..1, how far priming has come towards firing
  double descent_pw_s = 0.0;          // wrist descent rate, palm widths/s, positive downward
};

// The record as the live messages carry it: every field but descent_pw_s, which only the
// detector's own log lines show.
Json to_json(const ClickResult& r);

class ClickDetector {
 public:
  // The `click` tuning section; every key is required (a missing one throws ConfigError naming
  // it). metric_filter_tau_ms must be greater than 0 (ValueError otherwise).
  explicit ClickDetector(const Json& click_section);

  // `landmarks` null when there is no hand; `body_wrist_y_px` the body wrist on the tracked
  // hand's side (frame pixels, y down), absent when unknown. `cursor_velocity` is accepted and
  // deliberately ignored: the pitch threshold alone rejects false positives.
  ClickResult update(const tracking::HandLandmarks* landmarks, double cursor_x, double cursor_y,
                     bool cursor_engaged, double cursor_velocity,
                     std::optional<double> body_wrist_y_px, double palm_width_px,
                     bool gesture_active, std::int64_t timestamp_ms);

  // Forgets the baseline, the smoothing, the latch and both histories.
  void reset();

 private:
  struct AimEntry {
    std::int64_t ts_ms;
    double x;
    double y;
    double pitch;
  };

  static double compute_pitch(const tracking::HandLandmarks& lm);
  std::optional<Vec2> find_pretilt_anchor() const;
  void release_latch();

  double threshold_;
  double release_threshold_;
  double sustained_ms_;
  double cooldown_ms_;
  double baseline_window_ms_;
  double drift_threshold_;
  double filter_tau_ms_;
  double auto_release_ms_;
  double onset_rate_deg_s_;
  double baseline_epsilon_deg_;
  double anchor_margin_ms_;
  double freeze_timeout_ms_;
  double descent_suppress_pw_s_;
  double descent_window_ms_;
  double position_buffer_ms_;

  std::string state_ = "disabled";
  int priming_count_ = 0;
  std::int64_t priming_start_ms_ = 0;
  std::int64_t trigger_start_ms_ = 0;
  std::int64_t cooldown_start_ms_ = 0;
  std::deque<double> baseline_samples_;  // at most BASELINE_SAMPLES_MAX, oldest dropped
  double baseline_value_ = 0.0;
  bool baseline_ready_ = false;
  std::int64_t baseline_start_ms_ = 0;
  double smoothed_pitch_ = 0.0;
  double prev_smoothed_pitch_ = 0.0;
  bool first_sample_ = true;
  std::int64_t last_pitch_ts_ = 0;
  std::deque<std::pair<std::int64_t, double>> wrist_buffer_;  // (ts, wrist height in palm widths)
  double descent_pw_s_ = 0.0;
  bool descent_block_logged_ = false;
  bool freeze_latched_ = false;
  std::optional<Vec2> freeze_anchor_;
  std::int64_t freeze_start_ms_ = 0;
  std::deque<AimEntry> position_buffer_;
  Logger log_;
};

}  // namespace velmora::interaction
