/*
 * Turns the newest body, hand and camera state into the JSON behind the setup view.
 * compute_metrics judges the positions, to_dict rounds them for output, and setup_metrics_answer
 * adds frame rates, capture format and gimbal state to that same object. A missing profile,
 * section, frame size or body ends in the not-ready answer before the follower, manual and raw
 * pointers are read; past that point all three must be set.
 */
#include "pipeline/setup_overlay.h"

#include <cmath>

#include "core/pyround.h"
#include "settings/config.h"

namespace velmora::pipeline {

// Rounding comes after the judgement, so centering_ok rests on the exact fraction: with a
// tolerance of 0.1, a fraction of 0.1004 is reported as 0.1 yet is not ok.
Json SetupMetrics::to_dict() const {
  Json d = Json::object();
  d["centering_frac"] = py_round(centering_frac, 3);
  d["centering_ok"] = centering_ok;
  d["centering_valid"] = centering_valid;
  d["palm_px"] = py_round(palm_px, 1);
  d["distance_valid"] = distance_valid;
  d["all_ok"] = all_ok();
  return d;
}

SetupMetrics compute_metrics(const body::BodyResult& body, const tracking::HandResult& hand, int frame_w,
                             int /*frame_h*/, const Json& cfg_setup) {
  SetupMetrics m;
  const double tol = json_number(cfg_setup, "centering_tolerance_frac", "the 'camera_setup' section");
  const std::optional<Vec2>* anchors[4] = {&body.left_shoulder_px, &body.right_shoulder_px, &body.left_hip_px,
                                           &body.right_hip_px};
  bool all = true;
  double sum_x = 0.0;
  for (const auto* a : anchors) {
    if (!a->has_value()) {
      all = false;
      break;
    }
    sum_x += (**a)[0];
  }
  // One missing anchor leaves the centring fields at their defaults, since a mean of the remaining
  // points could lean to one side.
  if (all) {
    // In a frame 1280 wide with anchors at x 500, 700, 520 and 680, mid_x is 600, half is 640 and
    // the fraction is 40 / 640 = 0.0625.
    const double mid_x = sum_x / 4.0;
    const double half = static_cast<double>(frame_w) / 2.0;
    m.centering_valid = true;
    m.centering_frac = std::fabs(mid_x - half) / half;
    m.centering_ok = m.centering_frac <= tol;
  }
  if (hand.hand_present && hand.palm_width_px > 0) {
    m.distance_valid = true;
    m.palm_px = hand.palm_width_px;
  }
  return m;
}

Json setup_metrics_answer(const SetupSnapshotInputs& in) {
  const Json not_ready = Json{{"ready", false}};
  if (!in.profile_bound || !in.setup_cfg) return not_ready;
  const tracking::HandResult empty_hand;
  const tracking::HandResult& hand = in.hand ? *in.hand : empty_hand;
  if (!in.frame_wh || !in.body) return not_ready;
  const auto [frame_w, frame_h] = *in.frame_wh;

  Json p = compute_metrics(*in.body, hand, frame_w, frame_h, *in.setup_cfg).to_dict();
  p["ready"] = true;
  p["measured_fps"] = py_round(in.current_fps, 1);
  p["measured_body_fps"] = py_round(in.current_body_fps, 1);
  // Tested only after the readiness checks, so a snapshot that is not ready may still hold an
  // interval of 0. An interval of 0.05 s gives a target of 20.0.
  if (in.body_interval_s == 0.0) {
    throw ValueError("The body cycle interval is 0: body_fps_target cannot be computed");
  }
  p["body_fps_target"] = py_round(1000.0 / (in.body_interval_s * 1000.0), 1);
  p["capture_width"] = frame_w;
  p["capture_height"] = frame_h;
  p["capture_fourcc"] = in.actual_fourcc;
  p["ptz_available"] = ptz::is_available(in.cam_backend);
  const std::optional<ptz::PtzReading> state = in.ptz_state;
  p["ptz"] = state ? state->to_json() : Json(nullptr);

  const Json& raw = *in.raw;
  // The setting is stored as the dashboard sent it: its truth decides, as in the follow step.
  const bool follow_on = settings::json_truthy(json_at(raw, "ptz_follow_enabled", "the operator settings"));
  // Frozen reports the setting alone, while tracking also needs an enabled follower: with the
  // setting on and the follower disabled, both are false.
  p["ptz_tracking"] = follow_on && in.follower->enabled();
  p["ptz_frozen"] = !follow_on;
  p["ptz_reason"] = in.follower->last_reason();
  const auto sent = in.follower->last_sent();
  p["ptz_commanded"] = Json{{"pan_deg", sent.first}, {"tilt_deg", sent.second}};
  const auto err = in.follower->last_error();
  p["ptz_error"] = Json{{"pan_deg", py_round(err.first, 2)}, {"tilt_deg", py_round(err.second, 2)}};
  p["ptz_zoom_framing"] = in.follower->zoom_enabled();
  p["ptz_zoom_reason"] = in.follower->last_reason();
  p["ptz_shoulder_px"] = py_round(in.follower->last_shoulder_px().value_or(0.0), 1);
  p["ptz_shoulder_target_px"] =
      py_round(frame_h * json_number(raw, "ptz_framing_size", "the operator settings"), 1);
  p["ptz_manual_hold_s"] = py_round(in.manual->hold_left(in.now_mono_s), 1);
  p["ptz_limits"] = in.manual->limits();
  if (frame_w > 0 && frame_h > 0) {
    // Without a gimbal reading, the field of view is computed for a zoom of 100.
    const double zoom_now = state ? state->zoom : 100.0;
    const auto fov = in.manual->fov_deg(frame_w, frame_h, zoom_now);
    p["ptz_fov_deg"] = Json::array({py_round(fov.first, 1), py_round(fov.second, 1)});
  } else {
    p["ptz_fov_deg"] = nullptr;
  }
  return p;
}

}  // namespace velmora::pipeline
