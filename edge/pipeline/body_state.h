#pragma once
// The body thread's own state: the body clock, the 3D solve, the bone chain and its per-model
// settings, the OSC/VMC sender and the silhouette's motion gauge. B uses it; X builds it and
// installs the first model's settings, M touches it once at start-up (bring_up_backend) before
// the body thread exists.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "body/body_clock.h"
#include "body3d/bone_filter.h"
#include "body3d/pnp_solver.h"
#include "body3d/pose3d_result.h"
#include "body3d/seam_handoff.h"
#include "body3d/skeleton_fit.h"
#include "core/json.h"
#include "core/logging.h"
#include "output/bone_solve.h"
#include "output/osc_output.h"
#include "pipeline/bench_recording.h"
#include "silhouette/mask_filter.h"
#include "silhouette/stage_meter.h"

namespace velmora::pipeline {

struct BodyThreadState {
  double last_attempt_mono = 0.0;      // M at start-up, then B: the last load attempt
  std::string last_attempted_backend;  // M at start-up, then B
  int failed_attempts = 0;             // M, then B: failures in a row of that name
  bool whole_body_fetch_seen = false;  // B: the last cycle found the whole-body files being fetched
  std::int64_t last_frame_ts = -1;     // the capture time of the last frame inferred
  std::unique_ptr<body::BodyClock> clock;

  std::unique_ptr<body3d::PnPSolver> pnp;
  std::unique_ptr<body3d::SkeletonFit> skeleton_fit;
  std::unique_ptr<body3d::SeamHandoff> seam_handoff;
  std::unique_ptr<body3d::BoneFilter> bone_filter;
  output::GateState bone_gate;
  Json bone_solve;  // the running model's settings
  // Per-model settings, by model name; fixed at construction.
  std::map<std::string, Json> bone_smoothing_by_backend;
  std::map<std::string, Json> bone_solve_by_backend;
  std::map<std::string, double> pnp_hold_by_backend;
  std::map<std::string, double> pnp_min_vis_by_backend;
  std::map<std::string, bool> mask_clean_by_backend;
  double pnp_hold_ms = 0.0;
  std::optional<body3d::Pose3DResult> pnp_last_valid;
  std::int64_t pnp_last_valid_ts = 0;
  std::unique_ptr<output::OscOutput> osc_output;  // B sends; H reads its counters (it locks them)
  std::unique_ptr<FrozenPose> frozen_pose;        // bench build only
};

// The silhouette stream's settings and meters.
struct SilhouetteState {
  double scale = 0.5;                              // broadcast.mask_stream_scale, fixed at construction
  std::unique_ptr<silhouette::MotionGauge> motion;  // B
  std::unique_ptr<silhouette::StageMeter> meter;    // B ticks; H reads (it locks itself)
};

}  // namespace velmora::pipeline
