#pragma once
// Decides, for every camera frame, which of the controlling person's hands is presented (held
// up near shoulder height) and which square of the raw frame the hand landmark model looks at.
//
// Presentation is a height score per hand: the wrist's drop below its own shoulder in shoulder
// widths, mapped to 0..1. One active hand is chosen from the two scores with a switch
// hysteresis (margin and duration) and is presented once its score reaches `present_enter`,
// until it falls below `present_exit`. The crop is a fixed square on the wrist while
// acquiring, and a palm-sized square on the detected palm (never more than half a crop from
// the wrist) while tracking; centre and size are smoothed in wall-clock time and snap on a
// large jump.
//
// Two phases per frame on the frame loop: update() with the newest body result gives the crop
// (or none: no hand presented); after the hand tracker ran on it, feed_detection() hands the
// result back so the next crop can follow the palm. No threads, no locks, no clock of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "body/body_result.h"
#include "core/coords.h"
#include "core/json.h"
#include "core/logging.h"
#include "interaction/roi_result.h"
#include "tracking/hand_result.h"

namespace velmora::interaction {

class RoiPipeline {
 public:
  // `cfg`: the `roi` section after resolve_roi_px added the three pixel sizes. Every one of
  // the twelve keys is required (a missing one throws ConfigError naming it);
  // smoothing_tau_ms must be > 0 and present_waist_below_sw > present_sweet_below_sw
  // (ValueError otherwise).
  explicit RoiPipeline(const Json& cfg);

  // The crop for this frame, or none when no hand is presented (which releases a presented one).
  std::optional<RoiResult> update(const body::BodyResult& body, std::int64_t timestamp_ms,
                                  int frame_w = 0, int frame_h = 0);

  // The hand tracker's answer for this frame (same timestamp as update).
  void feed_detection(const tracking::HandResult& hand, std::int64_t timestamp_ms);

  bool hand_presented() const { return state_ != NO_HAND; }
  const std::string& state() const { return state_; }

  // Back to "no_hand" with every hand, palm and smoothing value cleared.
  void reset() { enter_no_hand(); }

  static constexpr const char* NO_HAND = "no_hand";
  static constexpr const char* ACQUIRING = "acquiring";
  static constexpr const char* TRACKING = "tracking";

 private:
  static double shoulder_width_raw(const std::optional<Vec2>& ls, const std::optional<Vec2>& rs);
  double height_score(const std::optional<Vec2>& wrist, const std::optional<Vec2>& shoulder,
                      double shoulder_width) const;
  void select_hand(std::int64_t timestamp_ms);
  RoiResult compute_roi(double cx, double cy, double size, int frame_w, int frame_h,
                        const std::string& mode, std::int64_t timestamp_ms);
  static RoiResult make_roi(double cx, double cy, double size, int frame_w, int frame_h,
                            const std::string& mode);
  double time_alpha(std::int64_t timestamp_ms);
  void reset_smoothing();
  void enter_no_hand();

  double acquiring_size_;
  double tracking_scale_;
  double min_size_;
  double max_size_;
  double tau_ms_;
  double palm_ttl_ms_;
  double sweet_below_;
  double waist_below_;
  double present_enter_;
  double present_exit_;
  double switch_margin_;
  double switch_duration_ms_;

  std::string state_ = NO_HAND;
  std::string active_hand_ = "none";
  std::string switch_candidate_ = "none";
  std::int64_t switch_start_ms_ = 0;
  std::optional<double> smooth_cx_;
  std::optional<double> smooth_cy_;
  std::optional<double> smooth_size_;
  std::int64_t last_smooth_ts_ = 0;  // 0: no smoothing step yet
  std::optional<Vec2> palm_center_norm_;
  double palm_width_px_ = 0.0;
  std::int64_t last_detection_ts_ = 0;
  double left_score_ = 0.0;
  double right_score_ = 0.0;
  std::int64_t last_scored_body_ts_ = 0;
  Logger log_;
};

}  // namespace velmora::interaction
