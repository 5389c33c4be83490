// The default landmarker factories: the real hand and face models of edge/vision.
#include "tracking/face_tracker.h"
#include "tracking/hand_tracker.h"

namespace velmora::tracking {

HandLandmarkerFactory default_hand_landmarker_factory() {
  return [](const vision::HandLandmarkerOptions& options) {
    return vision::create_hand_landmarker(options);
  };
}

FaceLandmarkerFactory default_face_landmarker_factory() {
  return [](const vision::FaceLandmarkerOptions& options) {
    return vision::create_face_landmarker(options);
  };
}

}  // namespace velmora::tracking
