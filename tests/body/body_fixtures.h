#pragma once
// Shared fixtures of the body tests: a complete body_detection section, a builder of synthetic
// people (pose-model order, normalised), a scripted pose landmarker with its factory, a scripted
// model step with its factory, a log capture, and a detector wrapper that opens the detector's
// steps and state to the tests.
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "body/body_detector.h"
#include "core/errors.h"
#include "core/logging.h"
#include "support/log_capture.h"

namespace velmora::body::testing {

// A complete section as tuning.json holds it (values chosen for readable test arithmetic).
inline Json body_section() {
  return Json::parse(R"({
    "model_path": "models/pose_landmarker_lite.task",
    "update_interval_ms": 33,
    "num_poses": 3,
    "min_detection_confidence": 0.5,
    "min_tracking_confidence": 0.5,
    "presence_enter_ms": 300,
    "presence_exit_ms": 1000,
    "presence_confidence": 0.5,
    "presence_min_visible": 8,
    "primary_selection": {
      "center_min": 0.5, "focus_min": 0.5, "center_exit": 0.3, "focus_exit": 0.3,
      "weight_center": 0.4, "weight_plant": 0.2, "weight_facing": 0.2, "weight_vis": 0.2,
      "min_primary_score": 0.3, "disengage_ms": 500, "switch_margin": 0.15,
      "switch_duration_ms": 300, "yaw_span_deg": 45.0, "min_dt_ms": 5,
      "velocity_ema_tau_ms": 200, "iou_match_threshold": 0.3, "vel_span_frac_s": 0.5,
      "min_track_age_ms": 300, "track_ttl_ms": 1000
    },
    "landmark_smoothing": {"enabled": true, "min_cutoff": 1.0, "beta": 0.0, "d_cutoff": 1.0,
                           "world_beta": 0.0, "z_beta": 0.0},
    "occlusion": {"enabled": true, "test_out_of_frame": true, "test_visibility": true},
    "bone_smoothing": {"enabled": true, "min_cutoff": 1.0, "beta": 0.0, "d_cutoff": 1.0}
  })");
}

inline constexpr int FRAME_W = 640;
inline constexpr int FRAME_H = 480;

// The resolved configuration for a 640x480 frame (vel_span_pxps = 240).
inline Json body_cfg(const Json& section = body_section()) { return resolve_config(section, FRAME_H); }

// Landmarks in the pose model's order laid out in published slot order, as a model step reports
// them.
template <class Landmark>
std::vector<ModelLandmark> in_slots(const std::vector<Landmark>& model_order) {
  std::vector<ModelLandmark> out;
  for (int idx : MP_EMIT) {
    const Landmark& lm = model_order.at(static_cast<std::size_t>(idx));
    std::optional<double> v;
    if (lm.visibility) v = *lm.visibility;
    out.push_back({lm.x, lm.y, lm.z, v});
  }
  return out;
}

// One synthetic person in the pose model's order (33 normalised landmarks). The person stands
// with level shoulders, centred at raw x = cx, with every landmark at visibility `vis`; points
// lie in a box about 0.2 wide and 0.7 high.
struct Person {
  std::vector<vision::NormalizedLandmark> lm;

  explicit Person(double cx = 0.5, double vis = 0.9, double top = 0.15) : lm(33) {
    for (std::size_t i = 0; i < lm.size(); ++i) {
      // Spread the points over the box so it has a width and height.
      const double fx = (static_cast<double>(i % 5) / 4.0 - 0.5) * 0.2;
      const double fy = static_cast<double>(i) / 32.0 * 0.7;
      lm[i].x = static_cast<float>(cx + fx);
      lm[i].y = static_cast<float>(top + fy);
      lm[i].z = static_cast<float>(-0.1 + 0.01 * static_cast<double>(i));
      lm[i].visibility = static_cast<float>(vis);
    }
    // The person's left shoulder is on the raw image's right (they face the camera).
    set(MP_LEFT_SHOULDER, cx + 0.06, top + 0.15);
    set(MP_RIGHT_SHOULDER, cx - 0.06, top + 0.15);
    set(MP_LEFT_HIP, cx + 0.04, top + 0.45);
    set(MP_RIGHT_HIP, cx - 0.04, top + 0.45);
  }
  Person& set(int mp_index, double x, double y) {
    lm[static_cast<std::size_t>(mp_index)].x = static_cast<float>(x);
    lm[static_cast<std::size_t>(mp_index)].y = static_cast<float>(y);
    return *this;
  }
  Person& vis(int mp_index, std::optional<float> v) {
    lm[static_cast<std::size_t>(mp_index)].visibility = v;
    return *this;
  }
  Person& all_vis(float v) {
    for (auto& l : lm) l.visibility = v;
    return *this;
  }
  // The landmarks in published slot order.
  std::vector<ModelLandmark> slots() const { return in_slots(lm); }
  // World points: the normalised ones shifted, in "metres".
  std::vector<vision::Landmark> world() const {
    std::vector<vision::Landmark> w(lm.size());
    for (std::size_t i = 0; i < lm.size(); ++i) {
      w[i].x = lm[i].x - 0.5f;
      w[i].y = lm[i].y - 0.5f;
      w[i].z = lm[i].z;
      w[i].visibility = lm[i].visibility;
    }
    return w;
  }
};

// What one scripted detect_for_video call returns.
inline vision::PoseLandmarkerResult frame_of(const std::vector<Person>& people, bool with_world = true,
                                             int masks = 0) {
  vision::PoseLandmarkerResult r;
  for (const auto& p : people) {
    r.pose_landmarks.push_back(p.lm);
    if (with_world) r.pose_world_landmarks.push_back(p.world());
  }
  for (int i = 0; i < masks; ++i)
    r.segmentation_masks.push_back(cv::Mat(FRAME_H, FRAME_W, CV_32FC1, cv::Scalar(0.1 * (i + 1))));
  return r;
}

// The record a model step gives for what the pose model returned: per person the landmarks in
// published slot order, the world landmarks and the mask at the same index when there are any.
inline BodyModelResult record_of(const vision::PoseLandmarkerResult& r) {
  BodyModelResult out;
  for (std::size_t i = 0; i < r.pose_landmarks.size(); ++i) {
    ModelPerson p;
    p.landmarks = in_slots(r.pose_landmarks[i]);
    if (i < r.pose_world_landmarks.size()) p.world = in_slots(r.pose_world_landmarks[i]);
    if (i < r.segmentation_masks.size()) p.mask = r.segmentation_masks[i];
    out.people.push_back(std::move(p));
  }
  return out;
}

// State shared by a scripted landmarker and the test (it outlives the landmarker it scripts).
struct Script {
  // One per call; none: the call throws "the pose model failed". No entry left: nobody.
  std::deque<std::optional<vision::PoseLandmarkerResult>> results;
  std::vector<std::int64_t> timestamps;
  std::vector<vision::PoseLandmarkerOptions> builds;  // options of every successful build
  int fail_builds = 0;                                // the next N builds throw
  int closes = 0;
  std::optional<std::int64_t> last_ts;
};

class ScriptedPoseLandmarker : public vision::PoseLandmarker {
 public:
  explicit ScriptedPoseLandmarker(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  vision::PoseLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t ts) override {
    if (rgb.type() != CV_8UC3) throw ValueError("expected an 8-bit RGB image");
    if (s_->last_ts && ts <= *s_->last_ts) throw ValueError("timestamp must increase");
    s_->last_ts = ts;
    s_->timestamps.push_back(ts);
    if (s_->results.empty()) return {};
    auto r = std::move(s_->results.front());
    s_->results.pop_front();
    if (!r) throw ValueError("the pose model failed");
    return std::move(*r);
  }
  void close() override { ++s_->closes; }

 private:
  std::shared_ptr<Script> s_;
};

inline PoseLandmarkerFactory scripted_factory(std::shared_ptr<Script> s) {
  return [s](const vision::PoseLandmarkerOptions& o) -> std::unique_ptr<vision::PoseLandmarker> {
    if (s->fail_builds > 0) {
      --s->fail_builds;
      throw FileNotFoundError("model bundle not found: " + o.model_asset_path);
    }
    s->builds.push_back(o);
    s->last_ts.reset();  // a new instance starts a new stream
    return std::make_unique<ScriptedPoseLandmarker>(s);
  };
}

// A scripted model step and what the test reads of it (it outlives the steps it scripts).
struct StepScript {
  // One per call; none: the call throws "the model failed". No entry left: nobody.
  std::deque<std::optional<BodyModelResult>> results;
  std::vector<std::int64_t> timestamps;
  std::vector<BodyModelOptions> builds;  // options of every build
  bool build_nothing = false;            // the factory returns no step
  bool close_throws = false;
  int closes = 0;
};

class ScriptedStep : public BodyModelStep {
 public:
  explicit ScriptedStep(std::shared_ptr<StepScript> s) : s_(std::move(s)) {}
  BodyModelResult detect(const cv::Mat& frame_bgr, std::int64_t ts) override {
    if (frame_bgr.type() != CV_8UC3) throw ValueError("expected an 8-bit BGR frame");
    s_->timestamps.push_back(ts);
    if (s_->results.empty()) return {};
    auto r = std::move(s_->results.front());
    s_->results.pop_front();
    if (!r) throw ValueError("the model failed");
    return std::move(*r);
  }
  void close() override {
    ++s_->closes;
    if (s_->close_throws) throw ValueError("the model would not let go");
  }

 private:
  std::shared_ptr<StepScript> s_;
};

inline BodyModelStepFactory scripted_steps(std::shared_ptr<StepScript> s) {
  return [s](const BodyModelOptions& o) -> std::unique_ptr<BodyModelStep> {
    s->builds.push_back(o);
    if (s->build_nothing) return nullptr;
    return std::make_unique<ScriptedStep>(s);
  };
}

// A detector with its steps and state open to the tests: the public calls pass through, the
// private steps and state are reached by name.
class TestDetector {
 public:
  // On the pose landmarker step (the standard backend) over `landmarkers`.
  TestDetector(const Json& cfg, PoseLandmarkerFactory landmarkers)
      : TestDetector(cfg, pose_landmarker_step_factory(std::move(landmarkers))) {}
  TestDetector(const Json& cfg, BodyModelStepFactory make_step) : detector(cfg, std::move(make_step)) {}

  BodyDetector detector;

  bool initialize(const std::string& model_path = {}, bool segmentation = false) {
    return detector.initialize(model_path, segmentation);
  }
  BodyResult update(const cv::Mat& frame_bgr, std::int64_t ts) { return detector.update(frame_bgr, ts); }
  bool segmentation_on() const { return detector.segmentation_on(); }
  bool set_segmentation(bool on) { return detector.set_segmentation(on); }
  void close() { detector.close(); }
  bool initialized() const { return detector.initialized(); }

  static double bbox_iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    return BodyDetector::bbox_iou(a, b);
  }
  CandidateGeometry candidate_geometry(const std::vector<ModelLandmark>& landmarks, int w, int h) const {
    return detector.candidate_geometry(landmarks, w, h);
  }
  void update_tracks(std::vector<BodyCandidate>& candidates, std::int64_t ts) {
    detector.update_tracks(candidates, ts);
  }
  Selection select_primary_pose(std::vector<BodyCandidate>& candidates, std::int64_t ts) {
    return detector.select_primary_pose(candidates, ts);
  }
  std::pair<std::vector<PixelKeypoint>, std::vector<double>> smooth_keypoints(const std::vector<PixelKeypoint>& px,
                                                                              const std::vector<double>& z,
                                                                              std::int64_t ts) {
    return detector.smooth_keypoints(px, z, ts);
  }
  std::vector<WorldKeypoint> smooth_world(const std::vector<WorldKeypoint>& world, std::int64_t ts) {
    return detector.smooth_world(world, ts);
  }
  void reset_landmark_filters() { detector.reset_landmark_filters(); }

  bool& controls_ = detector.controls_;
  std::optional<std::int64_t>& disengage_since_ = detector.disengage_since_;
  double& last_confidence_ = detector.last_confidence_;
  std::optional<std::vector<CachedLandmark>>& last_keypoints_ = detector.last_keypoints_;
  std::optional<cv::Mat>& last_mask_ = detector.last_mask_;
  std::optional<std::vector<WorldKeypoint>>& last_world_ = detector.last_world_;
  std::optional<int>& primary_track_id_ = detector.primary_track_id_;
  decltype(detector.smooth_filters_)& smooth_filters_ = detector.smooth_filters_;
  std::optional<int>& switch_candidate_id_ = detector.switch_candidate_id_;
  std::vector<PersonTrack>& tracks_ = detector.tracks_;
};

// Captures the log lines of every logger, DEBUG included, while alive.
struct LogCapture : velmora::testing::LogCapture {
  LogCapture() : velmora::testing::LogCapture("DEBUG") {}
};

inline cv::Mat blank_frame() { return cv::Mat(FRAME_H, FRAME_W, CV_8UC3, cv::Scalar(0, 0, 0)); }

}  // namespace velmora::body::testing
