#pragma once
// One hand inference: the 21 hand points of one hand stream mapped back from the crop to the
// full frame (normalised, mirrored, smoothed), with the palm centre and width taken from the
// unsmoothed points and the model's handedness.
//
// Made by HandTracker::update; a record is filled once and never changed afterwards (a cache
// hit hands out a copy of the same record, `inference_ts_ms` included). Read by the crop
// followers, the cursor, click, gesture and hand-pose engines, the setup metrics, the live
// messages and the OSC output. Header-only so that readers need not link the tracker.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/coords.h"

namespace velmora::tracking {

// The hand landmark set: 21 points in the hand model's order. 0 the wrist; 1-4 the thumb from
// base to tip; 5-8 index, 9-12 middle, 13-16 ring, 17-20 little finger, each knuckle to tip.
inline constexpr int NUM_HAND_LANDMARKS = 21;
inline constexpr int WRIST = 0;
inline constexpr int THUMB_MCP = 2;
inline constexpr int INDEX_MCP = 5;
inline constexpr int INDEX_TIP = 8;
inline constexpr int MIDDLE_MCP = 9;
inline constexpr int MIDDLE_TIP = 12;
inline constexpr int RING_MCP = 13;
inline constexpr int RING_TIP = 16;
inline constexpr int PINKY_MCP = 17;
inline constexpr int PINKY_TIP = 20;

// 21 rows of (x, y, z).
using HandLandmarks = std::array<Vec3, NUM_HAND_LANDMARKS>;

// The palm centre: the mean (x, y) of the wrist, the thumb's MCP joint and the four finger
// knuckles.
inline Vec2 palm_centre(const HandLandmarks& lm) {
  constexpr std::array<int, 6> PALM_POINTS = {WRIST, THUMB_MCP, INDEX_MCP, MIDDLE_MCP, RING_MCP, PINKY_MCP};
  Vec2 c{0.0, 0.0};
  for (int i : PALM_POINTS) {
    c[0] += lm[static_cast<std::size_t>(i)][0];
    c[1] += lm[static_cast<std::size_t>(i)][1];
  }
  c[0] /= static_cast<double>(PALM_POINTS.size());
  c[1] /= static_cast<double>(PALM_POINTS.size());
  return c;
}

// A record with every field at its default is the empty record ("no hand").
struct HandResult {
  // True when the record holds a detection: a fresh one, or the cached one handed out again.
  bool hand_present = false;
  // Score of the model's first handedness category; 1.0 when the model reports none.
  double confidence = 0.0;
  // That category's name exactly as the model reports it ("Left"/"Right", labelled as for a
  // mirrored input); empty when the model reports none.
  std::string handedness;
  // Full-frame coordinates: x = 1 - raw x / frame width (mirrored), y = raw y / frame height,
  // z = the model's depth relative to the wrist in frame widths (negative toward the camera).
  // Not clamped, not rounded; One Euro smoothed.
  std::optional<HandLandmarks> landmarks;
  // The model's metric hand points (metres, hand-centred), in model order; unchanged.
  std::optional<std::vector<Vec3>> landmarks_world;
  // Mean (x, y) of points 0, 2, 5, 9, 13 and 17, same space as `landmarks`, before smoothing.
  std::optional<Vec2> palm_center_norm;
  // Distance of points 5 and 17 in the normalised mirrored plane, before smoothing, times the
  // frame width (both axes scaled by the width).
  double palm_width_px = 0.0;
  // The (repaired, strictly increasing) timestamp the detection was made with, milliseconds.
  std::int64_t inference_ts_ms = 0;

  bool operator==(const HandResult&) const = default;
};

}  // namespace velmora::tracking
