#pragma once
// The body landmark vocabulary every body reader shares: the 33 landmarks the body detector
// publishes, in the order it publishes them, the pose model's own index behind each published
// slot, and the visibility floor below which a landmark counts as not seen.
//
// Slots 0..16 are the 17 COCO body points at fixed indices; slots 17..32 are the pose model's
// remaining 16 points. The sides (left, right) are the person's own sides as the pose model
// labels them; mirroring x for the screen never swaps the labels. Address landmarks through
// these constants and LANDMARK_NAMES, never by restating the numbers.
#include <array>
#include <cstddef>

namespace velmora::body {

inline constexpr std::size_t NUM_LANDMARKS = 33;

// Published slots of the COCO body points.
inline constexpr int NOSE = 0;
inline constexpr int LEFT_EYE = 1;
inline constexpr int RIGHT_EYE = 2;
inline constexpr int LEFT_EAR = 3;
inline constexpr int RIGHT_EAR = 4;
inline constexpr int LEFT_SHOULDER = 5;
inline constexpr int RIGHT_SHOULDER = 6;
inline constexpr int LEFT_ELBOW = 7;
inline constexpr int RIGHT_ELBOW = 8;
inline constexpr int LEFT_WRIST = 9;
inline constexpr int RIGHT_WRIST = 10;
inline constexpr int LEFT_HIP = 11;
inline constexpr int RIGHT_HIP = 12;
inline constexpr int LEFT_KNEE = 13;
inline constexpr int RIGHT_KNEE = 14;
inline constexpr int LEFT_ANKLE = 15;
inline constexpr int RIGHT_ANKLE = 16;

// Name of each published slot.
inline constexpr std::array<const char*, NUM_LANDMARKS> LANDMARK_NAMES = {
    "nose",           "left_eye",        "right_eye",        "left_ear",         "right_ear",
    "left_shoulder",  "right_shoulder",  "left_elbow",       "right_elbow",      "left_wrist",
    "right_wrist",    "left_hip",        "right_hip",        "left_knee",        "right_knee",
    "left_ankle",     "right_ankle",     "left_eye_inner",   "left_eye_outer",   "right_eye_inner",
    "right_eye_outer", "mouth_left",     "mouth_right",      "left_pinky",       "right_pinky",
    "left_index",     "right_index",     "left_thumb",       "right_thumb",      "left_heel",
    "right_heel",     "left_foot_index", "right_foot_index"};

// Pose model indices of published slots 0..16, in slot order.
inline constexpr std::array<int, 17> MP_TO_COCO = {0,  2,  5,  7,  8,  11, 12, 13, 14,
                                                   15, 16, 23, 24, 25, 26, 27, 28};
// Pose model indices of published slots 17..32, in slot order.
inline constexpr std::array<int, 16> MP_EXTRA = {1,  3,  4,  6,  9,  10, 17, 18,
                                                 19, 20, 21, 22, 29, 30, 31, 32};
// Pose model index behind every published slot: MP_TO_COCO followed by MP_EXTRA. Walk it to
// lay a pose in the model's order out in published order (and back).
inline constexpr std::array<int, NUM_LANDMARKS> MP_EMIT = {
    0, 2, 5, 7, 8, 11, 12, 13, 14, 15, 16, 23, 24, 25, 26, 27, 28,
    1, 3, 4, 6, 9, 10, 17, 18, 19, 20, 21, 22, 29, 30, 31, 32};

// Pose model indices for code that works on a pose in the model's own order.
inline constexpr int MP_LEFT_SHOULDER = 11;
inline constexpr int MP_RIGHT_SHOULDER = 12;
inline constexpr int MP_LEFT_HIP = 23;
inline constexpr int MP_RIGHT_HIP = 24;

// A landmark with visibility at or above this counts as seen (presence count, occlusion flags,
// hand and head crop anchors, default floor of the 3D solve). Candidate boxes do not use it.
inline constexpr double MIN_VISIBILITY = 0.5;

namespace detail {
constexpr bool emit_is_coco_then_extra() {
  for (std::size_t i = 0; i < MP_TO_COCO.size(); ++i)
    if (MP_EMIT[i] != MP_TO_COCO[i]) return false;
  for (std::size_t i = 0; i < MP_EXTRA.size(); ++i)
    if (MP_EMIT[MP_TO_COCO.size() + i] != MP_EXTRA[i]) return false;
  return true;
}
constexpr bool emit_is_permutation() {
  std::array<bool, NUM_LANDMARKS> seen{};
  for (int idx : MP_EMIT) {
    if (idx < 0 || idx >= static_cast<int>(NUM_LANDMARKS) || seen[static_cast<std::size_t>(idx)])
      return false;
    seen[static_cast<std::size_t>(idx)] = true;
  }
  return true;
}
}  // namespace detail

static_assert(MP_EMIT.size() == 33 && LANDMARK_NAMES.size() == 33);
static_assert(detail::emit_is_coco_then_extra());
static_assert(detail::emit_is_permutation());

}  // namespace velmora::body
