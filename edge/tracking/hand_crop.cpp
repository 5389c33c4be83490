/*
 * Picks the square of the raw frame in which to look for one hand, by a stateful and a stateless
 * route. The stateful one is a loop: crop() places this frame's window from the wrist and the last
 * palm, the caller passes the hand found there to feed(), and the next crop() steers by it.
 * wrist_crop() keeps nothing between calls and sizes its window from the shoulders. Both start
 * with the same wrist test, so an unseen wrist gives no window on either route.
 */
#include "tracking/hand_crop.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "body/landmarks.h"
#include "core/coords.h"
#include "core/errors.h"
#include "core/pyround.h"

namespace velmora::tracking {

namespace {

constexpr const char* WHERE = "the resolved roi settings";

// The side's wrist entry when it is seen, or nullptr: not seen, outside the keypoint list, or
// not a number (a body model's NaN would reach the crop's rounding).
const body::PixelKeypoint* seen_wrist(const body::BodyResult& body, std::string_view side) {
  const auto index = static_cast<std::size_t>(side == "Left" ? body::LEFT_WRIST : body::RIGHT_WRIST);
  if (body.keypoints_raw_px.size() <= index) return nullptr;
  const body::PixelKeypoint& w = body.keypoints_raw_px[index];
  return keypoint_seen(w) ? &w : nullptr;
}

}  // namespace

bool keypoint_seen(const body::PixelKeypoint& p) {
  return p[2] >= body::MIN_VISIBILITY && std::isfinite(p[0]) && std::isfinite(p[1]);
}

// Weight of a new sample by elapsed time, so easing does not depend on the frame rate: with tau
// 100 ms one step of 100 ms gives 1 - e^-1 = 0.63, and two steps of 50 ms leave the same
// remainder. A last_ts of 0 or less means no sample yet and gives full weight; a repeated or older
// time gives 0.
double follow_alpha(std::int64_t& last_ts, std::int64_t timestamp_ms, double tau_ms) {
  if (last_ts <= 0) {
    last_ts = timestamp_ms;
    return 1.0;
  }
  const std::int64_t dt = timestamp_ms - last_ts;
  last_ts = timestamp_ms;
  if (dt <= 0) return 0.0;
  return 1.0 - std::exp(-static_cast<double>(dt) / tau_ms);
}

CropFollower::CropFollower(const Json& roi_cfg)
    : acquiring_(json_number(roi_cfg, "acquiring_size_px", WHERE)),
      scale_(json_number(roi_cfg, "tracking_scale_pw", WHERE)),
      min_(json_number(roi_cfg, "min_size_px", WHERE)),
      max_(json_number(roi_cfg, "max_size_px", WHERE)),
      tau_ms_(json_number(roi_cfg, "smoothing_tau_ms", WHERE)),
      ttl_ms_(json_number(roi_cfg, "hand_result_cache_ms", WHERE)) {
  // The negated test also refuses NaN.
  if (!(tau_ms_ > 0.0)) {
    throw ValueError("roi smoothing_tau_ms must be greater than 0 (it divides the crop easing), got " +
                     std::to_string(tau_ms_) + "; set a positive time constant in tuning.json");
  }
  reset();
}

void CropFollower::reset() {
  window_.reset();
  palm_center_norm_.reset();
  palm_width_px_ = 0.0;
  last_detection_ts_ = 0;
}

std::optional<CropWindow> CropFollower::crop(const body::BodyResult& body, std::string_view side,
                                             int frame_w, int frame_h, std::int64_t frame_ts_ms) {
  const body::PixelKeypoint* wrist = seen_wrist(body, side);
  if (wrist == nullptr) {
    // Without the reset, a wrist that comes back would be eased from the old window's place.
    reset();
    return std::nullopt;
  }
  const double wrist_cx = (*wrist)[0];
  const double wrist_cy = (*wrist)[1];

  const bool have_palm = palm_center_norm_.has_value() && palm_width_px_ > 0.0 &&
                         static_cast<double>(frame_ts_ms - last_detection_ts_) <= ttl_ms_;
  const CropTarget target = crop_target(wrist_cx, wrist_cy, have_palm ? palm_center_norm_ : std::nullopt,
                                        palm_width_px_, scale_, min_, max_, acquiring_, frame_w, frame_h);
  return window_.follow(target, acquiring_, frame_ts_ms, tau_ms_, frame_w, frame_h);
}

void CropFollower::feed(const HandResult& hand, std::int64_t timestamp_ms) {
  // A miss leaves the old target to age out in crop(); the negated comparison also turns away a
  // NaN width.
  if (!hand.hand_present || !(hand.palm_width_px > 0.0) || !hand.palm_center_norm) return;
  palm_center_norm_ = hand.palm_center_norm;
  palm_width_px_ = hand.palm_width_px;
  last_detection_ts_ = timestamp_ms;
}

std::optional<CropWindow> wrist_crop(const body::BodyResult& body, std::string_view side,
                                     int frame_w, int frame_h) {
  const auto& raw = body.keypoints_raw_px;
  const body::PixelKeypoint* wrist = seen_wrist(body, side);
  if (wrist == nullptr) return std::nullopt;
  if (raw.size() <= static_cast<std::size_t>(body::RIGHT_SHOULDER)) return std::nullopt;
  const double shoulder = shoulder_width(raw[body::LEFT_SHOULDER], raw[body::RIGHT_SHOULDER]);
  if (!(shoulder > 1.0) || !std::isfinite(shoulder)) return std::nullopt;
  // Shoulders 200 px apart give 250, 100 px give 125 and so 160, 700 px give 875 and so 800.
  const double side_f = std::max<double>(MIN_CROP_PX, std::min<double>(MAX_CROP_PX, shoulder * CROP_SHOULDER_FRACTION));
  return box_around((*wrist)[0], (*wrist)[1], static_cast<int>(side_f), frame_w, frame_h);
}

}  // namespace velmora::tracking
