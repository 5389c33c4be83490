// The hand landmarker (video mode): the palm detector finds hands (newcomer_search.h says when
// and on which thread); each hand's ROI then follows from the previous frame's landmarks (kept in
// coordinates normalised to the previous input image, which for the trackers is their moving
// crop). min_tracking_confidence is the overlap (IoU) above which a new palm counts as a hand
// already tracked; a hand is kept while its presence reaches min_hand_presence_confidence.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/errors.h"
#include "vision/landmarker.h"
#include "vision/landmarker_common.h"
#include "vision/landmarker_impl.h"

namespace velmora::vision {
namespace {

constexpr int HAND_LANDMARKS = 21;
constexpr int LANDMARK_INPUT = 224;

DetectorConfig palm_detector_config() {
  DetectorConfig c;
  c.anchors.input_width = c.anchors.input_height = 192;
  c.anchors.num_layers = 4;
  c.anchors.strides = {8, 16, 16, 16};
  c.decode.num_coords = 18;
  c.decode.num_keypoints = 7;
  c.decode.x_scale = c.decode.y_scale = c.decode.w_scale = c.decode.h_scale = 192;
  c.input_lo = 0;
  c.input_hi = 1;
  return c;
}

}  // namespace

// Palm box and keypoints (0: wrist, 2: middle finger base) -> ROI over the whole hand.
Roi hand_roi_from_palm(const Detection& d) {
  Roi r;
  r.cx = d.xmin + d.width / 2.0;
  r.cy = d.ymin + d.height / 2.0;
  r.width = d.width;
  r.height = d.height;
  r.rotation = rotation_to_target(d.keypoints[0], d.keypoints[2], std::numbers::pi / 2);
  return transform_roi(r, 2.6, 2.6, 0, -0.5, true);
}

// Landmarks (image pixels) -> next frame's ROI: oriented from the wrist to the middle of the
// knuckles, sized on the palm and finger bases, enlarged to take in the whole hand.
Roi hand_roi_from_landmarks(const std::vector<cv::Point2d>& p) {
  const cv::Point2d knuckles = ((p[5] + p[13]) * 0.5 + p[9]) * 0.5;
  const double rotation = rotation_to_target(p[0], knuckles, std::numbers::pi / 2);
  const double c = std::cos(-rotation), s = std::sin(-rotation);
  double left = 1e300, right = -1e300, top = 1e300, bottom = -1e300;
  for (int i : {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18}) {
    const double x = c * p[i].x - s * p[i].y, y = s * p[i].x + c * p[i].y;
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  const double mx = (left + right) / 2, my = (top + bottom) / 2;
  Roi r;
  // Back from the hand's frame to the image.
  r.cx = std::cos(rotation) * mx - std::sin(rotation) * my;
  r.cy = std::sin(rotation) * mx + std::cos(rotation) * my;
  r.width = right - left;
  r.height = bottom - top;
  r.rotation = rotation;
  return transform_roi(r, 2.0, 2.0, 0, -0.1, true);
}

HandLandmarkerImpl::HandLandmarkerImpl(const HandLandmarkerOptions& o) : options_(o) {
  if (o.newcomer_interval_ms < 0) throw ValueError("HandLandmarker: newcomer_interval_ms must not be negative");
  newcomer_interval_ms_ = o.newcomer_interval_ms;
  channel_order_ = o.channel_order;
  search_thread_name_ = "palm-search";
  if (o.num_hands < 1) throw ValueError("HandLandmarker: num_hands must be at least 1");
  const int threads = o.num_threads == 0 ? default_thread_count() : o.num_threads;
  const std::string& path = o.model_asset_path;
  detector_ = std::make_unique<DetectorStage>(load_bundle_model(path, "hand_detector.tflite"), palm_detector_config(),
                                              o.min_hand_detection_confidence, threads);
  auto model = load_bundle_model(path, "hand_landmarks_detector.tflite");
  try {
    landmarks_ = SharedRuntimes::of(
        model, InterpreterOptions{threads, {"Identity", "Identity_1", "Identity_2", "Identity_3"}}, 0);
  } catch (const KeyError& e) {
    throw ValueError("Model bundle " + path + ": " + e.what());
  }
  if (landmarks_->first().input_shape() != std::vector<int>{1, LANDMARK_INPUT, LANDMARK_INPUT, 3}) {
    throw ValueError("Model bundle " + path + ": the hand landmark model does not take a 224x224 RGB input");
  }
  expect_output_size(landmarks_->first(), 0, HAND_LANDMARKS * 3, path);
  expect_output_size(landmarks_->first(), 1, 1, path);
  expect_output_size(landmarks_->first(), 2, 1, path);
  expect_output_size(landmarks_->first(), 3, HAND_LANDMARKS * 3, path);
}

HandLandmarkerResult HandLandmarkerImpl::detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) {
  begin_frame(rgb, timestamp_ms, "HandLandmarker");
  const cv::Mat& frame = rgb;
  const int W = rgb.cols, H = rgb.rows;

  std::vector<NormalizedRoi> rois =
      rois_for_frame(frame, *detector_, options_.min_tracking_confidence, options_.num_hands,
                     [](const Detection& d) { return hand_roi_from_palm(d); });

  HandLandmarkerResult result;
  std::vector<NormalizedRoi> next;
  std::vector<float> presences;
  for (const NormalizedRoi& nroi : rois) {
    const SharedRuntimes::Lease lm = landmarks_->lease();
    const Roi roi = denormalize_roi(nroi, W, H);
    warp_to_input(frame, roi_input_to_image(roi, LANDMARK_INPUT, LANDMARK_INPUT), LANDMARK_INPUT, LANDMARK_INPUT, 0, 1,
                  CropKind::Landmark, lm->input(),
                  channel_order_);
    lm->invoke();
    const float presence = lm->output(1)[0];
    presences.push_back(presence);
    const float* raw = lm->output(0);
    const float* world = lm->output(3);
    const float left = lm->output(2)[0];
    // A score, point or metric point that is not a number is no hand.
    if (!std::isfinite(presence)) {
      say_not_finite(*lm);
      continue;
    }
    if (presence < options_.min_hand_presence_confidence) continue;
    if (!std::isfinite(left) || !all_finite(raw, HAND_LANDMARKS * 3) || !all_finite(world, HAND_LANDMARKS * 3)) {
      say_not_finite(*lm);
      continue;
    }

    std::vector<cv::Point2d> px(HAND_LANDMARKS);
    std::vector<NormalizedLandmark> lms(HAND_LANDMARKS);
    for (int i = 0; i < HAND_LANDMARKS; ++i) {
      const float* p = raw + 3 * i;
      px[i] = roi_to_image(roi, p[0] / LANDMARK_INPUT, p[1] / LANDMARK_INPUT);
      lms[i].x = static_cast<float>(px[i].x / W);
      lms[i].y = static_cast<float>(px[i].y / H);
      lms[i].z = static_cast<float>(p[2] / LANDMARK_INPUT * roi.width / W);
    }
    const double c = std::cos(roi.rotation), s = std::sin(roi.rotation);
    std::vector<Landmark> wl(HAND_LANDMARKS);
    for (int i = 0; i < HAND_LANDMARKS; ++i) {
      const float* p = world + 3 * i;
      wl[i].x = static_cast<float>(c * p[0] - s * p[1]);
      wl[i].y = static_cast<float>(s * p[0] + c * p[1]);
      wl[i].z = p[2];
    }
    // The model scores "left" as for a mirrored (selfie) picture; the label is carried as is.
    Category top;
    if (left >= 0.5f) {
      top = {0, left, "Left", "Left"};
    } else {
      top = {1, 1.0f - left, "Right", "Right"};
    }
    result.hand_landmarks.push_back(std::move(lms));
    result.hand_world_landmarks.push_back(std::move(wl));
    result.handedness.push_back({top});
    next.push_back(normalize_roi(hand_roi_from_landmarks(px), W, H));
  }
  finish_frame(std::move(next), std::move(presences), timestamp_ms);
  return result;
}

void HandLandmarkerImpl::close() {
  closed_ = true;
  stop_search();
  detector_.reset();
  landmarks_.reset();
  tracked_.clear();
}

std::unique_ptr<HandLandmarker> create_hand_landmarker(const HandLandmarkerOptions& options) {
  return std::make_unique<HandLandmarkerImpl>(options);
}

}  // namespace velmora::vision
