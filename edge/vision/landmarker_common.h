#pragma once
// Pieces the three landmarkers share: the weights cache, input and timestamp checks, the
// full-image detector stage, and the choice of tracked and new ROIs.
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "vision/detection.h"
#include "vision/interpreter.h"
#include "vision/roi.h"
#include "vision/shared_runtimes.h"
#include "vision/tflite_model.h"

namespace velmora::vision {

// One member of a .task bundle, loaded once per process while any landmarker holds it:
// instances of a landmarker share the weights read-only.
std::shared_ptr<const TfliteModel> load_bundle_model(const std::string& bundle_path, const std::string& member);

// Throws ValueError unless the image is a non-empty 8-bit, 3-channel image.
void check_rgb_image(const cv::Mat& rgb, const char* who);

// Strictly increasing timestamps of one stream. check() throws ValueError and changes nothing.
class TimestampGuard {
 public:
  void check(std::int64_t timestamp_ms, const char* who) const;
  void commit(std::int64_t timestamp_ms) {
    last_ = timestamp_ms;
    has_last_ = true;
  }

 private:
  std::int64_t last_ = 0;
  bool has_last_ = false;
};

struct DetectorConfig {
  SsdAnchorOptions anchors;
  DetectionDecodeOptions decode;
  float input_lo = 0, input_hi = 1;  // the input range the model expects
  float nms_iou = 0.3f;
};

// A whole-image SSD detector: letterboxed input, decoding, weighted NMS; detections come back
// with box and keypoints in image pixels. The detectors of one model share one runtime
// (shared_runtimes.h), taking turns: a detector runs only while its landmarker finds nobody to
// track, or now and then on a worker, so one is enough.
class DetectorStage {
 public:
  DetectorStage(std::shared_ptr<const TfliteModel> model, DetectorConfig config, float min_score, int num_threads);
  // image: the 8-bit frame, its channels in `order`.
  std::vector<Detection> detect(const cv::Mat& image, int max_detections, ChannelOrder order = ChannelOrder::Rgb);

 private:
  std::shared_ptr<SharedRuntimes> runtimes_;
  DetectorConfig config_;
  std::vector<Anchor> anchors_;
  int boxes_output_ = 0, scores_output_ = 1;
  int in_w_ = 0, in_h_ = 0;
};

// The ROIs of this frame: the tracked ones first, then new ones from the detector, each taken
// only if it overlaps no ROI already taken by more than iou_threshold (two tracks that drifted
// onto one hand become one), up to max_count; non-finite or collapsed ROIs are dropped.
std::vector<NormalizedRoi> associate_rois(const std::vector<NormalizedRoi>& tracked,
                                          const std::vector<NormalizedRoi>& detected, double iou_threshold,
                                          int max_count);

// Checks that a model output has the expected number of elements; names the bundle if not.
void expect_output_size(const Interpreter& interp, int index, std::size_t size, const std::string& bundle);

// Refines points normalised to a landmark model's input (x, y in 0..1) from the model's
// heatmap (rows x cols cells, HWC, channel i the logits of point i): each point moves to the
// mean cell index, weighted by the sigmoid of the scores, over the kernel_size window around
// the cell it falls in, when the window's highest score reaches min_confidence. The cell index
// is taken as is (cell c maps to c / cols, no half-cell shift), as the heatmap was trained.
void refine_from_heatmap(std::vector<cv::Point2f>& points, const float* heatmap, int rows, int cols, int channels,
                         int kernel_size = 7, float min_confidence = 0.5f);

// A model whose output holds a value that is not a number gives no detection from that output:
// said once per model in the log, whichever landmarker or detector met it.
void say_not_finite(const Interpreter& interp);

inline float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace velmora::vision
