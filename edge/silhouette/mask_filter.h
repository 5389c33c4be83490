#pragma once
// Cleaning of the body silhouette while the person stands still, and the gauge that says
// whether they do.
//
// A body mask's boundary shivers at rest: pixels near the 0.5 threshold flip from frame to frame
// and the model's crop moves a little. MaskFilter steadies it with three operations on the
// current frame, none of which delays it: threshold hysteresis, correction of small isolated
// patches that disagree with the majority of the last few decisions, and removal of specks and
// pinholes. While the person moves, the frame goes out exactly as the model made it: a moving
// edge leaves thin disagreement slivers along the whole boundary that would each pass as an
// anomaly and drag the cleaned edge behind the real one. The output keeps the model's confidence
// (0..255) for feathering, with the decision at the 128 level replaced by the cleaned one.
//
// MotionGauge measures the fastest landmark's displacement over a short window: landmark noise
// moves every point a few pixels each frame in a random direction, which a per-frame speed
// cannot tell from real motion; over 0.1 s the noise stays small while a moving limb covers
// tens of pixels.
//
// Neither class locks anything or reads configuration; each instance is driven by one thread at
// a time (the gauge by the body thread, the filter by the silhouette encode worker).
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::silhouette {

class MotionGauge {
 public:
  explicit MotionGauge(double window_s = 0.1);

  // The fastest landmark's speed in pixels per second against the newest history entry at
  // least one window old (the oldest entry while none is), or none: while the history spans
  // less than half a window, or the landmark count changed within it. `keypoints`: rows of
  // (x, y, further columns ignored) in pixels; none, no rows, or a row with fewer than two
  // columns or another width than the first forgets the history and answers none.
  std::optional<double> update(double t_s, const std::optional<std::vector<std::vector<double>>>& keypoints);
  template <std::size_t N>
  std::optional<double> update(double t_s, const std::vector<std::array<double, N>>& keypoints) {
    std::vector<std::vector<double>> rows;
    rows.reserve(keypoints.size());
    for (const auto& k : keypoints) rows.emplace_back(k.begin(), k.end());
    return update(t_s, std::optional<std::vector<std::vector<double>>>(std::move(rows)));
  }

  void reset() { hist_.clear(); }
  double window_s() const { return window_s_; }

 private:
  using Points = std::vector<std::pair<float, float>>;
  double window_s_;
  std::deque<std::pair<double, Points>> hist_;
};

class MaskFilter {
 public:
  // hysteresis: margin around 0.5 a pixel's confidence must cross to change state; history:
  // past decisions the majority is taken over; anomaly_area / speck_area: pixel counts at the
  // size given to process; work_scale: decisions are made on the image scaled by this;
  // motion_frac_s: fastest landmark speed, as a fraction of the image height per second, above
  // which the person counts as moving.
  explicit MaskFilter(double hysteresis = 0.1, int history = 3, int anomaly_area = 600, int speck_area = 400,
                      double work_scale = 0.25, double motion_frac_s = 0.06);

  // conf: a single-channel confidence image 0..1 (height x width); motion_px_s: the fastest
  // landmark's speed in pixels per second of this image, none counting as still. Answers an
  // 8-bit image of the same size. Throws cv::Exception / std::invalid_argument for an image that
  // is not single-channel 2-D.
  cv::Mat process(const cv::Mat& conf, std::optional<double> motion_px_s = std::nullopt);

  // Confidence 0..1 to 0..255: |v * 255| rounded (ties to even) and saturated.
  static cv::Mat to_u8(const cv::Mat& conf);

  // Forgets the previous decision and the history.
  void reset();

  // `mask` (8-bit, 0 or 1) without its 8-connected true regions of at most max_area pixels.
  static cv::Mat remove_small(const cv::Mat& mask, int max_area);

 private:
  double hysteresis_;
  std::size_t history_;
  int anomaly_area_;
  int speck_area_;
  double work_scale_;
  double motion_frac_s_;
  std::optional<cv::Mat> state_;  // 8-bit 0/1 at the working size
  std::deque<cv::Mat> past_;      // the last `history_` decisions, oldest first
};

}  // namespace velmora::silhouette
