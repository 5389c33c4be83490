#pragma once
// Shared fixtures of the PTZ tests: tuning sections, a live operator mapping and a simulated
// gimbal behind the capture-property interface.
#include <map>
#include <memory>
#include <vector>

#include "body/body_result.h"
#include "core/json.h"
#include "ptz/ptz.h"
#include "ptz/ptz_config.h"

namespace velmora::ptz::testing {

inline Json ptz_section() {
  return Json::parse(R"({
    "pan_limit_deg": 170, "tilt_limit_deg": 30, "follow_accel_per_speed": 2.0, "motion_write_ms": 50,
    "follow_keepalive_ms": 400, "tracking_enabled": true, "follow_gain_per_speed": 0.1,
    "quiet_zone_out_deg": 3.0, "quiet_zone_in_deg": 1.0, "camera_latency_ms": 150, "min_visibility": 0.5,
    "pan_sign": 1, "tilt_sign": 1, "hold_while_hand_present": false, "zoom_tolerance_frac": 0.1,
    "zoom_min": 100, "zoom_max": 300, "manual_hold_s": 4.0, "manual_max_speed_deg_s": 40.0,
    "position_sample_ms": 200})");
}

inline Json intrinsics_section() {
  return Json::parse(R"({"fx_px": 1000.0, "fy_px": 1000.0, "reference_height_px": 1080})");
}

// The operator settings as the configuration store would publish them; tests change `values`
// and the next read sees the change.
struct LiveSettings {
  Json values = Json::parse(R"({"ptz_follow_speed": 20.0, "ptz_vertical_position": 0.4, "ptz_auto_framing": false,
                                "ptz_framing_size": 0.2, "ptz_default_zoom": 100})");
  RawConfigSource source() {
    return [this] { return std::make_shared<const Json>(values); };
  }
};

// A gimbal behind the capture properties: stores what was written in the backend's units,
// refuses values beyond its range.
class SimGimbal : public PtzCapture {
 public:
  explicit SimGimbal(double units_per_deg, double range_deg = 180.0) : scale_(units_per_deg), range_(range_deg) {}
  double get(PtzProperty p) override { return values_[p]; }
  bool set(PtzProperty p, double v) override {
    writes.push_back({p, v});
    if (p != PtzProperty::zoom && std::abs(v) > range_ * scale_) return false;
    if (p == PtzProperty::zoom && refuse_zoom) return false;
    values_[p] = v;
    return true;
  }
  void put(PtzProperty p, double v) { values_[p] = v; }
  struct Write {
    PtzProperty property;
    double value;
  };
  std::vector<Write> writes;
  bool refuse_zoom = false;

 private:
  double scale_;
  double range_;
  std::map<PtzProperty, double> values_{{PtzProperty::pan, 0.0}, {PtzProperty::tilt, 0.0}, {PtzProperty::zoom, 100.0}};
};

// A body result whose shoulders sit at the given raw pixels.
inline body::BodyResult body_with_shoulders(double lx, double ly, double rx, double ry, double lvis = 0.9,
                                            double rvis = 0.9, bool present = true) {
  body::BodyResult b;
  b.person_present = present;
  b.keypoints_raw_px.assign(body::NUM_LANDMARKS, body::PixelKeypoint{0.0, 0.0, 0.0});
  b.keypoints_raw_px[body::LEFT_SHOULDER] = {lx, ly, lvis};
  b.keypoints_raw_px[body::RIGHT_SHOULDER] = {rx, ry, rvis};
  return b;
}

}  // namespace velmora::ptz::testing
