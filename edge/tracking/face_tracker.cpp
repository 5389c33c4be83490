/*
 * Runs the face model on one window of the frame and maps its points, given as fractions of that
 * window, back to the full frame. initialize must succeed before update calls the model, and close
 * releases it. One mutex covers each public method, including the detection itself, so close waits
 * for a running update to finish.
 */
#include "tracking/face_tracker.h"

#include <algorithm>
#include <exception>
#include <utility>


#include "core/logging.h"
#include "core/pyround.h"

namespace velmora::tracking {

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.face_tracker");
  return logger;
}

}  // namespace

FaceTracker::FaceTracker(FaceLandmarkerFactory factory) : factory_(std::move(factory)) {}

FaceTracker::~FaceTracker() { close(); }

bool FaceTracker::initialize(const std::string& model_path) {
  std::lock_guard lock(mutex_);
  try {
    if (!factory_) throw Error("no face landmarker factory was given");
    vision::FaceLandmarkerOptions options;
    options.model_asset_path = model_path;
    options.num_faces = 1;
    options.output_face_blendshapes = true;
    options.output_facial_transformation_matrixes = false;
    // The window is a view into the camera's BGR frame, sampled as it is.
    options.channel_order = vision::ChannelOrder::Bgr;
    // The new model is built before the old one is closed, so a factory that fails leaves a
    // working tracker as it was.
    auto landmarker = factory_(options);
    if (!landmarker) throw Error("the face landmarker factory returned no model");
    if (landmarker_) landmarker_->close();
    landmarker_ = std::move(landmarker);
    initialized_ = true;
    log()->info("Face tracker initialized: {}", model_path);
    return true;
  } catch (const std::exception& e) {
    log()->error("Face tracker init failed: {}", e.what());
    return false;
  }
}

FaceResult FaceTracker::update(const cv::Mat& frame_bgr, const std::optional<CropWindow>& box,
                               std::int64_t timestamp_ms) {
  std::lock_guard lock(mutex_);
  FaceResult result;
  // Not ready, or no window: the model is not called and the timestamp is not consumed. A closed
  // tracker is still ready: its call consumes the timestamp and fails at the detection.
  if (!initialized_ || !box) return result;

  // Keeps the model's timestamps strictly increasing: after 100, a second 100 becomes 101 and a
  // late 90 then becomes 102. Neither close nor initialize sets the counter back.
  const std::int64_t ts = timestamp_ms <= last_ts_ ? last_ts_ + 1 : timestamp_ms;
  last_ts_ = ts;

  const int frame_h = frame_bgr.rows;
  const int frame_w = frame_bgr.cols;
  const auto [bx, by, bw, bh] = *box;
  if (bw <= 0 || bh <= 0) return result;
  // Windows come inside the frame; one that reaches past an edge is cut to the frame, and the
  // mapping then uses the part the model really saw.
  const cv::Rect crop_rect = cv::Rect(bx, by, bw, bh) & cv::Rect(0, 0, frame_w, frame_h);
  if (crop_rect.width <= 0 || crop_rect.height <= 0) return result;
  const double x1 = crop_rect.x, y1 = crop_rect.y;
  const double cw = crop_rect.width, ch = crop_rect.height;

  vision::FaceLandmarkerResult detection;
  try {
    if (!landmarker_) throw Error("the face landmarker is closed");
    // The submatrix shares the frame's pixels, so the frame must not be written to during the
    // call.
    detection = landmarker_->detect_for_video(frame_bgr(crop_rect), ts);
  } catch (const std::exception& e) {
    log()->warn("Face detection error: {}", e.what());
    // A failed detection looks like a frame without a face to the caller; only the log tells them
    // apart.
    return result;
  }
  if (detection.face_landmarks.empty() || detection.face_landmarks.front().empty()) return result;

  const auto& points = detection.face_landmarks.front();
  double xmin = points.front().x, xmax = xmin, ymin = points.front().y, ymax = ymin;
  for (const auto& p : points) {
    xmin = std::min(xmin, static_cast<double>(p.x));
    xmax = std::max(xmax, static_cast<double>(p.x));
    ymin = std::min(ymin, static_cast<double>(p.y));
    ymax = std::max(ymax, static_cast<double>(p.y));
  }
  // With a window at x 400, 200 wide, and points from 0.25 to 0.75, cx is 400 + 0.5 * 200 = 500.
  // In a 1280 px frame the mirrored centre is 1 - 500 / 1280, about 0.61, and the box is 100 px
  // wide.
  const double cx = x1 + (xmin + xmax) / 2.0 * cw;
  const double cy = y1 + (ymin + ymax) / 2.0 * ch;

  result.face_present = true;
  result.inference_ts_ms = ts;
  result.face_center_norm = Vec2{1.0 - cx / frame_w, cy / frame_h};
  // Each span is scaled by its own window side before the two are compared, since a window cut at
  // an edge need not be square.
  result.face_size_px = std::max((xmax - xmin) * cw, (ymax - ymin) * ch);
  std::vector<Vec2> px;
  px.reserve(points.size());
  for (const auto& p : points) {
    const double raw_x = x1 + static_cast<double>(p.x) * cw;
    const double raw_y = y1 + static_cast<double>(p.y) * ch;
    px.push_back({py_round(mirror_x_px(raw_x, frame_w), 1), py_round(raw_y, 1)});
  }
  result.landmarks_px = std::move(px);

  if (!detection.face_blendshapes.empty()) {
    auto& dials = result.blendshapes;
    for (const auto& category : detection.face_blendshapes.front()) {
      // A repeated name overwrites its score in place: a 0.2, b 0.5, a 0.7 ends as a 0.7, b 0.5.
      const auto same = std::find_if(dials.begin(), dials.end(),
                                     [&](const auto& d) { return d.first == category.category_name; });
      const double score = static_cast<double>(category.score);
      if (same == dials.end()) {
        dials.emplace_back(category.category_name, score);
      } else {
        same->second = score;
      }
    }
  }
  return result;
}

void FaceTracker::close() {
  std::lock_guard lock(mutex_);
  if (!landmarker_) return;
  try {
    landmarker_->close();
  } catch (const std::exception& e) {
    log()->warn("Face landmarker did not close cleanly: {}", e.what());
  }
  // Reached even when closing threw, so the model is dropped either way and a second close, such
  // as the destructor's, does nothing.
  landmarker_.reset();
}

bool FaceTracker::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

std::int64_t FaceTracker::last_timestamp_ms() const {
  std::lock_guard lock(mutex_);
  return last_ts_;
}

}  // namespace velmora::tracking
