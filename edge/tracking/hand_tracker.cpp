/*
 * Turns one crop of a frame into a hand record, with one way out for a detection and another for a
 * miss. update() settles the timestamp, cuts the crop to the frame, runs the model, maps and
 * smooths the points and keeps a copy of the record. Misses and errors go through apply_cache(),
 * which repeats that copy while it is young enough, or else drops it and resets the point filters,
 * so cache and filters forget a hand together. The private helpers expect the caller to hold the
 * lock and do not take it.
 */
#include "tracking/hand_tracker.h"

#include <cmath>
#include <exception>
#include <utility>


#include "core/logging.h"

namespace velmora::tracking {

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.hand_tracker");
  return logger;
}

}  // namespace

HandTracker::HandTracker(double hand_cache_ms, HandLandmarkerFactory factory)
    : cache_ms_(hand_cache_ms), factory_(std::move(factory)) {}

// Goes through close() so that an exception from the model's own close is logged there and does
// not leave the destructor.
HandTracker::~HandTracker() { close(); }

bool HandTracker::initialize(const std::string& model_path) {
  std::lock_guard lock(mutex_);
  try {
    if (!factory_) throw Error("no hand landmarker factory was given");
    vision::HandLandmarkerOptions options;
    options.model_asset_path = model_path;
    options.num_hands = 1;
    options.min_hand_detection_confidence = 0.5f;
    options.min_hand_presence_confidence = 0.5f;
    options.min_tracking_confidence = 0.5f;
    // The crop is a view into the camera's BGR frame, sampled as it is.
    options.channel_order = vision::ChannelOrder::Bgr;
    // Built into a local first: if the factory throws or returns nothing, a model loaded earlier
    // stays in use.
    auto landmarker = factory_(options);
    if (!landmarker) throw Error("the hand landmarker factory returned no model");
    // The model is in place before the ready flag rises.
    if (landmarker_) landmarker_->close();
    landmarker_ = std::move(landmarker);
    initialized_ = true;
    init_error_.reset();
    log()->info("Hand tracker initialized: {}", model_path);
    return true;
  } catch (const std::exception& e) {
    log()->error("Hand tracker init failed: {}", e.what());
    // The ready flag is not lowered here, so after a failed reload initialized() can be true while
    // init_error() holds a text.
    init_error_ = e.what();
    return false;
  }
}

HandResult HandTracker::update(const cv::Mat& frame_bgr, const CropWindow* crop, std::int64_t timestamp_ms) {
  std::lock_guard lock(mutex_);
  HandResult result;
  // Not ready, or no crop: the model is not called and the timestamp is not consumed. A closed
  // tracker is still ready: its call consumes the timestamp and fails at the detection.
  if (!initialized_ || crop == nullptr) {
    return apply_cache(std::move(result), timestamp_ms);
  }

  // Keeps the model's timestamps strictly increasing: after 1000, a frame stamped 1000 or 990 is
  // run as 1001. The value is stored before the crop is checked, so an empty crop uses up its
  // timestamp too.
  const std::int64_t ts = timestamp_ms <= last_ts_ ? last_ts_ + 1 : timestamp_ms;
  last_ts_ = ts;

  const int frame_h = frame_bgr.rows;
  const int frame_w = frame_bgr.cols;
  const auto [rx, ry, rw, rh] = *crop;
  if (rw <= 0 || rh <= 0) return apply_cache(std::move(result), ts);
  // Crops come inside the frame; one that reaches past an edge is cut to the frame, and the
  // mapping then uses the part the model really saw.
  const cv::Rect crop_rect = cv::Rect(rx, ry, rw, rh) & cv::Rect(0, 0, frame_w, frame_h);
  // Also catches an empty frame, so the divisions by frame width and height below never see zero.
  if (crop_rect.width <= 0 || crop_rect.height <= 0) return apply_cache(std::move(result), ts);
  const double x1 = crop_rect.x, y1 = crop_rect.y;
  const double cw = crop_rect.width, ch = crop_rect.height;

  try {
    if (!landmarker_) throw Error("the hand landmarker is closed");
    const vision::HandLandmarkerResult detection = landmarker_->detect_for_video(frame_bgr(crop_rect), ts);
    if (detection.hand_landmarks.empty()) return apply_cache(std::move(result), ts);

    const auto& points = detection.hand_landmarks.front();
    // The loop below reads exactly 21 points. The throw lands in the catch below, so a wrong count
    // is answered like any other detection error.
    if (points.size() != static_cast<std::size_t>(NUM_HAND_LANDMARKS)) {
      throw Error("the hand model gave " + std::to_string(points.size()) + " points, not 21");
    }
    HandLandmarks mapped{};
    for (int i = 0; i < NUM_HAND_LANDMARKS; ++i) {
      const auto& p = points[static_cast<std::size_t>(i)];
      // Model points are fractions of the crop. With a crop 200 px wide at x = 400 in a 1000 px
      // frame, p.x = 0.25 is pixel 450, so x = 0.45 and the mirrored value is 0.55.
      const double x = (x1 + static_cast<double>(p.x) * cw) / frame_w;
      mapped[static_cast<std::size_t>(i)] = {1.0 - x, (y1 + static_cast<double>(p.y) * ch) / frame_h,
                                             static_cast<double>(p.z) * cw / frame_w};
    }

    const Vec2 palm_center = palm_centre(mapped);
    const double palm_width_px = palm_width(mapped, INDEX_MCP, PINKY_MCP) * frame_w;

    std::string label;
    double score = 1.0;
    // Both levels can be empty, the list of hands and the first hand's categories, and front() on
    // an empty vector is undefined.
    if (!detection.handedness.empty() && !detection.handedness.front().empty()) {
      const auto& category = detection.handedness.front().front();
      label = category.category_name;
      score = static_cast<double>(category.score);
    }

    std::optional<std::vector<Vec3>> world;
    if (!detection.hand_world_landmarks.empty()) {
      std::vector<Vec3> w;
      w.reserve(detection.hand_world_landmarks.front().size());
      for (const auto& p : detection.hand_world_landmarks.front()) {
        w.push_back({static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)});
      }
      world = std::move(w);
    }

    result.hand_present = true;
    result.inference_ts_ms = ts;
    result.confidence = score;
    result.handedness = std::move(label);
    // Runs after the point count check, so a rejected detection does not move the filters.
    result.landmarks = smooth(mapped, ts);
    result.landmarks_world = std::move(world);
    result.palm_center_norm = palm_center;
    result.palm_width_px = palm_width_px;
  } catch (const std::exception& e) {
    log()->warn("Hand detection error: {}", e.what());
    // Answers with a new record because the exception may have left result half filled.
    return apply_cache(HandResult{}, ts);
  }

  // Only a fresh detection gets here; a repeated record does not renew its own age.
  cached_result_ = result;
  cached_ts_ = ts;
  return result;
}

// The age must be strictly below the window: with 500 ms and a detection at 1000, a miss at 1499
// repeats the record and one at 1500 returns the record passed in.
HandResult HandTracker::apply_cache(HandResult result, std::int64_t timestamp_ms) {
  // An older timestamp than the cached one gives a negative age and so counts as inside.
  if (cached_result_ && static_cast<double>(timestamp_ms - cached_ts_) < cache_ms_) {
    return *cached_result_;
  }
  cached_result_.reset();
  // The next hand then starts from its own points instead of being pulled from where the last one
  // was.
  reset_smoothing_locked();
  return result;
}

HandLandmarks HandTracker::smooth(const HandLandmarks& lm, std::int64_t timestamp_ms) {
  if (!smooth_on_) return lm;
  // The filters take seconds, which matches cutoffs given in Hz.
  const double t = static_cast<double>(timestamp_ms) / 1000.0;
  if (sm_.empty()) {
    sm_.reserve(NUM_HAND_LANDMARKS * 3);
    for (int k = 0; k < NUM_HAND_LANDMARKS * 3; ++k) sm_.emplace_back(SM_CUTOFF, SM_BETA, SM_DCUT);
  }
  HandLandmarks out = lm;
  for (std::size_t i = 0; i < lm.size(); ++i) {
    for (std::size_t a = 0; a < 3; ++a) out[i][a] = sm_[i * 3 + a].filter(lm[i][a], t);
  }
  return out;
}

void HandTracker::reset_smoothing() {
  std::lock_guard lock(mutex_);
  reset_smoothing_locked();
}

// Separate from reset_smoothing() because std::mutex is not recursive: apply_cache() already holds
// the lock and would block on itself.
void HandTracker::reset_smoothing_locked() {
  for (auto& f : sm_) f.reset();
}

void HandTracker::close() {
  std::lock_guard lock(mutex_);
  if (!landmarker_) return;
  try {
    landmarker_->close();
  } catch (const std::exception& e) {
    log()->warn("Hand landmarker did not close cleanly: {}", e.what());
  }
  // Reached even when the model's close threw, so a second close() returns at the null check. The
  // cached record is left alone and can still be handed out until it is too old.
  landmarker_.reset();
}

bool HandTracker::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

std::optional<std::string> HandTracker::init_error() const {
  std::lock_guard lock(mutex_);
  return init_error_;
}

std::int64_t HandTracker::last_timestamp_ms() const {
  std::lock_guard lock(mutex_);
  return last_ts_;
}

}  // namespace velmora::tracking
