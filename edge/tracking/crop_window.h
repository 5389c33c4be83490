#pragma once
// The crop window the hand and head followers hand to the trackers, and the square box rule
// that places one inside the frame.
#include <algorithm>
#include <array>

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

}  // namespace velmora::tracking
