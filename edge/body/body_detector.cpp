// The body cycle frame: configuration, the model step's life cycle, update() and presence.
#include "body/body_detector.h"

#include <cmath>

#include "core/coords.h"
#include "core/errors.h"

namespace velmora::body {

namespace {
constexpr const char* WHERE = "tuning section 'body_detection'";
constexpr const char* WHERE_SMOOTH = "tuning section 'body_detection.landmark_smoothing'";

const Json& section(const Json& cfg, const char* key) {
  const Json& v = json_at(cfg, key, WHERE);
  if (!v.is_object()) {
    throw WrongTypeError(std::string("Config key 'body_detection.") + key +
                         "' must be a mapping; fix it in tuning.json");
  }
  return v;
}
}  // namespace

// The whole subsection is copied, extended and put back, so vel_span_frac_s stays beside the pixel
// value: 0.5 at 720 rows adds 360 px/s.
Json resolve_config(const Json& cfg_section, int frame_h) {
  Json out = cfg_section;
  Json sel = section(cfg_section, "primary_selection");
  const double frac = json_number(sel, "vel_span_frac_s", "tuning section 'body_detection.primary_selection'");
  sel["vel_span_pxps"] = frac_of_height_px_f(frac, frame_h);
  out["primary_selection"] = std::move(sel);
  return out;
}

// Config values are read here once, and no model is built until initialize(). primary_selection is
// kept as Json and its keys are looked up on use, so a missing key there may show up only later.
BodyDetector::BodyDetector(const Json& cfg, BodyModelStepFactory make_step)
    : log_(get_logger("edge.body_detector")),
      model_path_(json_string(cfg, "model_path", WHERE)),
      num_poses_(static_cast<int>(json_int(cfg, "num_poses", WHERE))),
      min_detection_conf_(json_number(cfg, "min_detection_confidence", WHERE)),
      min_tracking_conf_(json_number(cfg, "min_tracking_confidence", WHERE)),
      presence_enter_ms_(json_number(cfg, "presence_enter_ms", WHERE)),
      presence_exit_ms_(json_number(cfg, "presence_exit_ms", WHERE)),
      presence_confidence_(json_number(cfg, "presence_confidence", WHERE)),
      presence_min_visible_(json_number(cfg, "presence_min_visible", WHERE)),
      sel_(section(cfg, "primary_selection")),
      make_step_(std::move(make_step)),
      smooth_on_(json_truthy(json_at(section(cfg, "landmark_smoothing"), "enabled", WHERE_SMOOTH))),
      smooth_min_cutoff_(json_number(section(cfg, "landmark_smoothing"), "min_cutoff", WHERE_SMOOTH)),
      smooth_beta_(json_number(section(cfg, "landmark_smoothing"), "beta", WHERE_SMOOTH)),
      smooth_d_cutoff_(json_number(section(cfg, "landmark_smoothing"), "d_cutoff", WHERE_SMOOTH)),
      smooth_world_beta_(json_number(section(cfg, "landmark_smoothing"), "world_beta", WHERE_SMOOTH)),
      smooth_z_beta_(json_number(section(cfg, "landmark_smoothing"), "z_beta", WHERE_SMOOTH)),
      occlusion_(section(cfg, "occlusion"), MIN_VISIBILITY) {
}

// During destruction this virtual call reaches this class's close(), not a subclass override, so a
// subclass must release its own resources. An exception leaving a destructor would end the
// process, hence the catch.
BodyDetector::~BodyDetector() {
  try {
    close();
  } catch (...) {
  }
}

double BodyDetector::sel_number(const char* key) const {
  return json_number(sel_, key, "tuning section 'body_detection.primary_selection'");
}

// The replacement is built completely before the running step is touched, so a failed build leaves
// step_ and initialized_ as they were. A missing factory or a null result is thrown inside the try
// to take the same failure path.
bool BodyDetector::initialize(const std::string& model_path, bool segmentation) {
  const std::string path = model_path.empty() ? model_path_ : model_path;
  segmentation_ = segmentation;
  try {
    BodyModelOptions options;  // the newcomer interval keeps the model runner's default
    options.model_path = path;
    options.num_poses = num_poses_;
    options.min_detection_confidence = min_detection_conf_;
    options.min_tracking_confidence = min_tracking_conf_;
    options.segmentation = segmentation_;
    if (!make_step_) throw ValueError("no pose landmarker factory was given to the body detector");
    auto built = make_step_(options);
    if (!built) throw ValueError("the body model step factory returned nothing for " + path);
    if (step_) {
      // The replacement is ready by now, so an error while closing the old step is logged and does
      // not turn the init into a failure.
      try {
        step_->close();
      } catch (const std::exception& e) {
        log_->warn("Old pose landmarker did not close cleanly: {}", e.what());
      }
    }
    step_ = std::move(built);
    initialized_ = true;
    retry_init_ = false;
    init_error_.reset();
    log_->info("Body detector initialized: {}", path);
    return true;
  } catch (const std::exception& e) {
    init_error_ = e.what();
    log_->error("Body detector init failed: {}", e.what());
    return false;
  }
}

// Unlike a plain initialize(), this releases the old step before building the new one, so the two
// never exist together. The price is that a failed build leaves no step, with initialized_ false
// until a retry succeeds. The cached pose, tracks and presence are kept; only the mask is dropped.
bool BodyDetector::set_segmentation(bool on) {
  if (on == segmentation_) return false;
  last_mask_.reset();
  auto old = std::move(step_);
  step_.reset();
  initialized_ = false;
  if (old) {
    try {
      old->close();
    } catch (const std::exception& e) {
      log_->warn("Old pose landmarker did not close cleanly: {}", e.what());
    }
    old.reset();
  }
  const bool ok = initialize(model_path_, on);
  log_->info("Body segmentation mask {} (rebuilt: {})", on ? "ON" : "off", ok ? "ok" : "FAILED");
  // A failed rebuild must not end body tracking for good: update() tries again, rate-limited.
  retry_init_ = !ok;
  last_init_attempt_ms_.reset();
  return true;
}

// The retry is cancelled even when there is no step, so that update() does not rebuild the model
// after a close() that follows a failed switch.
void BodyDetector::close() {
  retry_init_ = false;
  if (!step_) return;
  try {
    step_->close();
  } catch (const std::exception& e) {
    log_->warn("Pose landmarker did not close cleanly: {}", e.what());
  }
  step_.reset();
}

BodyResult BodyDetector::update(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) {
  BodyResult result;
  result.capture_ts_ms = timestamp_ms;

  if (!initialized_ && retry_init_) {
    // The first retry waits one interval after the failed switch; each later one another.
    if (!last_init_attempt_ms_) last_init_attempt_ms_ = timestamp_ms;
    // If the first cycle after a failed switch is at 10000, the builds come no earlier than 12000,
    // 14000 and so on while they keep failing.
    if (timestamp_ms - *last_init_attempt_ms_ >= INIT_RETRY_INTERVAL_MS) {
      last_init_attempt_ms_ = timestamp_ms;
      initialize(model_path_, segmentation_);
    }
  }
  // This return also skips update_presence(), so the presence timers and the cached pose stand
  // still until a step exists.
  if (!initialized_) return result;

  const int h = frame_bgr.rows;
  const int w = frame_bgr.cols;

  result.detected_this_frame = run_model_step(frame_bgr, timestamp_ms);
  result.candidates = last_candidates_;
  result.segmentation_mask = last_mask_;

  // The cached pose may come from an earlier cycle, published again until update_presence() drops
  // it; detected_this_frame tells a fresh pose from a repeated one.
  if (last_keypoints_) {
    result.confidence = last_confidence_;
    result.controls_cursor = controls_;
    std::vector<PixelKeypoint> px;
    std::vector<double> z;
    px.reserve(last_keypoints_->size());
    z.reserve(last_keypoints_->size());
    for (const auto& lm : *last_keypoints_) {
      px.push_back({mirror_x_px(lm.x * w, w), lm.y * h, lm.visibility});
      z.push_back(lm.z);
    }
    result.keypoints_occluded = occlusion_.update(px, w, h);
    auto [spx, sz] = smooth_keypoints(px, z, timestamp_ms);
    result.keypoints_raw_px.reserve(spx.size());
    // Raw means the camera's orientation here, not unfiltered: the smoothed x is mirrored back.
    // This must run before spx is moved from below.
    for (const auto& [x, y, v] : spx) result.keypoints_raw_px.push_back({mirror_x_px(x, w), y, v});
    result.keypoints_px = std::move(spx);
    result.keypoints_z = std::move(sz);
    if (last_world_) result.keypoints_world_m = smooth_world(*last_world_, timestamp_ms);

    const auto& kp = result.keypoints_px;
    auto point = [&kp](int slot) -> std::optional<Vec2> {
      const auto& e = kp.at(static_cast<std::size_t>(slot));
      return Vec2{e[0], e[1]};
    };
    result.left_wrist_px = point(LEFT_WRIST);
    result.left_wrist_vis = kp.at(LEFT_WRIST)[2];
    result.right_wrist_px = point(RIGHT_WRIST);
    result.right_wrist_vis = kp.at(RIGHT_WRIST)[2];
    result.left_hip_px = point(LEFT_HIP);
    result.right_hip_px = point(RIGHT_HIP);
    result.left_shoulder_px = point(LEFT_SHOULDER);
    result.right_shoulder_px = point(RIGHT_SHOULDER);
    if (result.left_shoulder_px && result.right_shoulder_px) {
      const double dx = (*result.right_shoulder_px)[0] - (*result.left_shoulder_px)[0];
      const double dy = (*result.right_shoulder_px)[1] - (*result.left_shoulder_px)[1];
      // Angle of the line from left to right shoulder in mirrored pixels, with y growing
      // downwards: a right shoulder 100 px further right and 100 px lower gives pi/4, and one
      // level with the left and to its right gives 0.
      result.camera_horizon_angle_rad = std::atan2(dy, dx);
      result.camera_angles_valid = true;
    }
  }

  // The pose is already in the result at this point, so the cycle that ends presence can still
  // carry a pose while person_present is false.
  update_presence(timestamp_ms);
  result.person_present = person_present_;
  return result;
}

// Presence changes only after its condition has held without a break. With an enter time of 300
// ms, a condition true from 1000 declares the person at 1300; one failing cycle at 1200 clears the
// timer, and the wait starts over at the next good cycle. Exit works the same way with its own
// timer.
void BodyDetector::update_presence(std::int64_t timestamp_ms) {
  std::int64_t visible = 0;
  if (last_keypoints_) {
    for (const auto& lm : *last_keypoints_)
      if (lm.visibility >= MIN_VISIBILITY) ++visible;
  }
  // Without a cached pose the count is 0, so a positive presence_min_visible_ rules out presence
  // even if controls_ and last_confidence_ still hold older values.
  const bool should_be_present = controls_ && last_confidence_ >= presence_confidence_ &&
                                 static_cast<double>(visible) >= presence_min_visible_;

  if (!person_present_) {
    if (should_be_present) {
      if (!enter_start_ms_) enter_start_ms_ = timestamp_ms;
      if (static_cast<double>(timestamp_ms - *enter_start_ms_) >= presence_enter_ms_) {
        person_present_ = true;
        enter_start_ms_.reset();
        exit_start_ms_.reset();
      }
    } else {
      enter_start_ms_.reset();
    }
  } else {
    if (!should_be_present) {
      if (!exit_start_ms_) exit_start_ms_ = timestamp_ms;
      if (static_cast<double>(timestamp_ms - *exit_start_ms_) >= presence_exit_ms_) {
        person_present_ = false;
        exit_start_ms_.reset();
        enter_start_ms_.reset();
        last_keypoints_.reset();
        last_world_.reset();
        // The silhouette belongs to the pose that just left.
        last_mask_.reset();
      }
    } else {
      exit_start_ms_.reset();
    }
  }

  // A person who walks away before presence was declared never triggers the exit above, so
  // their cached pose (and control flag, and silhouette) would be republished without end.
  // Once the model has found nobody for the exit time, drop it the same way.
  if (last_candidates_.empty()) {
    if (!nobody_since_ms_) nobody_since_ms_ = timestamp_ms;
  } else {
    nobody_since_ms_.reset();
  }
  // person_present_ may have turned false just above, so an exit can clear the control flag in the
  // same call, which the exit branch itself does not do. A single cycle with a candidate restarts
  // this wait.
  if (!person_present_ && nobody_since_ms_ &&
      static_cast<double>(timestamp_ms - *nobody_since_ms_) >= presence_exit_ms_) {
    last_keypoints_.reset();
    last_world_.reset();
    last_mask_.reset();
    controls_ = false;
  }
}

}  // namespace velmora::body
