#pragma once
// The hand-shape readings the palm engines act on: seven pure functions, each turning one
// present hand's 21 landmarks into a single number in image space.
//
// Landmarks are the hand tracker's points: x and y normalised to the full frame (x mirrored,
// y down), z the model's relative depth in x's scale, negative toward the camera. The two
// angles between image directions (knuckle_roll_deg, splay_fan_deg) multiply every y
// difference by aspect_hw (frame height / width) so that both axes are in frame-width units
// and the angle is a true image angle; the other measures use raw normalised differences.
//
// No measure checks hand presence; a set shorter than the points a measure reads throws
// ValueError instead of returning a value.
#include <optional>
#include <span>

#include "core/coords.h"
#include "tracking/hand_result.h"

namespace velmora::palm {

// One hand's landmarks, read-only, in the hand model's order.
using LandmarkSpan = std::span<const Vec3>;

// The hand landmark indices are the tracker's own (one definition for every reader).
using tracking::INDEX_MCP;
using tracking::INDEX_TIP;
using tracking::MIDDLE_MCP;
using tracking::MIDDLE_TIP;
using tracking::PINKY_MCP;
using tracking::PINKY_TIP;
using tracking::RING_MCP;
using tracking::RING_TIP;
using tracking::THUMB_MCP;
using tracking::WRIST;

inline constexpr std::size_t HAND_LANDMARK_COUNT = tracking::NUM_HAND_LANDMARKS;

// A hand result's optional landmark array as the engines take it: none stays none.
template <class OptionalPoints>
std::optional<LandmarkSpan> landmark_span(const OptionalPoints& landmarks) {
  if (!landmarks) return std::nullopt;
  return LandmarkSpan(*landmarks);
}

// Pitch of the middle finger from knuckle to tip, degrees strictly between -90 and 90:
// near -90 with the fingers up, rising toward 0 as the tip tips toward the camera.
double finger_pitch_deg(LandmarkSpan lm);

// Direction of the middle fingertip seen from the wrist, degrees: 0 straight up, +90 level
// on the right, -90 level on the left, 180 straight below.
double tip_azimuth_deg(LandmarkSpan lm);

// Projected palm length from the wrist to the middle knuckle, normalised units.
double wrist_mcp_dist(LandmarkSpan lm);

// Middle knuckle x minus wrist x: the palm's left/right lean, normalised x units.
double wrist_mcp_x(LandmarkSpan lm);

// Direction of the knuckle line from index knuckle to pinky knuckle, degrees -180..180,
// growing as the line turns clockwise in the mirrored picture. Not unwrapped.
double knuckle_roll_deg(LandmarkSpan lm, double aspect_hw);

// Angle at the wrist between the rays to the index tip and the pinky tip, degrees 0..180;
// 0.0 when either ray is shorter than 1e-9.
double splay_fan_deg(LandmarkSpan lm, double aspect_hw);

// Middle fingertip z minus wrist z: more negative as the fingertip comes toward the camera.
double tip_depth(LandmarkSpan lm);

}  // namespace velmora::palm
