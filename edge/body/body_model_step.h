#pragma once
// The model step of a body cycle: runs one body model on the frame and reports every person it
// found, in the body detector's own landmark vocabulary, and nothing more. Identity between
// frames, the choice of the controlling person, smoothing, occlusion and presence are the
// detector's work, done from this record, so a backend differs from another only in its step.
// The standard backend's step wraps the pose landmarker (pose_landmarker_step_factory in
// body_detector.h); a backend with a model of its own brings its own BodyModelStepFactory.
//
// A step is one loaded model: built by the factory when the detector initializes, called by
// the body thread once per cycle, closed once by the detector before it is dropped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::body {

// How the detector wants its model built: the body_detection settings and the silhouette wish.
struct BodyModelOptions {
  std::string model_path;                 // the model file to load
  int num_poses = 1;                      // most people reported per frame
  double min_detection_confidence = 0.5;  // floor of the model's person detector
  double min_tracking_confidence = 0.5;   // floor for following a person from the last frame
  // While somebody is tracked, the model's person detector looks for newcomers at most this
  // often, off the body cycle's path (ms); while nobody is, it runs on every cycle.
  std::int64_t newcomer_interval_ms = 300;
  bool segmentation = false;              // also give each person a silhouette mask
};

// One landmark as the model reports it. Image landmarks: x, y normalised to the frame in raw
// (unmirrored) orientation, not clamped, z the model's unitless relative depth. World
// landmarks: x, y, z in metres. visibility 0..1, none when the model gives none (the detector
// then counts the landmark as half seen, and leaves it out of the candidate's hip test).
struct ModelLandmark {
  double x = 0.0, y = 0.0, z = 0.0;
  std::optional<double> visibility;
};

// One person the model found.
struct ModelPerson {
  // Exactly 33, in the detector's published slot order (landmarks.h), whatever order the model
  // itself uses.
  std::vector<ModelLandmark> landmarks;
  // The same 33 slots in metres, or empty when the model gives none for this person.
  std::vector<ModelLandmark> world;
  // The model's own landmark scores in slot order when they are not 0..1 (a model whose scores
  // over- or undershoot), else empty. When given, the candidate's mean visibility and the pose
  // confidence are taken from them, while `visibility` stays the clamped score.
  std::vector<double> raw_scores;
  // The person's silhouette, CV_32FC1 at the frame size, 0..1; none when the model made none.
  // The detector keeps a copy, never this buffer.
  std::optional<cv::Mat> mask;
};

// What one model step found. People in the model's order: on equal scores the selection
// prefers the earlier one. Empty: nobody in the frame.
struct BodyModelResult {
  std::vector<ModelPerson> people;
};

// Thrown by a step that has logged its failure in its own words already: the detector keeps
// the pose it has without logging the failure a second time.
class ReportedStepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BodyModelStep {
 public:
  virtual ~BodyModelStep() = default;
  // frame_bgr: the cycle's raw, unmirrored CV_8UC3 BGR frame; timestamp_ms: the cycle's
  // strictly increasing timestamp. Throws when the model fails; the detector logs it (unless it
  // is a ReportedStepError) and keeps the pose it has.
  virtual BodyModelResult detect(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) = 0;
  // Called after the selection of a cycle that publishes a pose (not on "hold"), with the index
  // of the published person in the last detect's people and a copy of that person, which the
  // step may complete before the detector caches it (a backend whose depths and world
  // landmarks depend on the person followed over time). May throw like detect. Default: nothing.
  virtual void finish_chosen(std::size_t index, ModelPerson& person, std::int64_t timestamp_ms) {
    (void)index;
    (void)person;
    (void)timestamp_ms;
  }
  // Releases the model. May throw; the detector logs it and drops the step either way.
  virtual void close() = 0;
};

// Builds a loaded model step; throws when it cannot (a missing or bad model file).
using BodyModelStepFactory = std::function<std::unique_ptr<BodyModelStep>(const BodyModelOptions&)>;

}  // namespace velmora::body
