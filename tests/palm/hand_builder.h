#pragma once
// Synthetic hands for the palm engines: places the 21 hand points of a right hand facing the
// camera, fingers up, in a square "hand frame" (frame-width units, y down, wrist at the
// origin), then rolls it in the image plane about the wrist, optionally mirrors it into a
// left hand, and maps it into full-frame normalised coordinates for a frame of the given
// height/width ratio. Single points can be overridden afterwards in normalised coordinates.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/coords.h"

namespace velmora::palm::testing {

inline constexpr std::int64_t EPOCH_MS = 1766317200000;  // 2025-12-21 11:40 UTC

class HandBuilder {
 public:
  HandBuilder& at(double wrist_x, double wrist_y) { wx_ = wrist_x; wy_ = wrist_y; return *this; }
  HandBuilder& aspect(double aspect_hw) { aspect_ = aspect_hw; return *this; }
  // Image-plane roll about the wrist, degrees, clockwise as displayed (knuckle_roll grows).
  HandBuilder& roll(double deg) { roll_deg_ = deg; return *this; }
  HandBuilder& left() { left_ = true; return *this; }
  HandBuilder& fingers(bool index, bool middle, bool ring, bool pinky) {
    ext_[0] = index; ext_[1] = middle; ext_[2] = ring; ext_[3] = pinky;
    return *this;
  }
  HandBuilder& pointing() { return fingers(true, false, false, false); }
  HandBuilder& fist() { return fingers(false, false, false, false); }
  HandBuilder& open() { return fingers(true, true, true, true); }
  HandBuilder& splayed(bool on = true) { splayed_ = on; return *this; }
  // Forward tilt of the palm: every point's height above the wrist times `scale`.
  HandBuilder& foreshorten(double scale) { fore_ = scale; return *this; }
  // Sideways lean: every point but the wrist moved by `dx` frame widths (image x, before roll).
  HandBuilder& lean(double dx) { lean_ = dx; return *this; }

  std::vector<Vec3> build() const {
    // Knuckles (index, middle, ring, pinky): index and pinky level, so the rest roll is 0.
    const double mcp[4][2] = {{-0.04, -0.10}, {-0.013, -0.105}, {0.013, -0.10}, {0.04, -0.10}};
    // Fingertips held together (fan at the wrist about 19 degrees) and spread (about 48).
    const double tip_together[4][2] = {{-0.03, -0.19}, {-0.01, -0.20}, {0.01, -0.19}, {0.03, -0.165}};
    const double tip_spread[4][2] = {{-0.07, -0.18}, {-0.02, -0.20}, {0.035, -0.19}, {0.075, -0.15}};
    std::vector<Vec3> pts(21, Vec3{0.0, 0.0, 0.0});
    auto put = [&](int i, double u, double v) { pts[i] = {u, v, 0.0}; };
    put(0, 0.0, 0.0);
    put(1, -0.03, -0.02);
    put(2, -0.055, -0.04);
    put(3, -0.075, -0.06);
    put(4, -0.09, -0.075);
    for (int f = 0; f < 4; ++f) {
      const int base = 5 + 4 * f;
      const double ku = mcp[f][0], kv = mcp[f][1];
      double tu, tv;
      if (ext_[f]) {
        tu = splayed_ ? tip_spread[f][0] : tip_together[f][0];
        tv = splayed_ ? tip_spread[f][1] : tip_together[f][1];
      } else {
        tu = ku;  // curled: the tip folds down below its knuckle
        tv = kv + 0.04;
      }
      put(base, ku, kv);
      put(base + 1, ku + (tu - ku) / 3.0, kv + (tv - kv) / 3.0);
      put(base + 2, ku + 2.0 * (tu - ku) / 3.0, kv + 2.0 * (tv - kv) / 3.0);
      put(base + 3, tu, tv);
    }
    const double r = roll_deg_ * std::numbers::pi / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      double u = pts[i][0], v = pts[i][1] * fore_;
      if (left_) u = -u;
      if (i != 0) u += lean_;
      const double ru = u * c - v * s;
      const double rv = u * s + v * c;
      pts[i] = {wx_ + ru, wy_ + rv / aspect_, 0.0};
    }
    return pts;
  }

 private:
  double wx_ = 0.5, wy_ = 0.7, aspect_ = 1.0, roll_deg_ = 0.0, fore_ = 1.0, lean_ = 0.0;
  bool left_ = false, splayed_ = false;
  bool ext_[4] = {true, true, true, true};
};

}  // namespace velmora::palm::testing
