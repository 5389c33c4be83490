#pragma once
// The one place where the program converts between its coordinate spaces and turns configured
// fractions into pixels. Every function is pure: no state, no configuration reads.
//
// Spaces: raw pixels (what the camera saw, origin top-left, y down); screen space (raw mirrored
// horizontally: x -> frame width - x); camera space (metric, unmirrored, +x right, +y down,
// +z along the optical axis); the 3D output frame (left-handed: +x the body's right, +y up,
// +z the way the body faces).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace velmora {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;

// The hand model's input size: the floor of every hand crop size.
inline constexpr int MIN_HAND_CROP_PX = 224;

// Between raw and screen pixels (the same function both ways): frame_w - x.
inline double mirror_x_px(double x, int frame_w) { return static_cast<double>(frame_w) - x; }

// Distance in x and y of rows `index_mcp` and `pinky_mcp` (hand landmarks 5 and 17 by default),
// in whatever linear space the points are given. Any container of points indexable as p[i][0],
// p[i][1] (or p[i].x, p[i].y through the overload below) works.
template <class Points>
double palm_width(const Points& points_xy, int index_mcp = 5, int pinky_mcp = 17) {
  const std::size_t need = static_cast<std::size_t>(std::max(index_mcp, pinky_mcp)) + 1;
  if (index_mcp < 0 || pinky_mcp < 0 || std::size(points_xy) < need) {
    throw ValueError("palm_width needs at least " + std::to_string(need) + " hand points, got " +
                     std::to_string(std::size(points_xy)));
  }
  const auto& a = points_xy[static_cast<std::size_t>(index_mcp)];
  const auto& b = points_xy[static_cast<std::size_t>(pinky_mcp)];
  return std::hypot(static_cast<double>(b[0]) - static_cast<double>(a[0]),
                    static_cast<double>(b[1]) - static_cast<double>(a[1]));
}

// The body's own ruler: distance in x and y between two shoulder points.
template <class P>
double shoulder_width(const P& left_xy, const P& right_xy) {
  return std::hypot(static_cast<double>(right_xy[0]) - static_cast<double>(left_xy[0]),
                    static_cast<double>(right_xy[1]) - static_cast<double>(left_xy[1]));
}

// A fraction of the frame width / height in whole pixels, an exact half to the even number.
std::int64_t frac_of_width_px(double frac, int frame_w);
std::int64_t frac_of_height_px(double frac, int frame_h);
// The same fraction of the height, unrounded.
inline double frac_of_height_px_f(double frac, int frame_h) { return frac * static_cast<double>(frame_h); }

// A copy of the `roi` section with acquiring_size_frac, min_size_frac and max_size_frac
// replaced by acquiring_size_px and min_size_px (each at least floor_px) and max_size_px
// (never below min_size_px), appended in that order. A missing fraction key throws ConfigError;
// a value that is not a number throws WrongTypeError.
Json resolve_roi_px(const Json& roi_section, int frame_h, int floor_px = MIN_HAND_CROP_PX);

// A camera-space or pose-world point to the 3D output frame: all three axes negated (a
// reflection: the handedness flip). Extra components such as visibility are dropped.
template <class P>
Vec3 camera_to_unity(const P& p) {
  return {-static_cast<double>(p[0]), -static_cast<double>(p[1]), -static_cast<double>(p[2])};
}

}  // namespace velmora
