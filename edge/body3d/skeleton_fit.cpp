#include "body3d/skeleton_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/LU>

#include "body3d/settings_read.h"
#include "core/errors.h"

namespace velmora::body3d {
namespace {

constexpr double RAD_PER_DEG = std::numbers::pi / 180.0;

// Median; the mean of the two middle values for an even count. values must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The three fixed starts of every leg: hanging straight, thigh forward with the knee bent, thigh
// back with the knee slightly bent.
const std::array<JointAngles, 3>& cold_starts() {
  static const std::array<JointAngles, 3> starts = {
      JointAngles(0.0, 0.0, 0.0, 0.0), JointAngles(1.0, 0.0, 0.0, 1.0), JointAngles(-0.5, 0.0, 0.0, 0.2)};
  return starts;
}

// Projection with the depth floored at 1 mm, so a point at or behind the camera stays finite.
Eigen::Vector2d project(const Eigen::Vector3d& x, const Intrinsics& cam) {
  const double z = std::max(x.z(), 0.001);
  return {cam.fx * x.x() / z + cam.cx, cam.fy * x.y() / z + cam.cy};
}

JointAngles clamp(const JointAngles& p, const Eigen::Matrix<double, 4, 2>& range) {
  JointAngles out;
  for (int i = 0; i < 4; ++i) out[i] = std::min(std::max(p[i], range(i, 0)), range(i, 1));
  return out;
}

}  // namespace

// ---- BoneLength ----------------------------------------------------------------------------

void BoneLength::add(double length, double ts_ms) {
  if (static_cast<std::int64_t>(samples_.size()) >= max_) return;
  if (last_ms_ && ts_ms - *last_ms_ < every_) return;
  last_ms_ = ts_ms;
  samples_.push_back(length);
  if (static_cast<std::int64_t>(samples_.size()) >= min_) value_ = median(samples_);
}

void BoneLength::reset() {
  samples_.clear();
  last_ms_.reset();
  value_.reset();
}

// ---- leg model -----------------------------------------------------------------------------

Eigen::Matrix3d rodrigues(const Eigen::Vector3d& axis, double angle) {
  Eigen::Matrix3d k;
  k << 0.0, -axis.z(), axis.y(), axis.z(), 0.0, -axis.x(), -axis.y(), axis.x(), 0.0;
  return Eigen::Matrix3d::Identity() + std::sin(angle) * k + (1.0 - std::cos(angle)) * (k * k);
}

// ---- SkeletonFit ---------------------------------------------------------------------------

SkeletonFit::SkeletonFit(const Json& cfg) {
  using namespace settings;
  const std::string w = "skeleton_fit";
  enabled_ = require_truth(cfg, "enabled", w);
  sig_px_ = require_float(cfg, "sigma_px", w);
  sig_m_ = require_float(cfg, "sigma_m", w);
  back_sig_ = require_float(cfg, "back_sigma_deg", w) * RAD_PER_DEG;
  prior_sig_ = require_float(cfg, "prior_sigma_deg", w) * RAD_PER_DEG;

  const Json& ranges = require(cfg, "ranges_deg", w);
  const std::string wr = w + ".ranges_deg";
  const double hip_back = require_float(ranges, "hip_back", wr) * RAD_PER_DEG;
  const double hip_forward = require_float(ranges, "hip_forward", wr) * RAD_PER_DEG;
  const double hip_in_out = require_float(ranges, "hip_in_out", wr) * RAD_PER_DEG;
  const double hip_twist = require_float(ranges, "hip_twist", wr) * RAD_PER_DEG;
  const double knee_bend = require_float(ranges, "knee_bend", wr) * RAD_PER_DEG;
  range_ << -hip_back, hip_forward, -hip_in_out, hip_in_out, -hip_twist, hip_twist, 0.0, knee_bend;

  const Json& lengths = require(cfg, "lengths", w);
  const std::string wl = w + ".lengths";
  plane_rad_ = require_float(lengths, "plane_deg", wl) * RAD_PER_DEG;
  min_points_ = require_int(lengths, "min_solve_points", wl);
  max_reproj_ = require_float(lengths, "max_reproj_px", wl);
  reset_after_ms_ = require_float(lengths, "reset_after_ms", wl);
  const std::int64_t min_samples = require_int(lengths, "min_samples", wl);
  const std::int64_t max_samples = require_int(lengths, "max_samples", wl);
  const double every_ms = require_float(lengths, "sample_every_ms", wl);
  shin_share_ = require_float(lengths, "shin_over_thigh_until_measured", wl);

  const Json& root = require(cfg, "root", w);
  const std::string wro = w + ".root";
  root_scale_min_ = require_float(root, "scale_min", wro);
  root_scale_max_ = require_float(root, "scale_max", wro);
  root_band_ = require_float(root, "ratio_dead_band", wro);

  cont_sig_ = require_float(cfg, "continuity_sigma_deg", w) * RAD_PER_DEG;

  // The residual scales divide their terms: zero or less would turn every cost into inf or NaN
  // and leave each leg at its start without a word.
  for (const auto& [key, v] : {std::pair{"sigma_px", sig_px_}, std::pair{"sigma_m", sig_m_},
                               std::pair{"back_sigma_deg", back_sig_}, std::pair{"prior_sigma_deg", prior_sig_},
                               std::pair{"continuity_sigma_deg", cont_sig_}}) {
    if (!(v > 0.0)) {
      throw ValueError(std::string("Tuning key 'skeleton_fit.") + key + "' must be greater than 0, found " +
                       std::to_string(v) + ": fix the value in tuning.json");
    }
  }

  auto mk = [&] { return BoneLength(min_samples, max_samples, every_ms); };
  for (const char* key : {"Left_thigh", "Left_shin", "Right_thigh", "Right_shin"}) len_.emplace_back(key, mk());
  for (const TorsoBone& bone : TORSO) torso_.emplace_back(bone.key, mk());
}

const BoneLength& SkeletonFit::leg_bone(const std::string& key) const {
  for (const auto& [k, b] : len_)
    if (k == key) return b;
  throw KeyError("No leg bone '" + key + "' (Left_thigh, Left_shin, Right_thigh or Right_shin)");
}

const BoneLength& SkeletonFit::torso_bone(const std::string& key) const {
  for (const auto& [k, b] : torso_)
    if (k == key) return b;
  throw KeyError("No torso bone '" + key + "' (shoulders, hips, left_side or right_side)");
}

bool SkeletonFit::ready() const {
  if (!leg_bone("Left_thigh").value() || !leg_bone("Right_thigh").value()) return false;
  return std::all_of(torso_.begin(), torso_.end(), [](const auto& e) { return e.second.value().has_value(); });
}

bool SkeletonFit::frozen() const {
  if (!std::all_of(len_.begin(), len_.end(), [](const auto& e) { return e.second.frozen(); })) return false;
  return std::all_of(torso_.begin(), torso_.end(), [](const auto& e) { return e.second.frozen(); });
}

std::vector<std::pair<std::string, std::optional<double>>> SkeletonFit::lengths() const {
  std::vector<std::pair<std::string, std::optional<double>>> out;
  for (const auto& [k, b] : len_) out.emplace_back(k, b.value());
  for (const auto& [k, b] : torso_) out.emplace_back(k, b.value());
  return out;
}

double SkeletonFit::shin(const std::string& side) const {
  const std::optional<double>& measured = leg_bone(side + "_shin").value();
  if (measured) return *measured;
  const std::optional<double>& thigh = leg_bone(side + "_thigh").value();
  if (!thigh) throw ValueError("No shin length for side '" + side + "': its thigh has not been measured yet");
  return shin_share_ * *thigh;
}

void SkeletonFit::learn(const std::vector<Eigen::Vector3d>& cam, const std::vector<bool>& seen, double ts_ms) {
  for (std::size_t i = 0; i < TORSO.size(); ++i) {
    const TorsoBone& bone = TORSO[i];
    if (!seen[bone.a] || !seen[bone.b]) continue;
    const double n = (cam[bone.b] - cam[bone.a]).norm();
    if (n > 1e-6) torso_[i].second.add(n, ts_ms);
  }
  for (const LegLandmarks& leg : LEGS) {
    const std::array<std::pair<const char*, std::pair<int, int>>, 2> bones = {
        {{"thigh", {leg.hip, leg.knee}}, {"shin", {leg.knee, leg.ankle}}}};
    for (const auto& [name, ends] : bones) {
      const auto [a, b] = ends;
      if (!seen[a] || !seen[b]) continue;
      const Eigen::Vector3d v = cam[b] - cam[a];
      const double n = v.norm();
      if (!(n > 1e-6)) continue;
      // Out of the picture plane the model's depth error changes the length: sample in-plane only.
      const double tilt = std::fabs(std::asin(std::clamp(v.z() / n, -1.0, 1.0)));
      if (tilt <= plane_rad_) {
        const std::string key = std::string(leg.side) + "_" + name;
        for (auto& [k, bl] : len_)
          if (k == key) bl.add(n, ts_ms);
      }
    }
  }
}

double SkeletonFit::scale(const std::vector<Eigen::Vector3d>& cam, const std::vector<bool>& seen) const {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < TORSO.size(); ++i) {
    const TorsoBone& bone = TORSO[i];
    if (!seen[bone.a] || !seen[bone.b]) continue;
    const std::optional<double>& learned = torso_[i].second.value();
    if (!learned) continue;  // only asked while ready, when all four are learned
    ratios.push_back((cam[bone.b] - cam[bone.a]).norm() / *learned);
  }
  if (ratios.empty()) return 1.0;
  const double m = median(ratios);
  if (m <= 1e-6) return 1.0;
  double s;
  if (m > 1.0 + root_band_) {
    s = (1.0 + root_band_) / m;
  } else if (m < 1.0 - root_band_) {
    s = (1.0 - root_band_) / m;
  } else {
    return 1.0;
  }
  return std::min(std::max(s, root_scale_min_), root_scale_max_);
}

std::optional<PelvisBasis> SkeletonFit::pelvis(const std::vector<Eigen::Vector3d>& cam) {
  Eigen::Vector3d right = cam[R_HIP] - cam[L_HIP];
  const double n = right.norm();
  Eigen::Vector3d up = (cam[L_SHOULDER] + cam[R_SHOULDER]) / 2.0 - (cam[L_HIP] + cam[R_HIP]) / 2.0;
  if (n <= 1e-6) return std::nullopt;
  right = right / n;
  up = up - right * up.dot(right);
  const double nu = up.norm();
  if (nu <= 1e-6) return std::nullopt;
  up = up / nu;
  return PelvisBasis{right, up, up.cross(right)};
}

LegPoints SkeletonFit::leg_points(const JointAngles& p, double sgn, const PelvisBasis& basis,
                                  const Eigen::Vector3d& hip, double L1, double L2) {
  // Flexion first about the pelvis right axis (same axis for both legs), then abduction about
  // forward times the leg sign, so positive abduction moves either leg outward.
  const Eigen::Matrix3d rh = rodrigues(sgn * basis.forward, p[1]) * rodrigues(basis.right, p[0]);
  const Eigen::Vector3d d1 = rh * (-basis.up);
  // The knee's forward: pelvis forward carried by the hip, turned about the thigh by the twist.
  const Eigen::Vector3d kf = rodrigues(d1, p[2]) * (rh * basis.forward);
  const Eigen::Vector3d d2 = std::cos(p[3]) * d1 - std::sin(p[3]) * kf;
  const Eigen::Vector3d knee = hip + L1 * d1;
  const Eigen::Vector3d ankle = knee + L2 * d2;
  return {knee, ankle, d1, d2};
}

LegResiduals SkeletonFit::residuals(const JointAngles& p, const LegRow& row, const PelvisBasis& basis,
                                    const Intrinsics& cam) const {
  const LegPoints lp = leg_points(p, row.sgn, basis, row.hip, row.L1, row.L2);
  const Eigen::Vector2d pk = project(lp.knee, cam);
  const Eigen::Vector2d pa = project(lp.ankle, cam);
  LegResiduals r;
  r[0] = (pk.x() - row.k2.x()) / sig_px_;
  r[1] = (pk.y() - row.k2.y()) / sig_px_;
  r[2] = (pa.x() - row.a2.x()) / sig_px_ * row.w_a2;
  r[3] = (pa.y() - row.a2.y()) / sig_px_ * row.w_a2;
  r[4] = (lp.knee.z() - row.k3.z()) / sig_m_ * row.w_k3;
  r[5] = (lp.ankle.z() - row.a3.z()) / sig_m_ * row.w_a3;
  // One-sided: a forward lift costs nothing, a backward swing in proportion to its angle.
  r[6] = std::min(p[0], 0.0) / back_sig_;
  r[7] = p[1] / prior_sig_;
  r[8] = p[2] / prior_sig_;
  for (int i = 0; i < 4; ++i) r[9 + i] = (p[i] - row.prev[i]) / cont_sig_ * row.w_prev;
  return r;
}

double SkeletonFit::cost(const JointAngles& p, const LegRow& row, const PelvisBasis& basis,
                         const Intrinsics& cam) const {
  return residuals(p, row, basis, cam).squaredNorm();
}

std::pair<std::vector<JointAngles>, std::vector<double>> SkeletonFit::solve(const std::vector<JointAngles>& p0,
                                                                           const std::vector<LegRow>& rows,
                                                                           const PelvisBasis& basis,
                                                                           const Intrinsics& cam) const {
  if (p0.size() != rows.size()) {
    throw ValueError("SkeletonFit::solve needs one row per start: " + std::to_string(p0.size()) + " starts, " +
                     std::to_string(rows.size()) + " rows");
  }
  const std::size_t n_rows = p0.size();
  std::vector<JointAngles> p(n_rows);
  std::vector<double> c(n_rows);
  std::vector<double> lambda(n_rows, 0.01);
  std::vector<bool> settled(n_rows, false);
  for (std::size_t i = 0; i < n_rows; ++i) p[i] = clamp(p0[i], range_);

  // Rows are independent, so each is iterated on its own; a settled row never changes again, so
  // skipping its evaluations gives the same results as carrying it through the batch.
  for (std::size_t i = 0; i < n_rows; ++i) {
    const LegRow& row = rows[i];
    c[i] = cost(p[i], row, basis, cam);
    for (int iter = 0; iter < ITERS && !settled[i]; ++iter) {
      const LegResiduals r = residuals(p[i], row, basis, cam);
      const double ci = r.squaredNorm();
      Eigen::Matrix<double, 13, 4> jac;
      for (int j = 0; j < 4; ++j) {
        JointAngles pj = p[i];
        pj[j] += STEP;  // not clamped: at a limit the derivative is taken just outside the range
        jac.col(j) = (residuals(pj, row, basis, cam) - r) / STEP;
      }
      const Eigen::Matrix4d a = jac.transpose() * jac;
      const Eigen::Vector4d g = jac.transpose() * r;
      // Marquardt's scaling by the diagonal; the 1e-9 floor gives an angle that moves no term a
      // zero step instead of a singular system.
      Eigen::Matrix4d damped = a;
      for (int k = 0; k < 4; ++k) damped(k, k) += lambda[i] * (a(k, k) + 1e-9);
      const Eigen::Vector4d delta = damped.partialPivLu().solve(-g);
      const JointAngles pn = clamp(p[i] + delta, range_);
      const double cn = cost(pn, row, basis, cam);
      const bool better = cn < ci;  // a cost that is not a number is never better
      if (better) {
        const double max_change = (pn - p[i]).cwiseAbs().maxCoeff();
        if (max_change < 1e-5 || (ci - cn) < 1e-6 * std::max(ci, 1.0)) settled[i] = true;
        p[i] = pn;
        c[i] = cn;
        lambda[i] = 0.3 * lambda[i];
      } else {
        c[i] = ci;
        lambda[i] = 10.0 * lambda[i];
      }
    }
  }
  return {p, c};
}

double SkeletonFit::apply_to(const body::BodyResult& body, Pose3DResult& pose3d, const cv::Matx33d& cam_matrix,
                             std::int64_t ts_ms) {
  if (!pose3d.valid || pose3d.keypoints_cam_m.empty()) return 1.0;
  const auto [s, tr] = apply(body.keypoints_raw_px, pose3d.keypoints_cam_m, pose3d.translation_m, cam_matrix,
                             static_cast<double>(ts_ms), pose3d.num_points, pose3d.reproj_error_px);
  pose3d.translation_m = tr;
  pose3d.distance_m = std::sqrt(tr[0] * tr[0] + tr[1] * tr[1] + tr[2] * tr[2]);
  return s;
}

std::pair<double, Vec3> SkeletonFit::apply(const std::vector<body::PixelKeypoint>& raw_px, std::vector<Vec3>& cam_m,
                                           const Vec3& translation_m, const cv::Matx33d& cam_matrix, double ts_ms,
                                           int num_points, double reproj_px) {
  constexpr std::size_t N = body::NUM_LANDMARKS;
  last_ = FitReport{};
  if (!enabled_ || cam_m.size() < N || raw_px.size() < N) return {1.0, translation_m};

  if (last_ts_ && ts_ms - *last_ts_ > reset_after_ms_) {
    // Nobody was refitted for a while: the next person is measured afresh.
    for (auto& [k, b] : len_) b.reset();
    for (auto& [k, b] : torso_) b.reset();
    warm_ = {};
    ++resets_;
  }
  last_ts_ = ts_ms;

  std::vector<Eigen::Vector3d> cam(N);
  for (std::size_t i = 0; i < N; ++i) cam[i] = Eigen::Vector3d(cam_m[i][0], cam_m[i][1], cam_m[i][2]);
  const Intrinsics intr{cam_matrix(0, 0), cam_matrix(1, 1), cam_matrix(0, 2), cam_matrix(1, 2)};
  // The principal point lies at the frame centre, so it gives the frame size.
  const double fw_px = 2.0 * intr.cx;
  const double fh_px = 2.0 * intr.cy;
  std::vector<bool> seen(N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [x, y, vis] = raw_px[i];
    seen[i] = vis >= VIS_MIN && x >= 0.0 && x <= fw_px && y >= 0.0 && y <= fh_px;
  }

  const bool healthy = num_points >= min_points_ && reproj_px <= max_reproj_;
  if (healthy) learn(cam, seen, ts_ms);
  if (!ready()) return {1.0, translation_m};

  const double s = scale(cam, seen);
  // Each joint moves along its own ray from the camera: it keeps its pixel and every bone its
  // direction; only lengths and the distance change.
  for (auto& p : cam) p *= s;
  const Vec3 translation{translation_m[0] * s, translation_m[1] * s, translation_m[2] * s};
  last_.scale = s;

  if (const std::optional<PelvisBasis> basis = pelvis(cam)) {
    auto rigid = [&](int a, int b, double length) {
      const double r = (cam[a] - cam[b]).norm() / length;
      return std::min(1.0, std::max(0.0, (r - 0.5) / 0.4));
    };
    std::vector<JointAngles> starts;
    std::vector<std::size_t> owners;
    std::vector<LegRow> rows;
    for (std::size_t li = 0; li < LEGS.size(); ++li) {
      const LegLandmarks& leg = LEGS[li];
      if (!seen[leg.hip] || !seen[leg.knee]) {
        warm_[li].reset();
        continue;
      }
      const std::string side = leg.side;
      LegRow row;
      row.sgn = leg.sgn;
      row.hip = cam[leg.hip];
      row.L1 = *leg_bone(side + "_thigh").value();
      row.L2 = shin(side);
      row.k2 = {raw_px[leg.knee][0], raw_px[leg.knee][1]};
      row.a2 = {raw_px[leg.ankle][0], raw_px[leg.ankle][1]};
      row.k3 = cam[leg.knee];
      row.a3 = cam[leg.ankle];
      const bool ankle_seen = seen[leg.ankle];
      row.w_a2 = ankle_seen ? 1.0 : 0.0;
      row.w_k3 = rigid(leg.hip, leg.knee, row.L1);
      row.w_a3 = ankle_seen ? rigid(leg.knee, leg.ankle, row.L2) * row.w_k3 : 0.0;
      row.prev = warm_[li] ? *warm_[li] : JointAngles::Zero();
      row.w_prev = warm_[li] ? 1.0 : 0.0;
      if (warm_[li]) {
        starts.push_back(*warm_[li]);
        owners.push_back(li);
        rows.push_back(row);
      }
      for (const JointAngles& start : cold_starts()) {
        starts.push_back(start);
        owners.push_back(li);
        rows.push_back(row);
      }
    }

    if (!rows.empty()) {
      const auto [solved, costs] = solve(starts, rows, *basis, intr);
      for (std::size_t li = 0; li < LEGS.size(); ++li) {
        const LegLandmarks& leg = LEGS[li];
        std::vector<std::size_t> idx;
        for (std::size_t r = 0; r < owners.size(); ++r)
          if (owners[r] == li) idx.push_back(r);
        if (idx.empty()) continue;
        std::size_t best = idx[0];
        for (std::size_t r : idx)
          if (costs[r] < costs[best]) best = r;  // on equal costs the earliest row wins
        const bool had_warm = warm_[li].has_value();
        warm_[li] = solved[best];
        const LegRow& row = rows[best];
        const LegPoints lp = leg_points(solved[best], row.sgn, *basis, row.hip, row.L1, row.L2);
        const Eigen::Vector3d ankle_shift = lp.ankle - cam[leg.ankle];
        cam[leg.knee] = lp.knee;
        cam[leg.ankle] = lp.ankle;
        for (int f : leg.foot) cam[f] = cam[f] + ankle_shift;  // heel and toe keep their offsets
        last_.fitted.emplace_back(leg.side);
        if (had_warm && best != idx[0]) last_.restarted.emplace_back(leg.side);
        const double kz = std::max(lp.knee.z(), 0.001);
        last_.knee_px[leg.side] = std::hypot(intr.fx * lp.knee.x() / kz + intr.cx - raw_px[leg.knee][0],
                                             intr.fy * lp.knee.y() / kz + intr.cy - raw_px[leg.knee][1]);
      }
    }
  }

  for (std::size_t i = 0; i < N; ++i) cam_m[i] = {cam[i].x(), cam[i].y(), cam[i].z()};
  return {s, translation};
}

}  // namespace velmora::body3d
