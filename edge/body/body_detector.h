#pragma once
// The engine of the body cycle. The frame pipeline's body thread calls update() once per body
// cycle with the newest raw camera frame and gets one BodyResult back: the model step finds the
// people in the frame, each becomes a scored BodyCandidate with a persistent track, a gated and
// sticky selection names the one controlling person, whose 33 landmarks are flagged for
// occlusion, smoothed, published and debounced into presence.
//
// The model step (body_model_step.h) is all of the detector that depends on the model: a
// factory given at construction builds it on initialize(), and every cycle it returns the
// people it found; everything after that is the detector's own, the same for every backend.
// The standard backend's step is the pose landmarker (pose_landmarker_step_factory).
//
// Used by one thread at a time, no locks; time comes in as the cycle's timestamp.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "body/body_model_step.h"
#include "body/body_result.h"
#include "body/landmarks.h"
#include "body/occlusion_mask.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/one_euro_filter.h"
#include "vision/landmarker.h"

namespace velmora::body {

// Builds a pose landmarker; throws when it cannot (missing or bad bundle).
using PoseLandmarkerFactory =
    std::function<std::unique_ptr<vision::PoseLandmarker>(const vision::PoseLandmarkerOptions&)>;

// The real landmarker of edge/vision (link velmora_body_models, which exists when the model
// runner is built).
PoseLandmarkerFactory default_pose_landmarker_factory();

// The standard backend's model step: each build makes a pose landmarker with `landmarkers`
// (from the options: num_poses, both confidences, segmentation masks) and wraps it; its detect
// runs the landmarker in video mode on the frame turned to RGB and lays each person's 33
// landmarks and world landmarks out in published slot order. An empty `landmarkers` gives an
// empty factory.
BodyModelStepFactory pose_landmarker_step_factory(PoseLandmarkerFactory landmarkers);

// After a failed rebuild of the model step, update() tries to build it again at most this often.
inline constexpr std::int64_t INIT_RETRY_INTERVAL_MS = 2000;

// The body_detection section with its fractions turned into pixels: a copy whose
// primary_selection carries vel_span_pxps = vel_span_frac_s * frame_h (float px/s). The input
// is not changed. A missing primary_selection or vel_span_frac_s throws ConfigError.
Json resolve_config(const Json& cfg_section, int frame_h);

// A cached landmark of the chosen pose: x, y normalised to the frame in raw orientation
// (not clamped), z the model's relative depth, visibility 0..1.
struct CachedLandmark {
  double x = 0.0, y = 0.0, z = 0.0, visibility = 0.0;
};

// What candidate_geometry measures of one person (unrounded).
struct CandidateGeometry {
  double center_score = 0.0;  // 1 on the frame's vertical centre line, 0 at and beyond the edges
  double facing_score = 0.0;  // 1 for a level shoulder line, 0 at yaw_span_deg and beyond
  Vec2 mid{0.0, 0.0};         // shoulder midpoint, mirrored pixels
  double yaw_deg = 0.0;       // |shoulder-line angle|, 0..180
};

// One person track of the track table.
struct PersonTrack {
  int id = 0;
  std::array<double, 4> bbox{};  // (cx, cy, w, h), mirrored pixels, of the last matched candidate
  Vec2 mid{0.0, 0.0};            // shoulder midpoint of the last matched candidate
  double velocity_ema = 0.0;     // smoothed shoulder-midpoint speed, px/s
  std::int64_t created_ts = 0;
  std::int64_t last_seen_ts = 0;
};

// The selection's answer for one cycle.
enum class SelectAction { select, hold, none };
struct Selection {
  std::optional<std::size_t> chosen;  // index into the cycle's candidates
  SelectAction action = SelectAction::none;
};

// The body tests' view of a detector's private steps and state (tests/body/body_fixtures.h).
namespace testing {
class TestDetector;
}  // namespace testing

class BodyDetector {
 public:
  // cfg: the result of resolve_config. Every key is required (ConfigError names a missing one).
  // make_step: how initialize() builds the model step: pose_landmarker_step_factory(...) for
  // the standard backend; empty for a subclass that replaces initialize.
  BodyDetector(const Json& cfg, BodyModelStepFactory make_step);
  virtual ~BodyDetector();
  BodyDetector(const BodyDetector&) = delete;
  BodyDetector& operator=(const BodyDetector&) = delete;

  // Builds the model step (model_path empty: the configured one). segmentation_on() takes the
  // wish even when the build fails. Logs and returns false on failure, keeping the previous
  // step and state.
  virtual bool initialize(const std::string& model_path = {}, bool segmentation = false);

  // One body cycle. frame_bgr: raw, unmirrored CV_8UC3 BGR. timestamp_ms: the body thread's
  // strictly increasing epoch-like clock (BodyClock).
  BodyResult update(const cv::Mat& frame_bgr, std::int64_t timestamp_ms);

  bool segmentation_on() const { return segmentation_; }

  // Switches silhouette masks by rebuilding the model step; true when the wish changed (also
  // when the rebuild failed: update() then retries the build every INIT_RETRY_INTERVAL_MS).
  virtual bool set_segmentation(bool on);

  // Releases the model step. Idempotent.
  virtual void close();

  bool initialized() const { return initialized_; }
  // Why the last initialize failed (its log line's text), or none after a success or before any.
  virtual std::optional<std::string> init_error() const { return init_error_; }

 protected:
  // The life-cycle state a subclass that replaces initialize keeps current itself: whether
  // update() runs the model step, and the silhouette wish.
  bool initialized_ = false;
  bool segmentation_ = false;

 private:
  // The body tests drive the steps below one at a time and read the state they keep.
  friend class testing::TestDetector;

  // Runs the model step and takes its record in; true when that cached a fresh chosen pose.
  // Catches and logs every error ("Body detection error: ...") and returns false.
  bool run_model_step(const cv::Mat& frame_bgr, std::int64_t timestamp_ms);
  // From the model step's people to the cycle's candidates, the selection and the cached pose;
  // true for a fresh chosen pose. Throws for a record that breaks the step's contract, before
  // changing anything.
  bool take_people(const BodyModelResult& found, int w, int h, std::int64_t timestamp_ms);

  // The track update, the selection, is_chosen, the cached candidate list and the control flag.
  // Returns the selection; for "none" chosen is already set to the fallback (greatest total,
  // lowest index on ties) with is_chosen marked.
  Selection apply_selection(std::vector<BodyCandidate>& candidates, std::int64_t timestamp_ms);

  // Geometry of one person from their 33 landmarks in published slot order.
  CandidateGeometry candidate_geometry(const std::vector<ModelLandmark>& landmarks, int w, int h) const;

  static double bbox_iou(const std::array<double, 4>& a, const std::array<double, 4>& b);
  void update_tracks(std::vector<BodyCandidate>& candidates, std::int64_t timestamp_ms);
  Selection select_primary_pose(std::vector<BodyCandidate>& candidates, std::int64_t timestamp_ms);
  void reset_primary();

  std::pair<std::vector<PixelKeypoint>, std::vector<double>> smooth_keypoints(
      const std::vector<PixelKeypoint>& kp_px, const std::vector<double>& kp_z,
      std::int64_t timestamp_ms);
  std::vector<WorldKeypoint> smooth_world(const std::vector<WorldKeypoint>& world,
                                          std::int64_t timestamp_ms);
  void reset_landmark_filters();

  void update_presence(std::int64_t timestamp_ms);

  double sel_number(const char* key) const;
  enum class FilterKind { px, z, world };
  double smooth_step(FilterKind kind, int index, int axis, double coefficient, double value, double t);

  Logger log_;
  std::optional<std::string> init_error_;

  // Model step options.
  std::string model_path_;
  int num_poses_;
  double min_detection_conf_;
  double min_tracking_conf_;
  // Presence debounce.
  double presence_enter_ms_;
  double presence_exit_ms_;
  double presence_confidence_;
  double presence_min_visible_;
  // primary_selection (with vel_span_pxps), read strictly where needed.
  Json sel_;

  BodyModelStepFactory make_step_;
  std::unique_ptr<BodyModelStep> step_;

  std::optional<std::vector<CachedLandmark>> last_keypoints_;

  // Landmark smoothing.
  bool smooth_on_;
  double smooth_min_cutoff_;
  double smooth_beta_;
  double smooth_d_cutoff_;
  double smooth_world_beta_;
  double smooth_z_beta_;
  std::map<std::tuple<FilterKind, int, int>, OneEuroFilter> smooth_filters_;

  OcclusionMask occlusion_;

  std::optional<std::vector<WorldKeypoint>> last_world_;
  std::vector<BodyCandidate> last_candidates_;
  std::optional<cv::Mat> last_mask_;
  double last_confidence_ = 0.0;

  // Track table.
  std::vector<PersonTrack> tracks_;
  int next_track_id_ = 1;
  std::optional<std::int64_t> prev_update_ts_;

  // Selection state.
  std::optional<int> primary_track_id_;
  std::optional<std::int64_t> disengage_since_;
  std::optional<int> switch_candidate_id_;
  std::optional<std::int64_t> switch_since_;

  bool controls_ = false;

  // Presence.
  bool person_present_ = false;
  std::optional<std::int64_t> enter_start_ms_;
  std::optional<std::int64_t> exit_start_ms_;
  // Start of the current run of cycles in which the model found nobody.
  std::optional<std::int64_t> nobody_since_ms_;

  // A rebuild failed: update() retries initialize at most every INIT_RETRY_INTERVAL_MS.
  bool retry_init_ = false;
  std::optional<std::int64_t> last_init_attempt_ms_;
};

}  // namespace velmora::body
