#include "palm/pose_gate.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/errors.h"

namespace velmora::palm {
namespace {

constexpr const char* WHERE = "tuning section 'pose_gate'";

// The judged fingers as (tip, knuckle); the index finger must stay first, the raw-state
// rule and both scores read the flags by position.
constexpr std::array<std::pair<int, int>, 4> FINGER_PAIRS = {{
    {INDEX_TIP, INDEX_MCP},
    {MIDDLE_TIP, MIDDLE_MCP},
    {RING_TIP, RING_MCP},
    {PINKY_TIP, PINKY_MCP},
}};

constexpr double MIN_PALM_WIDTH = 1e-6;
// Palm widths of index extension that count as a full score.
constexpr double FULL_INDEX_EXTENSION = 2.0;

}  // namespace

PoseGate::PoseGate(const Json& cfg)
    : extension_threshold_(json_number(cfg, "extension_threshold", WHERE)),
      enter_ms_(json_number(cfg, "enter_ms", WHERE)),
      exit_ms_(json_number(cfg, "exit_ms", WHERE)),
      hold_grace_ms_(json_number(cfg, "hold_grace_ms", WHERE)),
      splay_enter_deg_(json_number(cfg, "splay_fan_enter_deg", WHERE)),
      splay_exit_deg_(json_number(cfg, "splay_fan_exit_deg", WHERE)) {}

void PoseGate::release() {
  confirmed_state_ = HAND_STATE_NONE;
  enter_start_.reset();
  exit_start_.reset();
  splayed_ = false;
}

void PoseGate::reset() { release(); }

PoseGate::FingerCount PoseGate::count_extended_fingers(LandmarkSpan lm) const {
  FingerCount out;
  const double palm = palm_width(lm, INDEX_MCP, PINKY_MCP);
  if (palm < MIN_PALM_WIDTH) return out;
  for (std::size_t i = 0; i < FINGER_PAIRS.size(); ++i) {
    const auto [tip, knuckle] = FINGER_PAIRS[i];
    // Positive when the tip stands above its knuckle in the image (y grows downward).
    const double extension = (lm[knuckle][1] - lm[tip][1]) / palm;
    out.extended[i] = extension > extension_threshold_;
    if (out.extended[i]) ++out.count;
    if (i == 0) out.index_extension = extension;
  }
  return out;
}

PoseResult PoseGate::update(std::optional<LandmarkSpan> landmarks, bool hand_present, std::int64_t timestamp_ms,
                            double aspect_hw) {
  const std::int64_t now = timestamp_ms;

  if (!hand_present || !landmarks) {
    // A short tracking gap keeps a confirmed pose for hold_grace_ms; "none" is left alone.
    if (confirmed_state_ != HAND_STATE_NONE &&
        static_cast<double>(now - last_hand_ms_) > hold_grace_ms_) {
      release();
    }
    PoseResult r;
    r.hand_state = confirmed_state_;
    r.splayed = splayed_ && confirmed_state_ == HAND_STATE_OPEN_PALM;
    return r;
  }

  const LandmarkSpan lm = *landmarks;
  if (lm.size() < HAND_LANDMARK_COUNT) {
    throw ValueError("PoseGate.update needs 21 hand landmarks, got " + std::to_string(lm.size()));
  }

  last_hand_ms_ = now;
  const double fan = splay_fan_deg(lm, aspect_hw);
  if (splayed_) {
    if (fan < splay_exit_deg_) splayed_ = false;
  } else if (fan >= splay_enter_deg_) {
    splayed_ = true;
  }

  const FingerCount fc = count_extended_fingers(lm);
  std::string raw = HAND_STATE_NONE;
  if (fc.extended[0] && fc.count == 1) {
    raw = HAND_STATE_POINTING;
  } else if (fc.count == 4) {
    raw = HAND_STATE_OPEN_PALM;
  }

  if (raw == confirmed_state_) {
    exit_start_.reset();
    if (!enter_start_) enter_start_ = now;
  } else if (confirmed_state_ == HAND_STATE_NONE) {
    // A raw pose while "none": a running enter timer is never restarted here, so a pose
    // seen after enter_ms of steady "none" confirms at once.
    if (!enter_start_) enter_start_ = now;
    exit_start_.reset();
    if (static_cast<double>(now - *enter_start_) >= enter_ms_) {
      confirmed_state_ = raw;
      enter_start_ = now;
    }
  } else {
    // Raw "none" or the other pose while a pose is confirmed: a change of pose passes
    // through "none". The exit timer stays set on the dropping frame.
    if (!exit_start_) exit_start_ = now;
    enter_start_.reset();
    if (static_cast<double>(now - *exit_start_) >= exit_ms_) confirmed_state_ = HAND_STATE_NONE;
  }

  PoseResult r;
  r.hand_state = confirmed_state_;
  r.splayed = splayed_ && confirmed_state_ == HAND_STATE_OPEN_PALM;
  r.splay_fan_deg = fan;
  r.extended_count = fc.count;
  r.ms_in_pose = enter_start_ ? now - *enter_start_ : 0;
  r.ms_out_pose = exit_start_ ? now - *exit_start_ : 0;
  r.index_extended_score = std::max(std::min(fc.index_extension / FULL_INDEX_EXTENSION, 1.0), 0.0);
  int others = 0;
  for (std::size_t i = 1; i < fc.extended.size(); ++i) others += fc.extended[i] ? 1 : 0;
  r.other_curled_score = static_cast<double>(3 - others) / 3.0;
  return r;
}

}  // namespace velmora::palm
