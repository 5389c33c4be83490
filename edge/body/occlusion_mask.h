#pragma once
// Decides which of the controlling person's landmarks were actually seen. The pose model
// returns every landmark on every frame and estimates the unseen ones from its body priors;
// an estimate is not a measurement, so a flagged landmark is not published as a position.
// Two tests, neither with a threshold of its own: outside the picture (nothing there was
// photographed) and below the visibility floor (the model says it cannot see it).
// Owned by the body detector and used on the body thread only.
#include <cstdint>
#include <vector>

#include "body/body_result.h"
#include "core/json.h"

namespace velmora::body {

class OcclusionMask {
 public:
  // cfg: the `occlusion` section ({enabled, test_out_of_frame, test_visibility}, each taken by
  // its truth value; a missing key throws ConfigError). min_visibility: the visibility floor.
  OcclusionMask(const Json& cfg, double min_visibility);

  bool enabled() const { return enabled_; }

  // One flag per landmark of keypoints_px ((x, y, visibility) in mirrored pixels), true = not
  // seen. The picture is the closed range 0..frame_w by 0..frame_h; mirroring maps it onto
  // itself, so the flags are the same for raw coordinates.
  std::vector<bool> update(const std::vector<PixelKeypoint>& keypoints_px, int frame_w, int frame_h);

  // What the last pass did: {"stage", "landmarks", "out_of_frame", "not_visible"}, or an empty
  // object when masking was skipped (off, or no landmarks) - absent data, not a row of zeros.
  Json telemetry() const { return tel_; }

 private:
  bool enabled_;
  bool t_frame_;
  bool t_vis_;
  double min_vis_;
  Json tel_ = Json::object();
};

// Truth value of a configuration value (false, 0, "", null, empty containers are false).
bool json_truthy(const Json& value);

}  // namespace velmora::body
