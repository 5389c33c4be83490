#pragma once
// The SSD front end of the pose, palm and face detectors: anchor generation, decoding of the
// raw box/keypoint regressors and score logits, and weighted non-maximum suppression.
#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

namespace velmora::vision {

// Anchor layout of an SSD detector (the options its model card publishes).
struct SsdAnchorOptions {
  int input_width = 0, input_height = 0;
  int num_layers = 0;
  float min_scale = 0.1484375f, max_scale = 0.75f;
  float anchor_offset_x = 0.5f, anchor_offset_y = 0.5f;
  std::vector<int> strides;
  std::vector<float> aspect_ratios{1.0f};
  float interpolated_scale_aspect_ratio = 1.0f;
  bool fixed_anchor_size = true;
};

struct Anchor {
  float x_center = 0, y_center = 0, width = 1, height = 1;  // normalised to the input
};

std::vector<Anchor> generate_anchors(const SsdAnchorOptions& options);

// How the regressors are laid out and scaled.
struct DetectionDecodeOptions {
  int num_coords = 0;  // per anchor
  int num_keypoints = 0;
  float x_scale = 0, y_scale = 0, w_scale = 0, h_scale = 0;  // the input size
  float score_clipping_thresh = 100.0f;
  float min_score_thresh = 0.5f;
};

// A detection in coordinates normalised to the detector input (later to an image).
struct Detection {
  float xmin = 0, ymin = 0, width = 0, height = 0;
  float score = 0;
  std::vector<cv::Point2f> keypoints;
};

// Whether each of the values is a number (neither NaN nor infinite).
bool all_finite(const float* values, std::size_t count);

// boxes: [anchors x num_coords] (x, y, w, h, then keypoint x, y pairs); scores: one logit per
// anchor. Returns the detections whose sigmoid score reaches min_score_thresh. An anchor whose
// score, or whose box or keypoints when its score would pass, are not numbers (NaN, infinite)
// is no detection; `not_finite`, when given, counts those anchors.
std::vector<Detection> decode_detections(const float* boxes, const float* scores, const std::vector<Anchor>& anchors,
                                         const DetectionDecodeOptions& options, std::size_t* not_finite = nullptr);

float intersection_over_union(const Detection& a, const Detection& b);

// Weighted NMS: the best detection absorbs every one overlapping it by more than the threshold;
// its box and keypoints become the score-weighted mean of the group, its score stays its own.
// At most max_detections results (-1: no limit), best first.
std::vector<Detection> weighted_non_max_suppression(std::vector<Detection> detections, float iou_threshold,
                                                    int max_detections = -1);

}  // namespace velmora::vision
