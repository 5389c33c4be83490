/*
 * Measures how fast keypoints move and steadies a stream of confidence images. The gauge turns
 * timed keypoints into a speed; the filter accepts such a speed as an optional argument and, above
 * a limit, passes the frame on unsteadied. Otherwise it decides on or off per pixel from the
 * confidence, the last decision and a short history, then clamps the full-size confidence to
 * agree. Both keep state between calls, so each object needs one stream, in time order.
 */
#include "silhouette/mask_filter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/pyround.h"

namespace velmora::silhouette {

MotionGauge::MotionGauge(double window_s) : window_s_(window_s) {}

std::optional<double> MotionGauge::update(double t_s,
                                          const std::optional<std::vector<std::vector<double>>>& keypoints) {
  if (!keypoints || keypoints->empty()) {
    reset();
    return std::nullopt;
  }
  const std::size_t cols = keypoints->front().size();
  Points pts;
  pts.reserve(keypoints->size());
  for (const auto& row : *keypoints) {
    // Uneven rows or rows without x and y also drop the history, so no speed is measured across a
    // bad frame.
    if (row.size() != cols || cols < 2) {
      reset();
      return std::nullopt;
    }
    pts.emplace_back(static_cast<float>(row[0]), static_cast<float>(row[1]));
  }
  // The front becomes the newest sample at least a window old: with a 0.5 s window and samples at
  // 0, 0.25, 0.5 and 0.75, the last is compared with 0.25.
  hist_.emplace_back(t_s, std::move(pts));
  while (hist_.size() > 1 && t_s - hist_[1].first >= window_s_) hist_.pop_front();

  const auto& [t0, ref] = hist_.front();
  const auto& cur = hist_.back().second;
  const double dt = t_s - t0;
  // Under half a window, jitter divided by a tiny dt would look like speed; points of different
  // counts cannot be paired.
  if (dt < 0.5 * window_s_ || ref.size() != cur.size()) return std::nullopt;
  double best = 0.0;
  for (std::size_t i = 0; i < cur.size(); ++i) {
    const double dx = static_cast<double>(cur[i].first) - ref[i].first;
    const double dy = static_cast<double>(cur[i].second) - ref[i].second;
    best = std::max(best, std::hypot(dx, dy));
  }
  return best / dt;
}

MaskFilter::MaskFilter(double hysteresis, int history, int anomaly_area, int speck_area, double work_scale,
                       double motion_frac_s)
    : hysteresis_(hysteresis),
      history_(static_cast<std::size_t>(std::max(history, 0))),
      anomaly_area_(anomaly_area),
      speck_area_(speck_area),
      work_scale_(work_scale),
      motion_frac_s_(motion_frac_s) {}

// Scales 0..1 to bytes, rounding and saturating: 0.25 gives 64, 1.2 gives 255.
cv::Mat MaskFilter::to_u8(const cv::Mat& conf) {
  cv::Mat f;
  conf.convertTo(f, CV_32F);
  cv::Mat out;
  cv::convertScaleAbs(f, out, 255.0);
  return out;
}

void MaskFilter::reset() {
  state_.reset();
  past_.clear();
}

// Takes a 0/1 mask and drops 8-connected patches of up to max_area pixels. Label 0, the
// background, stays 0 in `keep`. With nothing to remove, the result shares the input's pixels.
cv::Mat MaskFilter::remove_small(const cv::Mat& mask, int max_area) {
  if (max_area <= 0 || cv::countNonZero(mask) == 0) return mask;
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  if (n <= 1) return mask;
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(n), 0);
  for (int i = 1; i < n; ++i) keep[static_cast<std::size_t>(i)] = stats.at<int>(i, cv::CC_STAT_AREA) > max_area;
  cv::Mat out(mask.size(), CV_8U);
  for (int y = 0; y < mask.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) o[x] = keep[static_cast<std::size_t>(l[x])];
  }
  return out;
}

namespace {
// 0/1 byte image of `work >= threshold`.
cv::Mat at_least(const cv::Mat& work, double threshold) {
  cv::Mat m = work >= threshold;  // 0 / 255
  return m / 255;
}
cv::Mat invert01(const cv::Mat& m) { return 1 - m; }
}  // namespace

cv::Mat MaskFilter::process(const cv::Mat& conf_in, std::optional<double> motion_px_s) {
  if (conf_in.dims != 2 || conf_in.channels() != 1 || conf_in.empty()) {
    throw std::invalid_argument("MaskFilter.process needs a single-channel 2-D confidence image");
  }
  cv::Mat conf;
  conf_in.convertTo(conf, CV_32F);
  const int full_h = conf.rows;
  const int full_w = conf.cols;
  // The limit grows with image height: a fraction of 0.5 at 720 rows means more than 360 pixels
  // per second.
  const bool moving = motion_px_s && *motion_px_s > motion_frac_s_ * full_h;

  cv::Mat work = conf;
  double area_scale = 1.0;
  if (work_scale_ < 1.0) {
    const int ww = static_cast<int>(std::max<std::int64_t>(32, py_round_int(full_w * work_scale_)));
    const int wh = static_cast<int>(std::max<std::int64_t>(32, py_round_int(full_h * work_scale_)));
    cv::resize(conf, work, cv::Size(ww, wh), 0, 0, cv::INTER_AREA);
    // Uses the real working size, since the 32-pixel minimum may have changed it: 640x480 at 0.25
    // gives 1/16, so an area of 800 becomes 50.
    area_scale = static_cast<double>(ww) * wh / (static_cast<double>(full_w) * full_h);
  }
  const int anomaly_lim = std::max(1, static_cast<int>(anomaly_area_ * area_scale));
  const int speck_lim = std::max(1, static_cast<int>(speck_area_ * area_scale));

  // A new size must clear the history too, as masks of different sizes cannot be summed.
  if (!state_ || state_->size() != work.size()) {
    reset();
    state_ = at_least(work, 0.5);
  }
  auto remember = [this](const cv::Mat& decision) {
    past_.push_back(decision);
    while (past_.size() > history_) past_.pop_front();
    // Shares pixels with the history entry, so a remembered decision must not be edited in place.
    state_ = decision;
  };

  if (moving) {
    // Remembered even while moving, so steadying resumes from the current shape.
    remember(at_least(work, 0.5));
    return to_u8(conf);
  }

  // Hysteresis: on at 0.5 + margin, off below 0.5 - margin, otherwise as before.
  const cv::Mat on = at_least(work, 0.5 + hysteresis_);
  const cv::Mat off = invert01(at_least(work, 0.5 - hysteresis_));
  // With a margin of 0.1, 0.65 turns on, 0.35 turns off and 0.45 keeps its last state.
  cv::Mat decision = on | (invert01(off) & *state_);

  // Small patches that disagree with the strict majority of the recent decisions are noise.
  if (history_ > 0 && past_.size() == history_) {
    cv::Mat count = cv::Mat::zeros(work.size(), CV_8U);
    for (const cv::Mat& p : past_) count += p;
    // A tie counts as off: 2 of 4 fails, 3 of 5 passes.
    cv::Mat majority = (count * 2) > static_cast<double>(past_.size());
    majority /= 255;
    cv::Mat disagree = decision != majority;  // 0 / 255
    if (cv::countNonZero(disagree) > 0) {
      cv::Mat labels, stats, centroids;
      const int n = cv::connectedComponentsWithStats(disagree, labels, stats, centroids, 8, CV_32S);
      for (int y = 0; y < decision.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        std::uint8_t* d = decision.ptr<std::uint8_t>(y);
        const std::uint8_t* m = majority.ptr<std::uint8_t>(y);
        for (int x = 0; x < decision.cols; ++x) {
          // Only small patches revert; a larger one is accepted as real change.
          if (l[x] > 0 && l[x] < n && stats.at<int>(l[x], cv::CC_STAT_AREA) <= anomaly_lim) d[x] = m[x];
        }
      }
    }
  }

  // Specks and pinholes go always.
  decision = remove_small(decision, speck_lim);
  // A pinhole is a speck of the inverted mask.
  decision = invert01(remove_small(invert01(decision), speck_lim));
  remember(decision);

  cv::Mat dec8 = decision * 255;
  if (dec8.size() != conf.size()) cv::resize(dec8, dec8, conf.size(), 0, 0, cv::INTER_LINEAR);
  const cv::Mat m8 = to_u8(conf);
  cv::Mat floor_, ceil_;
  cv::threshold(dec8, floor_, 127, 128, cv::THRESH_BINARY);
  cv::threshold(dec8, ceil_, 127, 255, cv::THRESH_BINARY);
  // On pixels are held to 128..255 and off pixels to 0..127: confidence 0.4 decided on becomes
  // 128, 0.8 decided off becomes 127.
  ceil_ = cv::max(ceil_, 127);
  cv::Mat out = cv::min(cv::max(m8, floor_), ceil_);
  return out;
}

}  // namespace velmora::silhouette
