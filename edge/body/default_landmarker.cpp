// The real pose landmarker for the body detector.
#include "body/body_detector.h"

namespace velmora::body {

PoseLandmarkerFactory default_pose_landmarker_factory() {
  return [](const vision::PoseLandmarkerOptions& options) { return vision::create_pose_landmarker(options); };
}

}  // namespace velmora::body
