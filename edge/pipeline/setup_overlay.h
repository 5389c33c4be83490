#pragma once
// The Camera Setup view's metrics: centring of the person (judged against a tolerance) and the
// cursor hand's palm width (a readout only), evaluated afresh on the newest body and hand
// results, plus the snapshot the setup metrics route answers with. Pure functions: no state,
// no locks, no input or output.
#include <optional>
#include <string>

#include "body/body_result.h"
#include "core/json.h"
#include "ptz/ptz.h"
#include "ptz/ptz_manual.h"
#include "ptz/ptz_tracker.h"
#include "tracking/hand_result.h"

namespace velmora::pipeline {

struct SetupMetrics {
  double centering_frac = 0.0;   // |person centre - frame centre| / half the frame width
  bool centering_ok = false;     // centering_frac <= camera_setup.centering_tolerance_frac
  bool centering_valid = false;  // both shoulders and both hips were present
  double palm_px = 0.0;          // the cursor hand's palm width in pixels
  bool distance_valid = false;   // a hand with a positive palm width was present

  bool all_ok() const { return centering_valid && centering_ok; }
  Json to_dict() const;
};

// Reads the body's shoulder and hip points, the hand's presence and palm width, and
// `centering_tolerance_frac` of the camera_setup section (strict). frame_h is not used.
SetupMetrics compute_metrics(const body::BodyResult& body, const tracking::HandResult& hand, int frame_w,
                             int frame_h, const Json& cfg_setup);

// What the pipeline's setup snapshot reads, each value taken once by the caller.
struct SetupSnapshotInputs {
  bool profile_bound = false;
  const Json* setup_cfg = nullptr;              // the camera_setup section, or none
  const body::BodyResult* body = nullptr;       // newest body result (an empty one before the first)
  const tracking::HandResult* hand = nullptr;   // the cursor hand's newest result, or none
  std::optional<std::pair<int, int>> frame_wh;  // size of the newest frame, none before the first
  double current_fps = 0.0;
  double current_body_fps = 0.0;
  double body_interval_s = 0.0;
  std::string actual_fourcc;
  std::string cam_backend;
  std::optional<ptz::PtzReading> ptz_state;
  const ptz::PtzFollower* follower = nullptr;
  const ptz::PtzManual* manual = nullptr;
  const Json* raw = nullptr;  // the operator settings now
  double now_mono_s = 0.0;
};

// {"ready": false} until a profile is bound and a frame is stored; otherwise the metrics and
// what the camera really delivers, in the order the dashboard reads them.
Json setup_metrics_answer(const SetupSnapshotInputs& in);

}  // namespace velmora::pipeline
