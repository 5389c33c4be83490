#pragma once
// Tells, once per camera frame, what the presented hand is doing: "pointing" (index alone
// extended), "open_palm" (all four fingers extended) or "none", under time debounce, with a
// splayed sub-flag for an open palm. Each finger is judged by how far its tip stands above
// its knuckle in palm widths, so the verdict does not depend on the distance to the camera.
//
// Built once by the frame pipeline from the `pose_gate` tuning section; update() on every
// frame with a presented hand, reset() on every idle frame. Main frame loop only; no clock
// of its own: all time comes from the timestamps passed in.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "palm/hand_angles.h"
#include "palm/pose_result.h"

namespace velmora::palm {

class PoseGate {
 public:
  // Reads extension_threshold, enter_ms, exit_ms, hold_grace_ms, splay_fan_enter_deg and
  // splay_fan_exit_deg strictly: a missing key throws ConfigError naming it.
  explicit PoseGate(const Json& cfg);

  // One frame. `landmarks` absent or `hand_present` false takes the no-hand path; a set of
  // fewer than 21 points throws ValueError. `timestamp_ms` strictly increases between calls;
  // `aspect_hw` (frame height / width) is only handed on to the fan angle.
  PoseResult update(std::optional<LandmarkSpan> landmarks, bool hand_present, std::int64_t timestamp_ms,
                    double aspect_hw);

  // Back to "none" with both timers absent and the splay flag clear.
  void reset();

 private:
  struct FingerCount {
    int count = 0;
    std::array<bool, 4> extended{};  // index, middle, ring, pinky
    double index_extension = 0.0;    // palm widths, signed
  };
  FingerCount count_extended_fingers(LandmarkSpan lm) const;
  void release();

  double extension_threshold_;
  double enter_ms_;
  double exit_ms_;
  double hold_grace_ms_;
  double splay_enter_deg_;
  double splay_exit_deg_;

  std::string confirmed_state_ = HAND_STATE_NONE;
  std::optional<std::int64_t> enter_start_;
  std::optional<std::int64_t> exit_start_;
  std::int64_t last_hand_ms_ = 0;
  bool splayed_ = false;
};

}  // namespace velmora::palm
