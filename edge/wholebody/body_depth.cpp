/*
 * Turns image landmarks with relative depths into a metric pose. DepthSteadier smooths depths over
 * time, HeadDepths derives the head points' depths from ears and nose, and RootSolver finds the
 * distance at which known body lengths fit the image. reconstruct_world then back-projects
 * everything at that distance, after limit_limb_depth has shortened overlong limbs. The steadier,
 * the head filters and the solver's counters keep state between calls.
 */
#include "wholebody/body_depth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "body/landmarks.h"

namespace velmora::wholebody {

namespace {
// Takes a copy so that sorting leaves the caller's order alone. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}
}  // namespace

// Two stages for each landmark: a median over a short time window removes spikes, then a
// first-order low-pass smooths what remains.
Landmarks33 DepthSteadier::steady(const Landmarks33& z, std::int64_t ts) {
  if (last_ts_) {
    const std::int64_t gap = ts - *last_ts_;
    // A repeated or backward timestamp, or a gap over one second, starts afresh. This also keeps
    // dt positive in the low-pass below.
    if (gap <= 0 || gap > 1000) {
      recent_.clear();
      steady_.reset();
    }
  }
  recent_.emplace_back(ts, z);
  // A sample exactly median_ms_ old stays, and the newest is never dropped.
  while (recent_.size() > 1 && static_cast<double>(recent_.front().first) < static_cast<double>(ts) - median_ms_) {
    recent_.pop_front();
  }
  Landmarks33 mid{};
  std::vector<double> column;
  column.reserve(recent_.size());
  for (std::size_t k = 0; k < mid.size(); ++k) {
    column.clear();
    for (const auto& [t, d] : recent_) column.push_back(d[k]);
    mid[k] = median(column);
  }
  if (!steady_) {
    steady_ = mid;
  } else {
    const double dt = static_cast<double>(ts - *last_ts_) / 1000.0;
    // The weight follows the real frame interval. At a 1 Hz cutoff and 0.1 s, alpha is 1 / (1 + 1
    // / 0.628), about 0.39; longer gaps trust the new value more.
    const double alpha = 1.0 / (1.0 + 1.0 / (2.0 * std::numbers::pi * cutoff_hz_ * dt));
    for (std::size_t k = 0; k < mid.size(); ++k) (*steady_)[k] += alpha * (mid[k] - (*steady_)[k]);
  }
  last_ts_ = ts;
  return *steady_;
}

// Solves the head's pitch and yaw from where the nose lies relative to the ears, then turns a
// fixed head model by them and returns its depths relative to the nose.
std::optional<std::array<double, 5>> HeadDepths::depths(const Landmarks33& u, const Landmarks33& v,
                                                        const Landmarks33& score, std::int64_t timestamp_ms) {
  double lowest = score[static_cast<std::size_t>(HEAD_IDX[0])];
  // The weakest head point decides for all of them.
  for (int k : HEAD_IDX) lowest = std::min(lowest, score[static_cast<std::size_t>(k)]);
  if (!(lowest >= 0.2)) return std::nullopt;

  const double ul = u[body::LEFT_EAR], vl = v[body::LEFT_EAR];
  const double ur = u[body::RIGHT_EAR], vr = v[body::RIGHT_EAR];
  const double mx = (ul + ur) * 0.5, my = (vl + vr) * 0.5;
  const double ex = ul - ur, ey = vl - vr;
  const double half = std::hypot(ex, ey) * 0.5;
  // Ears less than 8 pixels apart are refused, because the offsets below are divided by this half
  // spacing.
  if (half < 4.0) return std::nullopt;

  // Undo the roll: the nose's offset along the ear line (toward the left ear) and across it
  // (down for an upright head), in half ear spacings.
  const double cr = ex / (half * 2.0), sr = ey / (half * 2.0);
  const double dx = u[body::NOSE] - mx, dy = v[body::NOSE] - my;
  const double rx = (dx * cr + dy * sr) / half;
  const double ry = (-dx * sr + dy * cr) / half;

  const double H = geo_.ear_half_span_m;
  const double FY = 0.02;  // the nose sits this far below the ear midpoint in the head's frame
  const double FZ = -geo_.nose_lever_m;
  // The nose in polar form about the ear midpoint. Pitch then simply adds to PSI: its height is RM
  // * cos(pitch + PSI) and its depth RM * sin(pitch + PSI).
  const double RM = std::hypot(FY, FZ);
  const double PSI = std::atan2(FZ, FY);
  double yaw = 0.0, pitch = 0.0;
  // Pitch needs the yaw, which foreshortens the ear line, and yaw needs the pitch, so both are
  // refined in three rounds starting from yaw 0.
  for (int pass = 0; pass < 3; ++pass) {
    const double a = ry * H * std::cos(yaw) / RM;
    // No pitch can produce such an offset, and acos would return NaN.
    if (std::abs(a) > 1.0) return std::nullopt;
    // The negative branch of acos puts the nose on the camera's side of the ears, at negative
    // depth.
    pitch = -std::acos(a) - PSI;
    const double den = RM * std::sin(pitch + PSI);
    if (std::abs(den) < 0.0001) return std::nullopt;
    yaw = std::atan(rx * H / den);
  }
  const double deg = 180.0 / std::numbers::pi;
  // Tested before the filters, so a rejected frame leaves their state untouched.
  if (std::abs(yaw) * deg > 70.0 || std::abs(pitch) * deg > 70.0) return std::nullopt;

  if (smooth_.enabled) {
    const double t = static_cast<double>(timestamp_ms) / 1000.0;
    // Made on the first accepted frame: index 0 is for pitch and 1 for yaw.
    if (filters_.empty()) {
      filters_.emplace_back(smooth_.min_cutoff, smooth_.beta, smooth_.d_cutoff);
      filters_.emplace_back(smooth_.min_cutoff, smooth_.beta, smooth_.d_cutoff);
    }
    pitch = filters_[0].filter(pitch, t);
    yaw = filters_[1].filter(yaw, t);
  }

  std::array<double, 5> out{};
  for (std::size_t k = 0; k < HEAD_MODEL.size(); ++k) {
    const auto& [X, Y, Z] = HEAD_MODEL[k];
    // Pitch is applied first, then yaw, and only the depth is kept. With both at zero it is just
    // Z.
    out[k] = -X * std::sin(yaw) + (Y * std::sin(pitch) + Z * std::cos(pitch)) * std::cos(yaw);
  }
  const double nose = out[0];
  for (double& d : out) d -= nose;
  return out;
}

// Upper arms come before forearms because limit_limb_depth reads the elbow's corrected depth when
// it handles the wrist.
std::array<Limb, 4> arm_limbs(double upper_arm_m, double forearm_m) {
  return {{{body::LEFT_SHOULDER, body::LEFT_ELBOW, upper_arm_m},
           {body::RIGHT_SHOULDER, body::RIGHT_ELBOW, upper_arm_m},
           {body::LEFT_ELBOW, body::LEFT_WRIST, forearm_m},
           {body::RIGHT_ELBOW, body::RIGHT_WRIST, forearm_m}}};
}

// Expects absolute depths. Each child stays on its own pixel ray and only its depth offset from
// the parent is reduced.
Landmarks33 limit_limb_depth(const Landmarks33& u, const Landmarks33& v, const Landmarks33& z, const Intrinsics& cam,
                             const std::array<Limb, 4>& limbs) {
  Landmarks33 out = z;
  for (const Limb& limb : limbs) {
    const auto p = static_cast<std::size_t>(limb.parent);
    const auto c = static_cast<std::size_t>(limb.child);
    const double zp = out[p];
    const double xp = (u[p] - cam.cx) * zp / cam.fx;
    const double yp = (v[p] - cam.cy) * zp / cam.fy;
    const double uc = (u[c] - cam.cx) / cam.fx;
    const double vc = (v[c] - cam.cy) / cam.fy;
    // Limb length if the child lies d behind its parent.
    auto bone = [&](double d) {
      const double bx = uc * (zp + d) - xp;
      const double by = vc * (zp + d) - yp;
      return std::sqrt(bx * bx + by * by + d * d);
    };
    // Taken from the uncorrected depths, so a shift of the parent carries over to its child.
    double dz = z[c] - z[p];
    if (bone(dz) > limb.length_m) {
      // Bisects the fraction of the offset to keep, to 1/4096. If no tried fraction fits, lo stays
      // 0 and the child takes its parent's depth, even if the limb is still too long.
      double lo = 0.0, hi = 1.0;
      for (int i = 0; i < 12; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (bone(dz * mid) > limb.length_m) {
          hi = mid;
        } else {
          lo = mid;
        }
      }
      dz *= lo;
    }
    out[c] = zp + dz;
  }
  // The hand points keep the model's offsets from their wrist.
  constexpr std::array<std::pair<int, std::array<int, 3>>, 2> riders = {
      {{body::LEFT_WRIST, {23, 25, 27}}, {body::RIGHT_WRIST, {24, 26, 28}}}};
  for (const auto& [wrist, points] : riders) {
    const auto w = static_cast<std::size_t>(wrist);
    for (int k : points) {
      const auto kk = static_cast<std::size_t>(k);
      // If the wrist moved from 2.10 to 2.02, a point at 2.13 goes to 2.05.
      out[kk] = out[w] + (z[kk] - z[w]);
    }
  }
  return out;
}

// Pinhole back-projection, then a shift that puts the hip midpoint at the origin. root_m therefore
// cancels out of the depths but still scales x and y.
std::array<WorldPoint, 33> reconstruct_world(const Landmarks33& u, const Landmarks33& v, const Landmarks33& z_rel,
                                             const Landmarks33& score, const Intrinsics& cam, double root_m,
                                             const std::array<Limb, 4>& limbs) {
  Landmarks33 absolute{};
  for (std::size_t k = 0; k < absolute.size(); ++k) absolute[k] = root_m + z_rel[k];
  const Landmarks33 z = limit_limb_depth(u, v, absolute, cam, limbs);
  Landmarks33 x{}, y{};
  for (std::size_t k = 0; k < z.size(); ++k) {
    x[k] = (u[k] - cam.cx) * z[k] / cam.fx;
    y[k] = (v[k] - cam.cy) * z[k] / cam.fy;
  }
  const auto lh = static_cast<std::size_t>(body::LEFT_HIP);
  const auto rh = static_cast<std::size_t>(body::RIGHT_HIP);
  const double hx = (x[lh] + x[rh]) / 2.0, hy = (y[lh] + y[rh]) / 2.0, hz = (z[lh] + z[rh]) / 2.0;
  std::array<WorldPoint, 33> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = {x[k] - hx, y[k] - hy, z[k] - hz, score[k]};
  return out;
}

// Each span with two confident ends votes for a root depth, and the median keeps one bad span from
// dominating.
std::optional<double> RootSolver::solve(const Landmarks33& u, const Landmarks33& v, const Landmarks33& z_rel,
                                        const Landmarks33& score, const Intrinsics& cam) {
  std::vector<double> roots;
  roots.reserve(spans_.size());
  const double fx2 = cam.fx * cam.fx, fy2 = cam.fy * cam.fy;
  for (const Span& s : spans_) {
    const auto i = static_cast<std::size_t>(s.i);
    const auto j = static_cast<std::size_t>(s.j);
    if (score[i] < min_score_ || score[j] < min_score_) {
      ++rej_score_;
      continue;
    }
    // Both ends back-projected at root depth R: their separation is affine in R, so its squared
    // length minus L² is a quadratic A·R² + B·R + C.
    const double a = u[i] - cam.cx, b = u[j] - cam.cx, c = v[i] - cam.cy, d = v[j] - cam.cy;
    const double zi = z_rel[i], zj = z_rel[j];
    const double p = a * zi - b * zj, q = c * zi - d * zj;
    const double A = (a - b) * (a - b) / fx2 + (c - d) * (c - d) / fy2;
    const double B = 2.0 * ((a - b) * p / fx2 + (c - d) * q / fy2);
    const double C = p * p / fx2 + q * q / fy2 + (zi - zj) * (zi - zj) - s.length_m * s.length_m;
    // Both ends fall on nearly the same pixel, so the division by 2A below would blow up.
    if (A <= 1e-12) {
      ++rej_degenerate_;
      continue;
    }
    const double disc = B * B - 4.0 * A * C;
    // No root depth gives this span its known length.
    if (disc < 0.0) {
      ++rej_no_root_;
      continue;
    }
    // The larger root is taken. For ends 100 pixels apart at fx 1000, equal depths and length 0.2,
    // A is 0.01, B is 0 and C is -0.04, which gives 2.0.
    const double root = (-B + std::sqrt(disc)) / (2.0 * A);
    // A root at or behind the camera is dropped without being counted as a rejection.
    if (root > 0.0) roots.push_back(root);
  }
  used_ += static_cast<std::int64_t>(roots.size());
  if (roots.empty()) {
    ++fail_;
    return std::nullopt;
  }
  ++ok_;
  return median(roots);
}

// Reading resets the counters, so each report covers the solves since the previous one.
std::vector<std::pair<std::string, std::int64_t>> RootSolver::take_stats() {
  std::vector<std::pair<std::string, std::int64_t>> out = {{"ok", ok_},
                                                           {"fail", fail_},
                                                           {"spans_used", used_},
                                                           {"rej_score", rej_score_},
                                                           {"rej_degenerate", rej_degenerate_},
                                                           {"rej_no_root", rej_no_root_}};
  ok_ = fail_ = used_ = rej_score_ = rej_degenerate_ = rej_no_root_ = 0;
  return out;
}

}  // namespace velmora::wholebody
