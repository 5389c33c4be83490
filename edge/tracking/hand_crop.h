#pragma once
// The per-side square crop that follows one hand of the controlling person, frame by frame,
// for that side's own hand tracker.
//
// Two phases, with no flag between them: acquiring (no recent palm fed back) places a fixed
// net of `acquiring_size_px` on the side's wrist from the body landmarks alone; tracking (a
// palm fed back within `hand_result_cache_ms`) centres on the detected palm, sized
// `tracking_scale_pw` palm widths within [min_size_px, max_size_px], but held within half a
// side of the wrist on each axis so a detection drifting onto the other hand cannot carry the
// window away. Centre and side are eased with a time-based weight (`smoothing_tau_ms`); a
// target further than one acquiring net from the smoothed centre is a different hand and the
// window jumps there.
//
// A per-frame engine: no threads, no locks, time comes in as an argument. One thread at a time
// per follower (the frame loop, or the whole-body backend's body thread).
#include <cstdint>
#include <optional>
#include <string_view>

#include "body/body_result.h"
#include "core/json.h"
#include "tracking/crop_window.h"
#include "tracking/hand_result.h"

namespace velmora::tracking {

class CropFollower {
 public:
  // roi_cfg: the `roi` section resolved to pixels (resolve_roi_px), or the whole-body
  // backend's copy of it. Reads acquiring_size_px, tracking_scale_pw, min_size_px,
  // max_size_px, smoothing_tau_ms and hand_result_cache_ms strictly (ConfigError for a missing
  // key, WrongTypeError for one that is not a number); a smoothing_tau_ms of 0 or less throws
  // ValueError.
  explicit CropFollower(const Json& roi_cfg);

  // This frame's window for `side` ("Left" follows LEFT_WRIST, any other value RIGHT_WRIST),
  // in raw frame pixels, or none (after a reset) when the body has no keypoints or the side's
  // wrist is not seen.
  std::optional<CropWindow> crop(const body::BodyResult& body, std::string_view side,
                                 int frame_w, int frame_h, std::int64_t frame_ts_ms);

  // A present hand with a palm becomes the tracking target, stamped with timestamp_ms (the
  // frame's time, not the record's); anything else changes nothing.
  void feed(const HandResult& hand, std::int64_t timestamp_ms);

  // Forgets the smoothed window and the palm target.
  void reset();

 private:
  double acquiring_;
  double scale_;
  double min_;
  double max_;
  double tau_ms_;
  double ttl_ms_;

  SmoothedCrop window_;
  std::optional<Vec2> palm_center_norm_;  // mirrored, normalised, as in HandResult
  double palm_width_px_ = 0.0;
  std::int64_t last_detection_ts_ = 0;
};

// Side of a one-shot wrist window: this many shoulder widths, within these bounds (pixels).
inline constexpr double CROP_SHOULDER_FRACTION = 1.25;
inline constexpr int MIN_CROP_PX = 160;
inline constexpr int MAX_CROP_PX = 800;

// Whether a body keypoint (pixel x, y, visibility) is seen and a number: a body model's NaN
// would otherwise reach a crop's rounding.
bool keypoint_seen(const body::PixelKeypoint& p);

// A one-shot window around one wrist sized from the shoulder width (whole pixels, truncated),
// or none when the body has no keypoints, the wrist is not seen or the shoulders are 1 px
// apart or less. Stateless; the per-frame path uses CropFollower.
std::optional<CropWindow> wrist_crop(const body::BodyResult& body, std::string_view side,
                                     int frame_w, int frame_h);

}  // namespace velmora::tracking
