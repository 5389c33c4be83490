#pragma once
// The leg refit of the metric pose: each leg whose hip and knee the camera sees is replaced by a
// rigid two-bone leg of this person's learned thigh and shin lengths, posed by four joint angles
// inside human limits so that its knee and ankle land on their 2D landmarks and, where the body
// model's own bone kept its length, near the model's 3D joints. Before that the whole skeleton is
// scaled about the camera by a root scale read off the torso bones, which corrects a wrongly
// solved distance while keeping every joint on its pixel ray.
//
// The body model's per-joint depth goes wrong exactly when a limb points at the camera (a thigh
// coming toward the camera comes out shortened instead of tilted) while its 2D landmarks stay
// right; the refit trusts the picture and the learned lengths instead.
//
// Bone lengths are measured, never configured: each leg bone is the running median of its
// length in the model's metric joints over frames in which it lies nearly in the picture plane
// and the pose solve is healthy; the four torso bones the same at any tilt. A bone stops
// learning after max_samples samples; a gap of more than reset_after_ms between refits starts
// every length again for the next person.
//
// Camera space as Pose3DResult: unmirrored, +x right, +y down, +z along the optical axis, metres;
// pixels are raw full-frame pixels; angles radians (the settings give degrees). Built once by the
// frame pipeline from the `skeleton_fit` tuning section, called only on its body thread right
// after PnPSolver::solve_body. Writes no log.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "body/body_result.h"
#include "body3d/pose3d_result.h"
#include "core/json.h"

namespace velmora::body3d {

// Landmarks of the 33-landmark body set the refit reads.
inline constexpr int L_SHOULDER = 5;
inline constexpr int R_SHOULDER = 6;
inline constexpr int L_HIP = 11;
inline constexpr int R_HIP = 12;
inline constexpr int L_KNEE = 13;
inline constexpr int R_KNEE = 14;
inline constexpr int L_ANKLE = 15;
inline constexpr int R_ANKLE = 16;
inline constexpr int L_HEEL = 29;  // "left_heel"
inline constexpr int R_HEEL = 30;
inline constexpr int L_TOE = 31;   // "left_foot_index"
inline constexpr int R_TOE = 32;

// One leg: landmarks and the leg sign (+1 left, -1 right) that mirrors abduction.
struct LegLandmarks {
  const char* side;
  int hip;
  int knee;
  int ankle;
  std::array<int, 2> foot;  // heel, toe: carried with the ankle
  double sgn;
};
inline constexpr std::array<LegLandmarks, 2> LEGS = {{
    {"Left", L_HIP, L_KNEE, L_ANKLE, {L_HEEL, L_TOE}, 1.0},
    {"Right", R_HIP, R_KNEE, R_ANKLE, {R_HEEL, R_TOE}, -1.0},
}};

struct TorsoBone {
  const char* key;
  int a;
  int b;
};
inline constexpr std::array<TorsoBone, 4> TORSO = {{
    {"shoulders", L_SHOULDER, R_SHOULDER},
    {"hips", L_HIP, R_HIP},
    {"left_side", L_HIP, L_SHOULDER},
    {"right_side", R_HIP, R_SHOULDER},
}};

// Visibility at or above which a landmark inside the frame counts as seen.
inline constexpr double VIS_MIN = 0.5;
// Forward-difference step of the Jacobian (radians) and most solver iterations.
inline constexpr double STEP = 0.0001;
inline constexpr int ITERS = 8;

// One bone's learned length: the median of its accepted samples once there are min_samples of
// them; samples at least every_ms apart; frozen (takes nothing more) at max_samples.
class BoneLength {
 public:
  BoneLength(std::int64_t min_samples, std::int64_t max_samples, double every_ms)
      : min_(min_samples), max_(max_samples), every_(every_ms) {}

  // Offers one sample (metres, milliseconds). The time gate counts from the last accepted
  // sample, so a bone that was out of the picture plane takes its next sample at once.
  void add(double length, double ts_ms);
  void reset();
  bool frozen() const { return static_cast<std::int64_t>(samples_.size()) >= max_; }
  // Metres, or none while fewer than min_samples are in.
  const std::optional<double>& value() const { return value_; }
  std::size_t sample_count() const { return samples_.size(); }

 private:
  std::int64_t min_;
  std::int64_t max_;
  double every_;
  std::vector<double> samples_;
  std::optional<double> last_ms_;
  std::optional<double> value_;
};

// The four angles of one leg, radians: hip flexion (forward positive), hip abduction (outward
// positive for either leg), hip twist, knee bend (0 straight, positive bends the shin back).
using JointAngles = Eigen::Vector4d;

// Pelvis basis in camera space: right (left hip toward right hip), up (hips toward shoulders,
// perpendicular to right), forward = up x right (toward the camera for a person facing it).
struct PelvisBasis {
  Eigen::Vector3d right;
  Eigen::Vector3d up;
  Eigen::Vector3d forward;
};

// Everything the residual of one candidate leg pose needs (one row of a batch).
struct LegRow {
  double sgn = 1.0;                                // +1 left leg, -1 right leg
  Eigen::Vector3d hip = Eigen::Vector3d::Zero();   // the hip the leg hangs from, m
  double L1 = 0.0;                                 // thigh length, m
  double L2 = 0.0;                                 // shin length, m
  Eigen::Vector2d k2 = Eigen::Vector2d::Zero();    // knee landmark, px
  Eigen::Vector2d a2 = Eigen::Vector2d::Zero();    // ankle landmark, px
  Eigen::Vector3d k3 = Eigen::Vector3d::Zero();    // model's knee, m (only z is used)
  Eigen::Vector3d a3 = Eigen::Vector3d::Zero();    // model's ankle, m (only z is used)
  double w_a2 = 0.0;                               // weight of the ankle's 2D term
  double w_k3 = 0.0;                               // weight of the knee's depth term
  double w_a3 = 0.0;                               // weight of the ankle's depth term
  JointAngles prev = JointAngles::Zero();          // this leg's last answer
  double w_prev = 0.0;                             // weight of the continuity term
};

// Focal lengths and principal point, pixels.
struct Intrinsics {
  double fx;
  double fy;
  double cx;
  double cy;
};

struct LegPoints {
  Eigen::Vector3d knee;
  Eigen::Vector3d ankle;
  Eigen::Vector3d thigh_dir;  // unit
  Eigen::Vector3d shin_dir;   // unit
};

using LegResiduals = Eigen::Matrix<double, 13, 1>;

// The right-handed rotation by `angle` about the unit `axis` (Rodrigues' formula).
Eigen::Matrix3d rodrigues(const Eigen::Vector3d& axis, double angle);

// Outcome of the latest refit of a valid pose.
struct FitReport {
  double scale = 1.0;                     // root scale applied
  std::vector<std::string> fitted;        // sides refitted, "Left" before "Right"
  std::map<std::string, double> knee_px;  // side: fitted knee's projection to its landmark, px
  std::vector<std::string> restarted;     // sides whose warm start lost to a cold start
};

class SkeletonFit {
 public:
  // cfg: the `skeleton_fit` section: enabled, sigma_px, sigma_m, back_sigma_deg,
  // prior_sigma_deg, ranges_deg{hip_back, hip_forward, hip_in_out, hip_twist, knee_bend},
  // lengths{plane_deg, min_solve_points, max_reproj_px, reset_after_ms, min_samples,
  // max_samples, sample_every_ms, shin_over_thigh_until_measured}, root{scale_min, scale_max,
  // ratio_dead_band}, continuity_sigma_deg. Strict: the first missing key throws ConfigError
  // naming it; a value that is not a number throws ValueError. Other keys are ignored.
  explicit SkeletonFit(const Json& cfg);

  // Refits a valid pose in place (keypoints_cam_m, translation_m, distance_m; nothing else) and
  // returns the root scale applied (1.0 when none was). A pose that is not valid, or has no
  // joints, is left alone and 1.0 returned. cam_matrix: PnPSolver::camera_matrix of the frame.
  double apply_to(const body::BodyResult& body, Pose3DResult& pose3d, const cv::Matx33d& cam_matrix,
                  std::int64_t ts_ms);

  // The fit on plain data: cam_m (33 joints, metres) is rewritten in place once the lengths are
  // ready; returns the root scale and the translation scaled by it.
  std::pair<double, Vec3> apply(const std::vector<body::PixelKeypoint>& raw_px, std::vector<Vec3>& cam_m,
                                const Vec3& translation_m, const cv::Matx33d& cam_matrix, double ts_ms,
                                int num_points, double reproj_px);

  // Both thighs and all four torso bones measured (the shins are not needed).
  bool ready() const;
  // Every leg and torso bone frozen.
  bool frozen() const;
  // The learned lengths, metres or none: Left_thigh, Left_shin, Right_thigh, Right_shin,
  // shoulders, hips, left_side, right_side.
  std::vector<std::pair<std::string, std::optional<double>>> lengths() const;

  bool enabled() const { return enabled_; }
  const FitReport& last() const { return last_; }
  int resets() const { return resets_; }

  // ---- steps of the refit; public so that they can be tested one by one -------------------

  // The shin length of "Left" or "Right": the measured shin, else shin_over_thigh_until_measured
  // times the thigh (asked only while ready). Throws ValueError when neither is known.
  double shin(const std::string& side) const;
  // Offers this frame's bone lengths (cam: the solve's joints before any scaling).
  void learn(const std::vector<Eigen::Vector3d>& cam, const std::vector<bool>& seen, double ts_ms);
  // Root scale from the torso bones that are seen: the median model-to-learned length ratio
  // brought back to the nearer edge of the dead band, clamped to [scale_min, scale_max].
  double scale(const std::vector<Eigen::Vector3d>& cam, const std::vector<bool>& seen) const;
  // The pelvis basis, or none when the hips coincide or the shoulders lie on the hip line.
  static std::optional<PelvisBasis> pelvis(const std::vector<Eigen::Vector3d>& cam);
  // Knee, ankle and the two bone directions of one leg pose.
  static LegPoints leg_points(const JointAngles& p, double sgn, const PelvisBasis& basis,
                              const Eigen::Vector3d& hip, double L1, double L2);
  // The 13 weighted residuals of one leg pose against its row.
  LegResiduals residuals(const JointAngles& p, const LegRow& row, const PelvisBasis& basis,
                         const Intrinsics& cam) const;
  // Damped least squares (Levenberg-Marquardt, forward-difference Jacobian, joint limits by
  // clamping) of every row at once; returns each row's solved angles and their cost. Rows are
  // independent of each other.
  std::pair<std::vector<JointAngles>, std::vector<double>> solve(const std::vector<JointAngles>& p0,
                                                                 const std::vector<LegRow>& rows,
                                                                 const PelvisBasis& basis,
                                                                 const Intrinsics& cam) const;

  // Joint limits, radians: row i = (low, high) of angle i.
  const Eigen::Matrix<double, 4, 2>& range() const { return range_; }
  const BoneLength& leg_bone(const std::string& key) const;
  const BoneLength& torso_bone(const std::string& key) const;

 private:
  double cost(const JointAngles& p, const LegRow& row, const PelvisBasis& basis, const Intrinsics& cam) const;

  bool enabled_;
  double sig_px_;
  double sig_m_;
  double back_sig_;
  double prior_sig_;
  Eigen::Matrix<double, 4, 2> range_;
  double plane_rad_;
  std::int64_t min_points_;
  double max_reproj_;
  double reset_after_ms_;
  // Left_thigh, Left_shin, Right_thigh, Right_shin.
  std::vector<std::pair<std::string, BoneLength>> len_;
  // shoulders, hips, left_side, right_side (the order of TORSO).
  std::vector<std::pair<std::string, BoneLength>> torso_;
  double shin_share_;
  double root_scale_min_;
  double root_scale_max_;
  double root_band_;
  int resets_ = 0;
  std::optional<double> last_ts_;
  std::array<std::optional<JointAngles>, 2> warm_;  // per leg of LEGS
  double cont_sig_;
  FitReport last_;
};

}  // namespace velmora::body3d
