#pragma once
// Runs the hand landmark model on a crop of the raw camera frame and turns each call into one
// HandResult: the 21 points mapped back to the full frame (normalised, mirrored in x, One Euro
// smoothed), the model's metric points, the palm centre and width from the unsmoothed points
// and the model's handedness. Short misses are bridged by handing out the last detection
// again while it is younger than the cache window.
//
// One instance serves exactly one hand stream (the cursor hand, the left or the right body
// hand): the video-mode model keeps temporal state and needs strictly increasing timestamps.
// Every public call holds the tracker's own lock for its whole length, so overlapping calls
// from two threads queue instead of corrupting the stream, and a call after close() answers
// like a tracker that was never initialised.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/one_euro_filter.h"
#include "tracking/crop_window.h"
#include "tracking/hand_result.h"
#include "vision/landmarker.h"

namespace velmora::tracking {

// Makes the hand landmark model from its options; throws when it cannot. The default makes the
// real model and lives in velmora_tracking_models (which links the model runner); tests hand
// in scripted fakes.
using HandLandmarkerFactory =
    std::function<std::unique_ptr<vision::HandLandmarker>(const vision::HandLandmarkerOptions&)>;
HandLandmarkerFactory default_hand_landmarker_factory();

inline constexpr const char* DEFAULT_HAND_MODEL_PATH = "models/hand_landmarker.task";

class HandTracker {
 public:
  // hand_cache_ms: how long (ms) a detection is handed out again on later misses.
  explicit HandTracker(double hand_cache_ms = 500.0,
                       HandLandmarkerFactory factory = default_hand_landmarker_factory());
  ~HandTracker();
  HandTracker(const HandTracker&) = delete;
  HandTracker& operator=(const HandTracker&) = delete;

  // Loads the model in video mode (one hand, confidences 0.5). True on success, logged as
  // "Hand tracker initialized: <path>" at INFO; on any failure logs "Hand tracker init failed:
  // ..." and returns false, leaving the tracker as it was.
  bool initialize(const std::string& model_path = DEFAULT_HAND_MODEL_PATH);

  // frame_bgr: the raw 8-bit BGR frame (only read). crop: the window to look in, or nullptr for
  // none. timestamp_ms: the frame's time; a repeated or older one is raised to
  // one past the last used. Never throws for a bad frame or a model error: those are logged
  // and answered from the cache or with the empty record.
  HandResult update(const cv::Mat& frame_bgr, const CropWindow* crop, std::int64_t timestamp_ms);
  HandResult update(const cv::Mat& frame_bgr, const CropWindow& crop, std::int64_t timestamp_ms) {
    return update(frame_bgr, &crop, timestamp_ms);
  }

  // Returns every point filter to pass-through (the filters stay).
  void reset_smoothing();

  // Releases the model; safe to call again. A later update with a crop consumes its timestamp,
  // logs "Hand detection error: the hand landmarker is closed" and answers from the cache.
  void close();

  // The ready flag: true after a successful initialize (close does not lower it).
  bool initialized() const;
  // Why the last initialize failed (the text of its log line); none after a success or before any.
  std::optional<std::string> init_error() const;
  // The timestamp used by the last call that reached the model step (0 before any).
  std::int64_t last_timestamp_ms() const;

 private:
  HandResult apply_cache(HandResult result, std::int64_t timestamp_ms);
  HandLandmarks smooth(const HandLandmarks& lm, std::int64_t timestamp_ms);
  void reset_smoothing_locked();

  // One Euro parameters of every point filter, fixed: the points are frame-normalised, so a
  // point crossing half the frame per second opens the cutoff to 1.2 + 30 * 0.5 = 16.2 Hz
  // while a hand held still is smoothed at about 1.2 Hz.
  static constexpr double SM_CUTOFF = 1.2;
  static constexpr double SM_BETA = 30.0;
  static constexpr double SM_DCUT = 4.0;

  mutable std::mutex mutex_;
  double cache_ms_;
  HandLandmarkerFactory factory_;
  std::unique_ptr<vision::HandLandmarker> landmarker_;
  bool initialized_ = false;
  std::optional<std::string> init_error_;
  std::int64_t last_ts_ = 0;
  std::optional<HandResult> cached_result_;
  std::int64_t cached_ts_ = 0;
  bool smooth_on_ = true;
  // 63 filters (point * 3 + axis), created at the first detection and kept for life.
  std::vector<OneEuroFilter> sm_;
};

}  // namespace velmora::tracking
