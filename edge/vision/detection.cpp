/*
 * Turns the raw output of an SSD style detector into a short list of boxes. generate_anchors()
 * lays out the reference boxes, decode_detections() reads output row i against anchor i, and
 * weighted_non_max_suppression() blends overlapping results into one box each. The first two are
 * tied by order alone, so a change in the anchor loops shifts every decoded box. Nothing is stored
 * between calls, and positions are fractions of the model input, not clamped to 0..1.
 */
#include "vision/detection.h"

#include <algorithm>
#include <cmath>

namespace velmora::vision {
namespace {

// Even steps from min_scale at layer 0 to max_scale at the last: 0.2 to 0.8 over four layers gives
// 0.2, 0.4, 0.6, 0.8. A single layer takes the midpoint, since the formula would divide by zero.
float layer_scale(float min_scale, float max_scale, int layer, int num_layers) {
  if (num_layers == 1) return (min_scale + max_scale) * 0.5f;
  return min_scale + (max_scale - min_scale) * static_cast<float>(layer) / static_cast<float>(num_layers - 1);
}

}  // namespace

std::vector<Anchor> generate_anchors(const SsdAnchorOptions& o) {
  std::vector<Anchor> anchors;
  int layer = 0;
  while (layer < o.num_layers) {
    // Consecutive layers of one stride share a feature map: their anchors are put together.
    std::vector<float> widths, heights;
    int last = layer;
    while (last < o.num_layers && o.strides[last] == o.strides[layer]) {
      const float scale = layer_scale(o.min_scale, o.max_scale, last, o.num_layers);
      for (float ratio : o.aspect_ratios) {
        // The square root keeps the area at scale squared while width / height equals the ratio:
        // scale 0.2 with ratio 4 gives 0.4 by 0.1.
        const float r = std::sqrt(ratio);
        widths.push_back(scale * r);
        heights.push_back(scale / r);
      }
      if (o.interpolated_scale_aspect_ratio > 0) {
        // One extra shape per layer, sized by the geometric mean of this scale and the next; the
        // last layer has no next and uses 1.0.
        const float next =
            last == o.num_layers - 1 ? 1.0f : layer_scale(o.min_scale, o.max_scale, last + 1, o.num_layers);
        const float s = std::sqrt(scale * next), r = std::sqrt(o.interpolated_scale_aspect_ratio);
        widths.push_back(s * r);
        heights.push_back(s / r);
      }
      ++last;
    }
    const int stride = o.strides[layer];
    // Rounded up so that a partly covered cell counts: 100 px at stride 16 is 6.25, so 7 cells.
    const int fh = static_cast<int>(std::ceil(static_cast<float>(o.input_height) / stride));
    const int fw = static_cast<int>(std::ceil(static_cast<float>(o.input_width) / stride));
    // Anchor order is row, column, then shape. A 128 px square input with strides 8, 16, 16, 16
    // and two shapes per layer gives 16 * 16 * 2 + 8 * 8 * 6 = 896 anchors.
    for (int y = 0; y < fh; ++y) {
      for (int x = 0; x < fw; ++x) {
        for (std::size_t k = 0; k < widths.size(); ++k) {
          Anchor a;
          a.x_center = (static_cast<float>(x) + o.anchor_offset_x) / static_cast<float>(fw);
          a.y_center = (static_cast<float>(y) + o.anchor_offset_y) / static_cast<float>(fh);
          if (!o.fixed_anchor_size) {
            a.width = widths[k];
            a.height = heights[k];
          }
          anchors.push_back(a);
        }
      }
    }
    layer = last;
  }
  return anchors;
}

bool all_finite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// The caller must supply one score and num_coords box values per anchor; the pointers carry no
// length to check.
std::vector<Detection> decode_detections(const float* boxes, const float* scores, const std::vector<Anchor>& anchors,
                                         const DetectionDecodeOptions& o, std::size_t* not_finite) {
  std::vector<Detection> out;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    // Tested first because a NaN score would pass the threshold: NaN < min_score_thresh is false.
    if (!std::isfinite(scores[i])) {
      ++refused;
      continue;
    }
    const float logit = std::clamp(scores[i], -o.score_clipping_thresh, o.score_clipping_thresh);
    const float score = 1.0f / (1.0f + std::exp(-logit));
    // Weak rows leave before their coordinates are looked at, so bad numbers in them are not
    // counted as refused.
    if (score < o.min_score_thresh) continue;
    const float* r = boxes + i * static_cast<std::size_t>(o.num_coords);
    if (!all_finite(r, static_cast<std::size_t>(o.num_coords))) {
      ++refused;
      continue;
    }
    const Anchor& a = anchors[i];
    // Offsets are in units of the anchor's size: 32 with x_scale 128, anchor width 1 and centre
    // 0.25 gives 0.5.
    const float xc = r[0] / o.x_scale * a.width + a.x_center;
    const float yc = r[1] / o.y_scale * a.height + a.y_center;
    const float w = r[2] / o.w_scale * a.width;
    const float h = r[3] / o.h_scale * a.height;
    Detection d;
    d.xmin = xc - w / 2;
    d.ymin = yc - h / 2;
    d.width = w;
    d.height = h;
    d.score = score;
    // Keypoint pairs follow the four box values, so num_coords must be at least 4 + 2 *
    // num_keypoints.
    for (int k = 0; k < o.num_keypoints; ++k) {
      d.keypoints.emplace_back(r[4 + 2 * k] / o.x_scale * a.width + a.x_center,
                               r[5 + 2 * k] / o.y_scale * a.height + a.y_center);
    }
    out.push_back(std::move(d));
  }
  if (not_finite) *not_finite = refused;
  return out;
}

float intersection_over_union(const Detection& a, const Detection& b) {
  const float x1 = std::max(a.xmin, b.xmin), y1 = std::max(a.ymin, b.ymin);
  const float x2 = std::min(a.xmin + a.width, b.xmin + b.width), y2 = std::min(a.ymin + a.height, b.ymin + b.height);
  // Boxes that only touch count as apart. Two 2 by 2 boxes shifted by 1 in x share 2 of 6, which
  // gives 0.33.
  if (x2 <= x1 || y2 <= y1) return 0.0f;
  const float inter = (x2 - x1) * (y2 - y1);
  const float uni = a.width * a.height + b.width * b.height - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

std::vector<Detection> weighted_non_max_suppression(std::vector<Detection> dets, float iou_threshold,
                                                    int max_detections) {
  // The merge loop takes the first unused entry as the strongest, so it needs this order; stable
  // sorting keeps ties in input order.
  std::stable_sort(dets.begin(), dets.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> out;
  std::vector<bool> used(dets.size(), false);
  for (std::size_t i = 0; i < dets.size(); ++i) {
    if (used[i]) continue;
    // A negative limit means no limit; 0 gives an empty list.
    if (max_detections >= 0 && static_cast<int>(out.size()) >= max_detections) break;
    const Detection& top = dets[i];
    double total = 0, xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    std::vector<cv::Point2d> kps(top.keypoints.size());
    for (std::size_t j = i; j < dets.size(); ++j) {
      // The top box joins its own group without the overlap test, as a box with no area has an
      // overlap of 0 even with itself. Others are compared with the top's original box, not with
      // the running average.
      if (used[j] || (j != i && intersection_over_union(top, dets[j]) <= iou_threshold)) continue;
      used[j] = true;
      const Detection& d = dets[j];
      const double w = d.score;
      total += w;
      xmin += w * d.xmin;
      ymin += w * d.ymin;
      xmax += w * (d.xmin + d.width);
      ymax += w * (d.ymin + d.height);
      for (std::size_t k = 0; k < kps.size() && k < d.keypoints.size(); ++k) {
        kps[k] += cv::Point2d(d.keypoints[k].x, d.keypoints[k].y) * w;
      }
    }
    Detection merged = top;
    // Score-weighted mean: xmin 0.10 at score 0.9 and 0.20 at 0.6 give 0.21 / 1.5 = 0.14. The
    // merged box keeps the top's score.
    merged.xmin = static_cast<float>(xmin / total);
    merged.ymin = static_cast<float>(ymin / total);
    merged.width = static_cast<float>((xmax - xmin) / total);
    merged.height = static_cast<float>((ymax - ymin) / total);
    for (std::size_t k = 0; k < kps.size(); ++k) merged.keypoints[k] = cv::Point2f(kps[k] * (1.0 / total));
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace velmora::vision
