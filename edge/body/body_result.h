#pragma once
// The records the body detector publishes once per body cycle: BodyResult (the controlling
// person's state) and BodyCandidate (one person seen in the cycle). Plain data; the detector
// builds a new BodyResult every cycle and never touches it after returning it.
//
// Coordinate spaces (W, H = frame width and height in pixels):
//   raw pixels      unmirrored float pixels of the captured frame, y down;
//   mirrored pixels screen space, x' = W - x (W as a float, not W - 1 - x), y unchanged;
//   world metres    the model's metric landmarks, never mirrored (origin between the hips).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "body/landmarks.h"
#include "core/coords.h"
#include "core/json.h"

namespace velmora::body {

// (x, y, visibility): x, y in pixels (mirrored or raw, as the field says), visibility 0..1.
using PixelKeypoint = std::array<double, 3>;
// [x, y, z, visibility]: metres, never mirrored.
using WorldKeypoint = std::array<double, 4>;

// The scores of one candidate (each rounded to 3 decimals, halves to even).
struct CandidateScores {
  double center = 0.0;  // centring in the picture, 0..1
  double facing = 0.0;  // how squarely the shoulder line faces the camera, 0..1
  double vis = 0.0;     // equal to the candidate's mean_vis
  double plant = 0.0;   // standing still (1) to walking through (0); 0 while the track is young
  double total = 0.0;   // weighted selection score
};

// One person the pose model saw in a body cycle, in the order the model found them. Values are
// stored already rounded (halves to even) to the decimals noted.
struct BodyCandidate {
  double bbox_cx = 0.0;  // box centre x, mirrored pixels (1 decimal); the box spans all 33
  double bbox_cy = 0.0;  //   landmarks whatever their visibility and is not clamped to the frame
  double bbox_w = 0.0;   // (1 decimal)
  double bbox_h = 0.0;   // (1 decimal)
  double mean_vis = 0.0;  // mean visibility of the 33 landmarks (3 decimals)
  Vec2 mid{0.0, 0.0};     // shoulder midpoint, mirrored pixels (1 decimal each)
  double yaw_deg = 0.0;   // shoulder-line angle 0..180 degrees (1 decimal)
  CandidateScores scores;
  bool is_chosen = false;  // true on the one candidate whose pose the cycle cached
  int track_id = 0;        // person track, from 1 (0 only before the track update ran)
  double vel_pxps = 0.0;   // track's smoothed shoulder-midpoint speed, px/s (1 decimal)
  bool eligible = false;   // passes the selection's entry gates (centring and facing)

  // The key-value form, keys in the order they are created during a cycle.
  Json to_json() const {
    Json j = Json::object();
    j["bbox_cx"] = number_or_null(bbox_cx);
    j["bbox_cy"] = number_or_null(bbox_cy);
    j["bbox_w"] = number_or_null(bbox_w);
    j["bbox_h"] = number_or_null(bbox_h);
    j["mean_vis"] = number_or_null(mean_vis);
    j["mid"] = Json::array({number_or_null(mid[0]), number_or_null(mid[1])});
    j["yaw_deg"] = number_or_null(yaw_deg);
    Json s = Json::object();
    s["center"] = number_or_null(scores.center);
    s["facing"] = number_or_null(scores.facing);
    s["vis"] = number_or_null(scores.vis);
    s["plant"] = number_or_null(scores.plant);
    s["total"] = number_or_null(scores.total);
    j["scores"] = std::move(s);
    j["is_chosen"] = is_chosen;
    j["track_id"] = track_id;
    j["vel_pxps"] = number_or_null(vel_pxps);
    j["eligible"] = eligible;
    return j;
  }
};

inline Json candidates_to_json(const std::vector<BodyCandidate>& candidates) {
  Json arr = Json::array();
  for (const auto& c : candidates) arr.push_back(c.to_json());
  return arr;
}

// One body cycle's state of the controlling person. Fields left at their defaults mean "no
// landmarks this cycle": every landmark list empty, the six named points none.
struct BodyResult {
  bool person_present = false;  // debounced presence after this cycle
  // Mean visibility of both shoulders, elbows and wrists of the published pose; set only
  // together with the landmarks.
  double confidence = 0.0;
  // Named points of the smoothed pose in mirrored pixels, present whenever landmarks are
  // published whatever their visibility (check the *_vis fields and keypoints_occluded).
  std::optional<Vec2> left_wrist_px;
  std::optional<Vec2> right_wrist_px;
  double left_wrist_vis = 0.0;
  double right_wrist_vis = 0.0;
  std::optional<Vec2> left_hip_px;
  std::optional<Vec2> right_hip_px;
  std::optional<Vec2> left_shoulder_px;
  std::optional<Vec2> right_shoulder_px;
  // 33 (x, y, visibility) in mirrored pixels after smoothing, in the slot order of landmarks.h.
  std::vector<PixelKeypoint> keypoints_px;
  // keypoints_px mapped back to raw pixels (x = W - mirrored x).
  std::vector<PixelKeypoint> keypoints_raw_px;
  // 33 relative depths (the model's unitless z), smoothed.
  std::vector<double> keypoints_z;
  // 33 [x, y, z, visibility] in metres, smoothed, never mirrored; empty when the model gave none.
  std::vector<WorldKeypoint> keypoints_world_m;
  // Every person seen this cycle (also carried when no landmarks are published).
  std::vector<BodyCandidate> candidates;
  // atan2 of right minus left shoulder in mirrored pixels: ~0 for a level shoulder line,
  // positive when the person's right shoulder is lower in the picture.
  double camera_horizon_angle_rad = 0.0;
  bool camera_angles_valid = false;
  // 33 flags from the unsmoothed pose: true = not seen, publish no position for it.
  std::vector<bool> keypoints_occluded;
  // A controlling person is selected or held; false in a cycle without landmarks.
  bool controls_cursor = false;
  // The chosen person's silhouette: CV_32FC1 at the frame size, 0..1; none while masks are off
  // or none is held. Never written again once published.
  std::optional<cv::Mat> segmentation_mask;
  // True when this cycle produced a fresh chosen pose (false: reused, nobody, or failed).
  bool detected_this_frame = false;
  // The cycle's timestamp: the body thread's epoch-like milliseconds, strictly increasing.
  std::int64_t capture_ts_ms = 0;
};

}  // namespace velmora::body
