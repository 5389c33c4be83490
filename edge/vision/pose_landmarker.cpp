// The pose landmarker (video mode): the pose detector finds people (newcomer_search.h says when
// and on which thread); each person's ROI then follows from the previous frame's landmarks.
// min_tracking_confidence is the overlap (IoU) above which a new detection counts as a person
// already tracked; landmarks and the next ROI are kept while the pose flag reaches
// min_pose_presence_confidence. Every point (the auxiliary ones too) is refined from the
// model's 64x64 heatmap before it is projected; the segmentation output is computed only when
// masks are asked for.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "vision/landmarker.h"
#include "vision/landmarker_common.h"
#include "vision/landmarker_impl.h"

namespace velmora::vision {
namespace {

constexpr int POSE_LANDMARKS = 33;
constexpr int MODEL_LANDMARKS = 39;  // 33 + auxiliary points (33: body centre, 34: its scale point)
// warp_to_input fills a square crop of this side, and the landmark model's x, y and z are divided
// by it to become fractions of the crop.
constexpr int LANDMARK_INPUT = 256;
constexpr int HEATMAP_SIZE = 64;
constexpr int HEATMAP_KERNEL = 7;
constexpr float HEATMAP_MIN_CONFIDENCE = 0.5f;
constexpr double ROI_SCALE = 1.25;

// Each detection decodes to 12 numbers: 4 for the box and 2 for each of the 4 keypoints. Only
// keypoints 0 and 1 are used here, as centre and scale point. This model takes pixels as -1..1,
// unlike the landmark model, which is fed 0..1.
DetectorConfig pose_detector_config() {
  DetectorConfig c;
  c.anchors.input_width = c.anchors.input_height = 224;
  c.anchors.num_layers = 5;
  c.anchors.strides = {8, 16, 32, 32, 32};
  c.decode.num_coords = 12;
  c.decode.num_keypoints = 4;
  c.decode.x_scale = c.decode.y_scale = c.decode.w_scale = c.decode.h_scale = 224;
  c.input_lo = -1;
  c.input_hi = 1;
  return c;
}

}  // namespace

// Centre point and scale point -> an upright square ROI around the whole body.
Roi pose_roi_from_keypoints(cv::Point2d centre, cv::Point2d scale_point) {
  Roi r;
  r.cx = centre.x;
  r.cy = centre.y;
  // The scale point's distance is half the side. Centre (100, 100) and scale point (100, 20) are
  // 80 apart, so the side is 160, and 200 after ROI_SCALE.
  r.width = r.height = 2 * cv::norm(scale_point - centre);
  // Turns the crop so that the scale point lies straight above the centre: a point already above
  // gives 0, one directly to the right gives pi/2.
  r.rotation = rotation_to_target(centre, scale_point, std::numbers::pi / 2);
  return transform_roi(r, ROI_SCALE, ROI_SCALE, 0, 0, true);
}

PoseLandmarkerImpl::PoseLandmarkerImpl(const PoseLandmarkerOptions& o) : options_(o) {
  if (o.newcomer_interval_ms < 0) throw ValueError("PoseLandmarker: newcomer_interval_ms must not be negative");
  newcomer_interval_ms_ = o.newcomer_interval_ms;
  channel_order_ = o.channel_order;
  search_thread_name_ = "pose-search";
  if (o.num_poses < 1) throw ValueError("PoseLandmarker: num_poses must be at least 1");
  const int threads = o.num_threads == 0 ? default_thread_count() : o.num_threads;
  const std::string& path = o.model_asset_path;
  detector_ = std::make_unique<DetectorStage>(load_bundle_model(path, "pose_detector.tflite"), pose_detector_config(),
                                              o.min_pose_detection_confidence, threads);
  // This order, not the number in the name, sets the index for output(): 0 landmarks, 1 pose flag,
  // 2 world points, 3 heatmap. The mask goes last, as 4, so leaving it out shifts no other index.
  std::vector<std::string> outputs{"Identity", "Identity_1", "Identity_4", "Identity_3"};
  if (o.output_segmentation_masks) outputs.push_back("Identity_2");
  auto model = load_bundle_model(path, "pose_landmarks_detector.tflite");
  try {
    landmarks_ = SharedRuntimes::of(model, InterpreterOptions{threads, outputs}, 0);
  } catch (const KeyError& e) {
    throw ValueError("Model bundle " + path + ": " + e.what());
  }
  const auto& shape = landmarks_->first().input_shape();
  if (shape != std::vector<int>{1, LANDMARK_INPUT, LANDMARK_INPUT, 3}) {
    throw ValueError("Model bundle " + path + ": the pose landmark model does not take a 256x256 RGB input");
  }
  // detect_for_video reads the outputs through bare pointers with these counts, so a model of
  // another size has to be refused here. For the landmarks that is 39 * 5 = 195 floats.
  expect_output_size(landmarks_->first(), 0, MODEL_LANDMARKS * 5, path);
  expect_output_size(landmarks_->first(), 1, 1, path);
  expect_output_size(landmarks_->first(), 2, MODEL_LANDMARKS * 3, path);
  expect_output_size(landmarks_->first(), 3, HEATMAP_SIZE * HEATMAP_SIZE * MODEL_LANDMARKS, path);
  if (o.output_segmentation_masks) expect_output_size(landmarks_->first(), 4, LANDMARK_INPUT * LANDMARK_INPUT, path);
}

PoseLandmarkerResult PoseLandmarkerImpl::detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) {
  begin_frame(rgb, timestamp_ms, "PoseLandmarker");
  const cv::Mat& frame = rgb;
  const int W = rgb.cols, H = rgb.rows;

  // The first two detector keypoints go through the same function as landmarks 33 and 34 below, so
  // found and tracked people get ROIs of the same geometry.
  std::vector<NormalizedRoi> rois =
      rois_for_frame(frame, *detector_, options_.min_tracking_confidence, options_.num_poses,
                     [](const Detection& d) { return pose_roi_from_keypoints(d.keypoints[0], d.keypoints[1]); });

  PoseLandmarkerResult result;
  std::vector<NormalizedRoi> next;
  std::vector<float> presences;
  for (const NormalizedRoi& nroi : rois) {
    // The lease has to last for the whole pass: raw, world and the mask logits point into this
    // runtime's outputs.
    const SharedRuntimes::Lease lm = landmarks_->lease();
    const Roi roi = denormalize_roi(nroi, W, H);
    const cv::Matx23d to_image = roi_input_to_image(roi, LANDMARK_INPUT, LANDMARK_INPUT);
    warp_to_input(frame, to_image, LANDMARK_INPUT, LANDMARK_INPUT, 0, 1, CropKind::Landmark, lm->input(),
                  channel_order_);
    lm->invoke();
    const float presence = lm->output(1)[0];
    // Recorded before any check, so there is one entry per ROI, while `next` and the results hold
    // only the people who pass.
    presences.push_back(presence);
    const float* raw = lm->output(0);
    const float* world = lm->output(2);
    // A score, point or metric point that is not a number is no person.
    if (!std::isfinite(presence)) {
      say_not_finite(*lm);
      continue;
    }
    // NaN compares false here and would pass, which is why the finite check comes first.
    if (presence < options_.min_pose_presence_confidence) continue;
    // All 39 landmarks are checked because 33 and 34 shape the next ROI; of the world points only
    // the 33 that are read.
    if (!all_finite(raw, MODEL_LANDMARKS * 5) || !all_finite(world, POSE_LANDMARKS * 3)) {
      say_not_finite(*lm);
      continue;
    }

    std::vector<cv::Point2f> in_crop(MODEL_LANDMARKS);
    for (int i = 0; i < MODEL_LANDMARKS; ++i) {
      in_crop[i] = {raw[5 * i] / LANDMARK_INPUT, raw[5 * i + 1] / LANDMARK_INPUT};
    }
    refine_from_heatmap(in_crop, lm->output(3), HEATMAP_SIZE, HEATMAP_SIZE, MODEL_LANDMARKS, HEATMAP_KERNEL,
                        HEATMAP_MIN_CONFIDENCE);
    std::vector<cv::Point2d> px(MODEL_LANDMARKS);
    std::vector<NormalizedLandmark> lms(POSE_LANDMARKS);
    for (int i = 0; i < MODEL_LANDMARKS; ++i) {
      const float* p = raw + 5 * i;
      px[i] = roi_to_image(roi, in_crop[i].x, in_crop[i].y);
      // Auxiliary points need only their pixel position, for the next ROI; `lms` has no slot for
      // them.
      if (i >= POSE_LANDMARKS) continue;
      NormalizedLandmark& l = lms[i];
      l.x = static_cast<float>(px[i].x / W);
      l.y = static_cast<float>(px[i].y / H);
      // Depth is scaled like x: 64 in a 400 pixel wide ROI on a 1280 pixel frame gives 64 / 256 *
      // 400 / 1280 = 0.078.
      l.z = static_cast<float>(p[2] / LANDMARK_INPUT * roi.width / W);
      l.visibility = sigmoid(p[3]);
      l.presence = sigmoid(p[4]);
    }
    // World points come out in the turned crop's axes; rotating x and y by the ROI's angle brings
    // them back to the frame's. Depth lies along the rotation axis and stays as it is.
    const double c = std::cos(roi.rotation), s = std::sin(roi.rotation);
    std::vector<Landmark> wl(POSE_LANDMARKS);
    for (int i = 0; i < POSE_LANDMARKS; ++i) {
      const float* p = world + 3 * i;
      wl[i].x = static_cast<float>(c * p[0] - s * p[1]);
      wl[i].y = static_cast<float>(s * p[0] + c * p[1]);
      wl[i].z = p[2];
      wl[i].visibility = lms[i].visibility;
      wl[i].presence = lms[i].presence;
    }
    if (options_.output_segmentation_masks) {
      // The Mat borrows the model's output without copying; the const_cast only satisfies its
      // constructor, and cv::exp writes elsewhere.
      cv::Mat logits(LANDMARK_INPUT, LANDMARK_INPUT, CV_32FC1, const_cast<float*>(lm->output(4)));
      cv::Mat prob;
      cv::exp(-logits, prob);
      prob = 1.0 / (1.0 + prob);
      cv::Mat mask;
      // warpAffine inverts the matrix itself unless told otherwise, so the crop-to-frame matrix is
      // passed as it is. Pixels outside the ROI become 0.
      cv::warpAffine(prob, mask, cv::Mat(to_image), cv::Size(W, H), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
      result.segmentation_masks.push_back(mask);
    }
    // Landmarks, world points and any mask are added only once every check has passed, so one
    // index means the same person in each list.
    result.pose_landmarks.push_back(std::move(lms));
    result.pose_world_landmarks.push_back(std::move(wl));
    next.push_back(normalize_roi(pose_roi_from_keypoints(px[33], px[34]), W, H));
  }
  finish_frame(std::move(next), std::move(presences), timestamp_ms);
  return result;
}

void PoseLandmarkerImpl::close() {
  closed_ = true;
  // The search can run the detector on another thread, so it is stopped before the detector is
  // released.
  stop_search();
  detector_.reset();
  landmarks_.reset();
  tracked_.clear();
}

std::unique_ptr<PoseLandmarker> create_pose_landmarker(const PoseLandmarkerOptions& options) {
  return std::make_unique<PoseLandmarkerImpl>(options);
}

}  // namespace velmora::vision
