/*
 * Places the head window for each frame from the body's keypoints, sharpened by the last face
 * found. feed stores a detection that a later crop uses as its target until it expires; crop
 * otherwise aims at the anchor, and SmoothedCrop eases or snaps the window there. Losing the
 * anchor or the shoulders clears both the smoothing and the stored face, so the next window starts
 * fresh.
 */
#include "tracking/face_crop.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "body/landmarks.h"
#include "core/coords.h"
#include "core/errors.h"
#include "core/pyround.h"
#include "tracking/hand_crop.h"

namespace velmora::tracking {

namespace {

constexpr const char* WHERE = "tuning section 'face'";

}  // namespace

FaceFollower::FaceFollower(const Json& face_cfg)
    : acquiring_sw_(json_number(face_cfg, "acquiring_scale_sw", WHERE)),
      scale_(json_number(face_cfg, "tracking_scale", WHERE)),
      min_(json_number(face_cfg, "min_size_px", WHERE)),
      max_(json_number(face_cfg, "max_size_px", WHERE)),
      tau_ms_(json_number(face_cfg, "smoothing_tau_ms", WHERE)),
      ttl_ms_(json_number(face_cfg, "detection_ttl_ms", WHERE)) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(tau_ms_ > 0.0)) {
    throw ValueError("face smoothing_tau_ms must be greater than 0 (it divides the crop easing), got " +
                     std::to_string(tau_ms_) + "; set a positive time constant in tuning.json");
  }
  reset();
}

void FaceFollower::reset() {
  window_.reset();
  face_center_norm_.reset();
  face_size_px_ = 0.0;
  last_detection_ts_ = 0;
}

std::optional<CropWindow> FaceFollower::crop(const body::BodyResult& body, int frame_w, int frame_h,
                                             std::int64_t frame_ts_ms) {
  const auto& raw = body.keypoints_raw_px;
  // The head anchor and the shoulders all lie in the first seven slots.
  if (raw.size() <= static_cast<std::size_t>(body::RIGHT_SHOULDER)) {
    reset();
    return std::nullopt;
  }
  const auto& left_eye = raw[body::LEFT_EYE];
  const auto& right_eye = raw[body::RIGHT_EYE];
  const auto& nose = raw[body::NOSE];
  double ax, ay;
  if (keypoint_seen(left_eye) && keypoint_seen(right_eye)) {
    ax = (left_eye[0] + right_eye[0]) / 2.0;
    ay = (left_eye[1] + right_eye[1]) / 2.0;
  } else if (keypoint_seen(nose)) {
    ax = nose[0];
    ay = nose[1];
  } else {
    reset();
    return std::nullopt;
  }

  const double shoulder_px = shoulder_width(raw[body::LEFT_SHOULDER], raw[body::RIGHT_SHOULDER]);
  // The negation catches NaN and isfinite catches infinity, either of which would spoil the
  // window's size.
  if (!(shoulder_px > 1.0) || !std::isfinite(shoulder_px)) {
    reset();
    return std::nullopt;
  }
  // The acquiring side and, in both phases, the snap distance; the floor wins over the ceiling.
  const double net = std::max(min_, std::min(max_, shoulder_px * acquiring_sw_));

  // The limit is inclusive: with a 500 ms lifetime a face 500 ms old still counts and one 501 ms
  // old does not.
  const bool have_face = face_center_norm_.has_value() && face_size_px_ > 0.0 &&
                         static_cast<double>(frame_ts_ms - last_detection_ts_) <= ttl_ms_;
  // The stored centre is mirrored and crop_target turns it back: 0.25 in a 1280 px frame becomes
  // raw x 1280 - 320 = 960, then is held near the anchor.
  const CropTarget target = crop_target(ax, ay, have_face ? face_center_norm_ : std::nullopt, face_size_px_, scale_,
                                        min_, max_, net, frame_w, frame_h);
  return window_.follow(target, net, frame_ts_ms, tau_ms_, frame_w, frame_h);
}

void FaceFollower::feed(const FaceResult& face, std::int64_t timestamp_ms) {
  // A miss leaves the earlier face in place, so a short dropout does not throw the window back to
  // the wider net; only its age retires it.
  if (!face.face_present || !(face.face_size_px > 0.0) || !face.face_center_norm) return;
  face_center_norm_ = face.face_center_norm;
  face_size_px_ = face.face_size_px;
  last_detection_ts_ = timestamp_ms;
}

}  // namespace velmora::tracking
