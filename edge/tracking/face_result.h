#pragma once
// One face inference on a head crop: the face model's named expression scores and its points
// mapped back to mirrored full-frame pixels, with the centre and size of the face.
//
// Made fresh by FaceTracker::update on every call and never changed afterwards; the empty
// record (all defaults) is what every call without a face returns. Read by the head crop
// follower, the camera setup message and the body message. Header-only.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coords.h"

namespace velmora::tracking {

struct FaceResult {
  // True only when the model found a face in the crop.
  bool face_present = false;
  // Blendshape category name exactly as the model reports it -> its score as given (0..1, not
  // clamped), in the order the model gave them; a name the model repeats keeps its first place
  // and its later score. Empty when the model gave no blendshapes (the shipped face bundle has
  // none).
  std::vector<std::pair<std::string, double>> blendshapes;
  // One (x, y) per face point in the model's order: mirrored full-frame pixels (frame width -
  // raw x), each value rounded to 0.1 px, ties to even.
  std::optional<std::vector<Vec2>> landmarks_px;
  // Centre of the points' axis-aligned box: (1 - cx / frame width, cy / frame height) with
  // (cx, cy) in raw pixels; not clamped.
  std::optional<Vec2> face_center_norm;
  // The larger side of that box, full-frame pixels, not rounded.
  double face_size_px = 0.0;
  // The (repaired, strictly increasing) timestamp handed to the model, milliseconds.
  std::int64_t inference_ts_ms = 0;

  bool operator==(const FaceResult&) const = default;
};

}  // namespace velmora::tracking
