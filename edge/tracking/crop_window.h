#pragma once
// The crop window the hand and head followers hand to the trackers, and the square box rule
// that places one inside the frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/coords.h"
#include "core/pyround.h"

namespace velmora::tracking {

// (x, y, w, h): whole raw (unmirrored) pixels of the captured frame.
using CropWindow = std::array<int, 4>;

// A `size`-sided window centred on (cx, cy), shifted (never shrunk) to lie inside a
// frame_w x frame_h frame. On an axis where the side exceeds the frame the window starts at 0
// and spans the whole frame, so it is square only while the side fits both axes. The corner is
// the centre minus half the side rounded half to even, so 112.5 - 112 lands on 0, not 1.
inline CropWindow box_around(double cx, double cy, int size, int frame_w, int frame_h) {
  const double half = static_cast<double>(size) / 2.0;
  auto place = [size](double corner, int extent) {
    const auto c = static_cast<int>(py_round_int(corner));
    return extent >= size ? std::max(0, std::min(c, extent - size)) : 0;
  };
  return {place(cx - half, frame_w), place(cy - half, frame_h), std::min(size, frame_w),
          std::min(size, frame_h)};
}

// The time-based easing weight shared by the hand and head followers: 1 on the first step
// (no previous time, or one at or before 0), 0 for a step that does not move forward in time,
// else 1 - exp(-dt / tau_ms). Advances last_ts to timestamp_ms in every case.
double follow_alpha(std::int64_t& last_ts, std::int64_t timestamp_ms, double tau_ms);

// Where a follower aims this frame: with a fresh detection, the detection's centre (mirrored,
// normalised) at the detected size times `scale` (within min..max), pulled to within half a side
// of the body anchor; without one, the anchor itself at `fallback_size`.
struct CropTarget {
  double cx;
  double cy;
  double size;
};
inline CropTarget crop_target(double anchor_x, double anchor_y, const std::optional<Vec2>& detected_center_norm,
                              double detected_size, double scale, double min_size, double max_size,
                              double fallback_size, int frame_w, int frame_h) {
  if (!detected_center_norm) return {anchor_x, anchor_y, fallback_size};
  const double size = std::max(min_size, std::min(max_size, detected_size * scale));
  const double det_cx = frame_w - (*detected_center_norm)[0] * frame_w;
  const double det_cy = (*detected_center_norm)[1] * frame_h;
  const double half = size / 2.0;
  return {std::min(std::max(det_cx, anchor_x - half), anchor_x + half),
          std::min(std::max(det_cy, anchor_y - half), anchor_y + half), size};
}

// A crop window eased toward its target with a time constant; it jumps to the target on the
// first step and whenever the target is more than `snap_px` away.
class SmoothedCrop {
 public:
  CropWindow follow(const CropTarget& t, double snap_px, std::int64_t ts_ms, double tau_ms, int frame_w,
                    int frame_h) {
    if (cx_ && std::hypot(t.cx - *cx_, t.cy - cy_) > snap_px) cx_.reset();
    if (!cx_) {
      cx_ = t.cx;
      cy_ = t.cy;
      size_ = t.size;
      last_ts_ = ts_ms;
    } else {
      const double a = follow_alpha(last_ts_, ts_ms, tau_ms);
      *cx_ += a * (t.cx - *cx_);
      cy_ += a * (t.cy - cy_);
      size_ += a * (t.size - size_);
    }
    return box_around(*cx_, cy_, static_cast<int>(py_round_int(size_)), frame_w, frame_h);
  }
  void reset() {
    cx_.reset();
    cy_ = 0.0;
    size_ = 0.0;
    last_ts_ = 0;
  }

 private:
  std::optional<double> cx_;  // raw pixels; cy_ and size_ are valid with it
  double cy_ = 0.0;
  double size_ = 0.0;
  std::int64_t last_ts_ = 0;
};

}  // namespace velmora::tracking
