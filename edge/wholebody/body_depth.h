#pragma once
// The whole-body pose model's depths turned into a metric skeleton: each landmark's depth is
// relative to the hips and jagged from frame to frame, so it is corrected to metres, steadied
// over time, replaced on the head by depths read from the head's turn in the picture, pinned to
// an absolute distance from a few body spans of known length, limited on the arms to what a
// rigid bone can do, and back-projected into world landmarks. Per-frame engines: no threads,
// no clocks of their own; the whole-body detector calls them on the body thread.
//
// Arrays are the chosen person's 33 landmarks in published slot order: u, v in unmirrored frame
// pixels, z_rel in metres from the hip centre (positive away from the camera), score as the
// model gives it.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/one_euro_filter.h"

namespace velmora::wholebody {

using Landmarks33 = std::array<double, 33>;

// The depth range (m) of the pose model's depth axis. The model answers the true relative depth
// scaled by 3/4 and shifted by -Z_RANGE/4; correct_z undoes that.
inline constexpr double Z_RANGE = 2.1744869;
inline double correct_z(double z) { return z * (4.0 / 3.0) + Z_RANGE / 3.0; }

// fx, fy, cx, cy of the frame's camera matrix.
struct Intrinsics {
  double fx, fy, cx, cy;
};

// Median of a short recent window, then a first-order low-pass: a speed-adaptive filter would
// open up for exactly the jumps to be removed. Only movement toward or away from the camera lags.
class DepthSteadier {
 public:
  DepthSteadier(double median_ms, double cutoff_hz) : median_ms_(median_ms), cutoff_hz_(cutoff_hz) {}
  // timestamp_ms strictly increasing; a gap outside (0, 1000] ms starts afresh (and answers the
  // input). Answers a copy: the caller may change it.
  Landmarks33 steady(const Landmarks33& z_rel, std::int64_t timestamp_ms);

 private:
  double median_ms_;
  double cutoff_hz_;
  std::deque<std::pair<std::int64_t, Landmarks33>> recent_;
  std::optional<Landmarks33> steady_;
  std::optional<std::int64_t> last_ts_;
};

// Head depths from the nose's offset against the ear line, measured in the picture and divided
// by the ear spacing (distance and zoom cancel), against a rigid head model.
struct HeadGeometry {
  double ear_half_span_m = 0.096;
  double nose_lever_m = 0.11;
};
struct HeadSmoothing {
  bool enabled = true;
  double min_cutoff = 1.5, beta = 0.3, d_cutoff = 1.0;
};
// The rigid head model (m, relative to the nose tip; X toward the person's left, Y down, Z away
// from the camera) in the order nose, left eye, right eye, left ear, right ear.
inline constexpr std::array<std::array<double, 3>, 5> HEAD_MODEL = {{{0.0, 0.0, 0.0},
                                                                     {0.032, -0.035, 0.065},
                                                                     {-0.032, -0.035, 0.065},
                                                                     {0.077, -0.02, 0.11},
                                                                     {-0.077, -0.02, 0.11}}};
inline constexpr std::array<int, 5> HEAD_IDX = {0, 1, 2, 3, 4};

class HeadDepths {
 public:
  HeadDepths(HeadGeometry geometry, HeadSmoothing smoothing) : geo_(geometry), smooth_(smoothing) {}
  // Five depths relative to the nose in HEAD_IDX order, or none when the head cannot be
  // measured (a head score below 0.2, ears under 8 px apart, no solution, or a turn past 70°).
  std::optional<std::array<double, 5>> depths(const Landmarks33& u, const Landmarks33& v, const Landmarks33& score,
                                              std::int64_t timestamp_ms);

 private:
  HeadGeometry geo_;
  HeadSmoothing smooth_;
  std::vector<OneEuroFilter> filters_;  // pitch, yaw once created
};

// An arm bone: parent slot, child slot, length (m).
struct Limb {
  int parent;
  int child;
  double length_m;
};
// The four arm bones in the order they are limited (upper arms before forearms).
std::array<Limb, 4> arm_limbs(double upper_arm_m, double forearm_m);

// Each bone's depth difference kept within what a rigid bone of its length can have given its
// length in the picture (the model's sign and size kept, only the impossible part refused);
// hand points ride their wrist. z: 33 absolute depths; answers a new array.
Landmarks33 limit_limb_depth(const Landmarks33& u, const Landmarks33& v, const Landmarks33& z,
                             const Intrinsics& cam, const std::array<Limb, 4>& limbs);

// One world landmark: metres from the hip midpoint (camera axes of the unmirrored frame) and
// the model's score.
using WorldPoint = std::array<double, 4>;
std::array<WorldPoint, 33> reconstruct_world(const Landmarks33& u, const Landmarks33& v, const Landmarks33& z_rel,
                                             const Landmarks33& score, const Intrinsics& cam, double root_m,
                                             const std::array<Limb, 4>& limbs);

// A body span of known length between two slots.
struct Span {
  int i;
  int j;
  double length_m;
};

// The hip centre's distance from the camera, in closed form per span (a quadratic in the root
// depth), reduced by the median so one bad joint spoils only its own span. Keeps its counters.
class RootSolver {
 public:
  RootSolver(std::array<Span, 4> spans, double min_score) : spans_(spans), min_score_(min_score) {}
  std::optional<double> solve(const Landmarks33& u, const Landmarks33& v, const Landmarks33& z_rel,
                              const Landmarks33& score, const Intrinsics& cam);
  // ok, fail, spans_used, rej_score, rej_degenerate, rej_no_root since the previous call, in
  // that order; the counters start again at 0.
  std::vector<std::pair<std::string, std::int64_t>> take_stats();

 private:
  std::array<Span, 4> spans_;
  double min_score_;
  std::int64_t ok_ = 0, fail_ = 0, used_ = 0, rej_score_ = 0, rej_degenerate_ = 0, rej_no_root_ = 0;
};

}  // namespace velmora::wholebody
