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

// The side's wrist entry, or nullptr when the keypoint list does not reach it.
const body::PixelKeypoint* side_wrist(const body::BodyResult& body, std::string_view side) {
  const auto index = static_cast<std::size_t>(side == "Left" ? body::LEFT_WRIST : body::RIGHT_WRIST);
  if (body.keypoints_raw_px.size() <= index) return nullptr;
  return &body.keypoints_raw_px[index];
}

}  // namespace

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
  if (!(tau_ms_ > 0.0)) {
    throw ValueError("roi smoothing_tau_ms must be greater than 0 (it divides the crop easing), got " +
                     std::to_string(tau_ms_) + "; set a positive time constant in tuning.json");
  }
  reset();
}

void CropFollower::reset() {
  smooth_cx_.reset();
  smooth_cy_ = 0.0;
  smooth_size_ = 0.0;
  last_smooth_ts_ = 0;
  palm_center_norm_.reset();
  palm_width_px_ = 0.0;
  last_detection_ts_ = 0;
}

double CropFollower::alpha(std::int64_t timestamp_ms) {
  return follow_alpha(last_smooth_ts_, timestamp_ms, tau_ms_);
}

std::optional<CropWindow> CropFollower::crop(const body::BodyResult& body, std::string_view side,
                                             int frame_w, int frame_h, std::int64_t frame_ts_ms) {
  const body::PixelKeypoint* wrist = side_wrist(body, side);
  if (wrist == nullptr || (*wrist)[2] < body::MIN_VISIBILITY) {
    reset();
    return std::nullopt;
  }
  const double wrist_cx = (*wrist)[0];
  const double wrist_cy = (*wrist)[1];

  const bool have_palm = palm_center_norm_.has_value() && palm_width_px_ > 0.0 &&
                         static_cast<double>(frame_ts_ms - last_detection_ts_) <= ttl_ms_;
  double cx, cy, size;
  if (have_palm) {
    size = std::max(min_, std::min(max_, palm_width_px_ * scale_));
    const double palm_cx = frame_w - (*palm_center_norm_)[0] * frame_w;
    const double palm_cy = (*palm_center_norm_)[1] * frame_h;
    const double half = size / 2.0;
    cx = std::min(std::max(palm_cx, wrist_cx - half), wrist_cx + half);
    cy = std::min(std::max(palm_cy, wrist_cy - half), wrist_cy + half);
  } else {
    size = acquiring_;
    cx = wrist_cx;
    cy = wrist_cy;
  }

  if (smooth_cx_ && std::hypot(cx - *smooth_cx_, cy - smooth_cy_) > acquiring_) smooth_cx_.reset();
  if (!smooth_cx_) {
    smooth_cx_ = cx;
    smooth_cy_ = cy;
    smooth_size_ = size;
    last_smooth_ts_ = frame_ts_ms;
  } else {
    const double a = alpha(frame_ts_ms);
    *smooth_cx_ += a * (cx - *smooth_cx_);
    smooth_cy_ += a * (cy - smooth_cy_);
    smooth_size_ += a * (size - smooth_size_);
  }
  const int side_px = static_cast<int>(py_round_int(smooth_size_));
  return box_around(*smooth_cx_, smooth_cy_, side_px, frame_w, frame_h);
}

void CropFollower::feed(const HandResult& hand, std::int64_t timestamp_ms) {
  if (!hand.hand_present || !(hand.palm_width_px > 0.0) || !hand.palm_center_norm) return;
  palm_center_norm_ = hand.palm_center_norm;
  palm_width_px_ = hand.palm_width_px;
  last_detection_ts_ = timestamp_ms;
}

std::optional<CropWindow> wrist_crop(const body::BodyResult& body, std::string_view side,
                                     int frame_w, int frame_h) {
  const auto& raw = body.keypoints_raw_px;
  const body::PixelKeypoint* wrist = side_wrist(body, side);
  if (wrist == nullptr || (*wrist)[2] < body::MIN_VISIBILITY) return std::nullopt;
  if (raw.size() <= static_cast<std::size_t>(body::RIGHT_SHOULDER)) return std::nullopt;
  const double shoulder = shoulder_width(raw[body::LEFT_SHOULDER], raw[body::RIGHT_SHOULDER]);
  if (shoulder <= 1.0) return std::nullopt;
  const double side_f = std::max<double>(MIN_CROP_PX, std::min<double>(MAX_CROP_PX, shoulder * CROP_SHOULDER_FRACTION));
  return box_around((*wrist)[0], (*wrist)[1], static_cast<int>(side_f), frame_w, frame_h);
}

}  // namespace velmora::tracking
