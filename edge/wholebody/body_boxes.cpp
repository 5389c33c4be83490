/*
 * Computes boxes about their centres and moves them into the frame. body_box_from_keypoints spans
 * the confident points, grows the span, then applies fit_aspect and clamp_to_frame in that order;
 * a cut in the last step can leave the aspect unmet.
 */
#include "wholebody/body_boxes.h"

#include <algorithm>
#include <limits>

namespace velmora::wholebody {

Box deflate(const Box& b, double factor) {
  const double cx = (b[0] + b[2]) / 2.0;
  const double cy = (b[1] + b[3]) / 2.0;
  const double hw = (b[2] - b[0]) / (2.0 * factor);
  const double hh = (b[3] - b[1]) / (2.0 * factor);
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

Box fit_aspect(const Box& b, double aspect) {
  const double cx = (b[0] + b[2]) / 2.0;
  const double cy = (b[1] + b[3]) / 2.0;
  double w = b[2] - b[0];
  double h = b[3] - b[1];
  // At aspect 0.75 a 100x100 box is too wide (100 > 75), so its height grows to 133.3. Neither
  // side shrinks.
  if (w > h * aspect) {
    h = w / aspect;
  } else {
    w = h * aspect;
  }
  return {cx - w / 2.0, cy - h / 2.0, cx + w / 2.0, cy + h / 2.0};
}

namespace {
// One axis of clamp_to_frame: shift inside 0..extent, or cut to it when larger.
void clamp_axis(double& lo, double& hi, int extent) {
  const double size = hi - lo;
  const double e = static_cast<double>(extent);
  if (size <= e) {
    // With extent 100, -10..50 becomes 0..60 and 70..120 becomes 50..100.
    lo = std::min(std::max(0.0, lo), e - size);
    hi = lo + size;
  } else {
    lo = 0.0;
    hi = e;
  }
}
}  // namespace

Box clamp_to_frame(const Box& b, int frame_w, int frame_h) {
  Box out = b;
  clamp_axis(out[0], out[2], frame_w);
  clamp_axis(out[1], out[3], frame_h);
  return out;
}

std::optional<Box> body_box_from_keypoints(const std::vector<Point2d>& px, const std::vector<double>& scores,
                                           double min_score, double margin, int min_points, double aspect,
                                           int frame_w, int frame_h) {
  const std::size_t n = std::min(px.size(), scores.size());
  double x_min = std::numeric_limits<double>::infinity(), x_max = -x_min;
  double y_min = x_min, y_max = -x_min;
  int kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negation so that a NaN score is skipped too.
    if (!(scores[i] >= min_score)) continue;
    ++kept;
    x_min = std::min(x_min, px[i].x);
    x_max = std::max(x_max, px[i].x);
    y_min = std::min(y_min, px[i].y);
    y_max = std::max(y_max, px[i].y);
  }
  // The zero test matters when min_points is 0: without points the infinite bounds would give a
  // NaN box.
  if (kept < min_points || kept == 0) return std::nullopt;
  const double cx = (x_max + x_min) / 2.0;
  const double cy = (y_max + y_min) / 2.0;
  const double w = (x_max - x_min) * margin;
  const double h = (y_max - y_min) * margin;
  const Box box{cx - w / 2.0, cy - h / 2.0, cx + w / 2.0, cy + h / 2.0};
  return clamp_to_frame(fit_aspect(box, aspect), frame_w, frame_h);
}

}  // namespace velmora::wholebody
