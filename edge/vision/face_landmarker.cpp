// The face landmarker (video mode): the short-range face detector finds faces while fewer are
// tracked than asked for; each face's ROI then follows from the previous frame's points.
// min_tracking_confidence is the overlap (IoU) above which a new detection counts as a face
// already tracked; a face is kept while its flag reaches min_face_presence_confidence.
// The face mesh model gives 468 points; no blendshape model ships with the installed bundle,
// so the blendshape list stays empty whether or not blendshapes are asked for.
#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "vision/landmarker.h"
#include "vision/landmarker_common.h"
#include "vision/landmarker_impl.h"

namespace velmora::vision {
namespace {

constexpr int FACE_LANDMARKS = 468;
constexpr int LANDMARK_INPUT = 192;
constexpr double ROI_SCALE = 1.5;

DetectorConfig face_detector_config() {
  DetectorConfig c;
  c.anchors.input_width = c.anchors.input_height = 128;
  c.anchors.num_layers = 4;
  c.anchors.strides = {8, 16, 16, 16};
  c.decode.num_coords = 16;
  c.decode.num_keypoints = 6;
  c.decode.x_scale = c.decode.y_scale = c.decode.w_scale = c.decode.h_scale = 128;
  c.input_lo = -1;
  c.input_hi = 1;
  return c;
}

}  // namespace

// Face box, levelled on the eyes (keypoints 0 and 1), enlarged to take in the whole face.
Roi face_roi_from_detection(const Detection& d) {
  Roi r;
  r.cx = d.xmin + d.width / 2.0;
  r.cy = d.ymin + d.height / 2.0;
  r.width = d.width;
  r.height = d.height;
  r.rotation = rotation_to_target(d.keypoints[0], d.keypoints[1], 0);
  return transform_roi(r, ROI_SCALE, ROI_SCALE, 0, 0, true);
}

// Box of all points, levelled on the outer eye corners (points 33 and 263).
Roi face_roi_from_landmarks(const std::vector<cv::Point2d>& p) {
  double left = 1e300, right = -1e300, top = 1e300, bottom = -1e300;
  for (const auto& q : p) {
    left = std::min(left, q.x);
    right = std::max(right, q.x);
    top = std::min(top, q.y);
    bottom = std::max(bottom, q.y);
  }
  Roi r;
  r.cx = (left + right) / 2;
  r.cy = (top + bottom) / 2;
  r.width = right - left;
  r.height = bottom - top;
  r.rotation = rotation_to_target(p[33], p[263], 0);
  return transform_roi(r, ROI_SCALE, ROI_SCALE, 0, 0, true);
}

FaceLandmarkerImpl::FaceLandmarkerImpl(const FaceLandmarkerOptions& o) : options_(o) {
  if (o.num_faces < 1) throw ValueError("FaceLandmarker: num_faces must be at least 1");
  channel_order_ = o.channel_order;
  search_thread_name_ = "face-search";
  if (o.output_facial_transformation_matrixes) {
    throw ValueError("FaceLandmarker: facial transformation matrixes are not available from " + o.model_asset_path);
  }
  const int threads = o.num_threads == 0 ? default_thread_count() : o.num_threads;
  const std::string& path = o.model_asset_path;
  detector_ = std::make_unique<DetectorStage>(load_bundle_model(path, "face_detector.tflite"), face_detector_config(),
                                              o.min_face_detection_confidence, threads);
  landmarks_ = SharedRuntimes::of(load_bundle_model(path, "face_landmarks_detector.tflite"),
                                  InterpreterOptions{threads, {}}, 0);
  if (landmarks_->first().input_shape() != std::vector<int>{1, LANDMARK_INPUT, LANDMARK_INPUT, 3} ||
      landmarks_->first().output_count() != 2) {
    throw ValueError("Model bundle " + path + ": the face landmark model is not a 192x192 face mesh model");
  }
  // The points and the face flag, told apart by size.
  if (landmarks_->first().output_size(0) == 1) std::swap(points_output_, flag_output_);
  expect_output_size(landmarks_->first(), points_output_, FACE_LANDMARKS * 3, path);
  expect_output_size(landmarks_->first(), flag_output_, 1, path);
}

FaceLandmarkerResult FaceLandmarkerImpl::detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) {
  begin_frame(rgb, timestamp_ms, "FaceLandmarker");
  const cv::Mat& frame = rgb;
  const int W = rgb.cols, H = rgb.rows;

  std::vector<NormalizedRoi> rois =
      rois_for_frame(frame, *detector_, options_.min_tracking_confidence, options_.num_faces,
                     [](const Detection& d) { return face_roi_from_detection(d); });

  FaceLandmarkerResult result;
  std::vector<NormalizedRoi> next;
  std::vector<float> presences;
  for (const NormalizedRoi& nroi : rois) {
    const SharedRuntimes::Lease lm = landmarks_->lease();
    const Roi roi = denormalize_roi(nroi, W, H);
    warp_to_input(frame, roi_input_to_image(roi, LANDMARK_INPUT, LANDMARK_INPUT), LANDMARK_INPUT, LANDMARK_INPUT, 0, 1,
                  CropKind::Landmark, lm->input(),
                  channel_order_);
    lm->invoke();
    // The face flag is a logit.
    const float flag = lm->output(flag_output_)[0];
    const float presence = sigmoid(flag);
    presences.push_back(presence);
    const float* raw = lm->output(points_output_);
    // A score or point that is not a number is no face (the flag is asked before the sigmoid,
    // which makes an infinite one finite).
    if (!std::isfinite(flag)) {
      say_not_finite(*lm);
      continue;
    }
    if (presence < options_.min_face_presence_confidence) continue;
    if (!all_finite(raw, FACE_LANDMARKS * 3)) {
      say_not_finite(*lm);
      continue;
    }
    std::vector<cv::Point2d> px(FACE_LANDMARKS);
    std::vector<NormalizedLandmark> lms(FACE_LANDMARKS);
    for (int i = 0; i < FACE_LANDMARKS; ++i) {
      const float* p = raw + 3 * i;
      px[i] = roi_to_image(roi, p[0] / LANDMARK_INPUT, p[1] / LANDMARK_INPUT);
      lms[i].x = static_cast<float>(px[i].x / W);
      lms[i].y = static_cast<float>(px[i].y / H);
      lms[i].z = static_cast<float>(p[2] / LANDMARK_INPUT * roi.width / W);
    }
    result.face_landmarks.push_back(std::move(lms));
    next.push_back(normalize_roi(face_roi_from_landmarks(px), W, H));
  }
  finish_frame(std::move(next), std::move(presences), timestamp_ms);
  return result;
}

void FaceLandmarkerImpl::close() {
  closed_ = true;
  stop_search();
  detector_.reset();
  landmarks_.reset();
  tracked_.clear();
}

std::unique_ptr<FaceLandmarker> create_face_landmarker(const FaceLandmarkerOptions& options) {
  return std::make_unique<FaceLandmarkerImpl>(options);
}

}  // namespace velmora::vision
