#pragma once
// One metric pose solve of the controlling person's body, made by PnPSolver::solve_body once
// per body cycle and, for a valid solve, refitted in place by SkeletonFit::apply_to.
//
// Camera space, unmirrored, metres: +x to the right as seen from the camera, +y down, +z away
// from the camera along the optical axis. Every consumer gates on `valid`: the numbers of a
// failed record are for diagnosis only, never a pose.
#include <string>
#include <vector>

#include "core/coords.h"

namespace velmora::body3d {

// fail_reason values. The pipeline itself makes "disabled" records while the 3D switch is off.
inline constexpr const char* FAIL_NO_LANDMARKS = "no_landmarks";
inline constexpr const char* FAIL_TOO_FEW_POINTS = "too_few_points";
inline constexpr const char* FAIL_SOLVER_FAILED = "solver_failed";
inline constexpr const char* FAIL_REPROJ_ERROR = "reproj_error";
inline constexpr const char* FAIL_DISABLED = "disabled";

// A default-made record is a valid "no pose" value (valid false, every number at zero).
//
// What a record carries by outcome (a dash is the default):
//   fail_reason      num_points  translation_m, reproj_error_px   distance_m, rotation_deg, keypoints_cam_m
//   "no_landmarks"   0           -                                -
//   "too_few_points" count       -                                -
//   "solver_failed"  count       -                                -
//   "reproj_error"   count       raw solve                        from the raw solve, unsmoothed
//   "" (valid)       count       smoothed (raw when smoothing off), raw RMS    from the smoothed pose
struct Pose3DResult {
  bool valid = false;
  std::string fail_reason;             // "" for a valid solve
  int num_points = 0;                  // correspondences that passed the visibility cut
  Vec3 translation_m{0.0, 0.0, 0.0};   // camera-space position of the hip midpoint
  Vec3 rotation_deg{0.0, 0.0, 0.0};    // RQDecomp3x3 Euler angles (about x, y, z), degrees
  double distance_m = 0.0;             // length of translation_m
  double reproj_error_px = 0.0;        // RMS reprojection error of the raw solve
  std::vector<Vec3> keypoints_cam_m;   // one per world landmark (33), R*p + t of the reported pose
};

}  // namespace velmora::body3d
