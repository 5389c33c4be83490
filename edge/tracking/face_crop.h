#pragma once
// The head crop that follows the controlling person's face, frame by frame, for the face
// tracker: at room distance the face model finds a face only in a head-sized window.
//
// The head counterpart of CropFollower with the same mechanics and box rule: acquiring (no
// recent face fed back) places a net of `acquiring_scale_sw` shoulder widths (within
// [min_size_px, max_size_px], recomputed every frame) on the head anchor (the eye midpoint,
// else the nose); tracking (a face fed back within `detection_ttl_ms`) centres on the detected
// face, sized `tracking_scale` face sizes, held within half a side of the anchor on each axis.
// A target further than one net from the smoothed centre snaps the window there.
//
// A per-frame engine: no threads, no locks; called from the frame loop only.
#include <cstdint>
#include <optional>

#include "body/body_result.h"
#include "core/json.h"
#include "tracking/crop_window.h"
#include "tracking/face_result.h"

namespace velmora::tracking {

class FaceFollower {
 public:
  // face_cfg: the `face` section. Reads acquiring_scale_sw, tracking_scale, min_size_px,
  // max_size_px (pixels), smoothing_tau_ms and detection_ttl_ms strictly; a smoothing_tau_ms
  // of 0 or less throws ValueError.
  explicit FaceFollower(const Json& face_cfg);

  // This frame's head window in raw frame pixels, or none (after a reset) when the body has no
  // keypoints, neither both eyes nor the nose are seen, or the shoulders are 1 px apart or less.
  std::optional<CropWindow> crop(const body::BodyResult& body, int frame_w, int frame_h,
                                 std::int64_t frame_ts_ms);

  // A present face with a size and centre becomes the tracking target, stamped with
  // timestamp_ms (the frame's time); anything else changes nothing.
  void feed(const FaceResult& face, std::int64_t timestamp_ms);

  // Forgets the smoothed window and the face target.
  void reset();

 private:
  double acquiring_sw_;
  double scale_;
  double min_;
  double max_;
  double tau_ms_;
  double ttl_ms_;

  SmoothedCrop window_;
  std::optional<Vec2> face_center_norm_;
  double face_size_px_ = 0.0;
  std::int64_t last_detection_ts_ = 0;
};

}  // namespace velmora::tracking
