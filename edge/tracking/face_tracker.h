#pragma once
// Runs the face landmark model on a head-sized crop of the raw camera frame and turns each
// call into one FaceResult: the model's named blendshape scores exactly as it reports them,
// and the face points mapped back to mirrored full-frame pixels with the face's centre and
// size. The model always runs on a crop: at room distance a face in the whole frame is too
// small after the model's own input resize.
//
// No result cache: a call without a face returns the empty record (a remembered blink would
// be false). One instance serves one face stream; every public call holds the tracker's own
// lock for its whole length, and a call after close() answers like an uninitialised tracker.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "tracking/crop_window.h"
#include "tracking/face_result.h"
#include "vision/landmarker.h"

namespace velmora::tracking {

// Makes the face landmark model from its options; throws when it cannot. The default makes the
// real model and lives in velmora_tracking_models (which links the model runner).
using FaceLandmarkerFactory =
    std::function<std::unique_ptr<vision::FaceLandmarker>(const vision::FaceLandmarkerOptions&)>;
FaceLandmarkerFactory default_face_landmarker_factory();

inline constexpr const char* DEFAULT_FACE_MODEL_PATH = "models/face_landmarker.task";

class FaceTracker {
 public:
  explicit FaceTracker(FaceLandmarkerFactory factory = default_face_landmarker_factory());
  ~FaceTracker();
  FaceTracker(const FaceTracker&) = delete;
  FaceTracker& operator=(const FaceTracker&) = delete;

  // Loads the model in video mode (one face, blendshapes asked for, no transformation matrix,
  // confidences 0.5). True on success; on any failure logs "Face tracker init failed: ..." and
  // returns false with no model held.
  bool initialize(const std::string& model_path = DEFAULT_FACE_MODEL_PATH);

  // frame_bgr: the raw 8-bit BGR frame (only read). box: the window to look in, raw pixels, or
  // none. timestamp_ms: the frame's time; a repeated or older one is raised to one past the
  // last used. Never throws for a bad frame or a model error: logged, the empty record.
  FaceResult update(const cv::Mat& frame_bgr, const std::optional<CropWindow>& box,
                    std::int64_t timestamp_ms);

  // Releases the model; safe to call again. Later updates answer as if not initialised.
  void close();

  bool initialized() const;
  std::int64_t last_timestamp_ms() const;

 private:
  mutable std::mutex mutex_;
  FaceLandmarkerFactory factory_;
  std::unique_ptr<vision::FaceLandmarker> landmarker_;
  bool initialized_ = false;
  std::int64_t last_ts_ = 0;
};

}  // namespace velmora::tracking
