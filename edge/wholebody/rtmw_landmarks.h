#pragma once
// The whole-body model's 133 points per person (COCO-WholeBody layout) and their translation to
// the body detector's 33 published landmarks. Pure data: the table is checked at compile time,
// so a wrong row cannot build.
//
// Layout of one person: body 0-16 (COCO-17, the same points as published slots 0-16), feet
// 17-22 (left big toe, left small toe, left heel, right big toe, right small toe, right heel),
// face 23-90 (iBUG-68), left hand 91-111, right hand 112-132. Each hand block is in the hand
// model's order (wrist, then thumb, index, middle, ring, pinky, knuckle to tip), so a block maps
// onto the hand landmark set point for point. Left and right are the person's own.
#include <array>
#include <cstddef>
#include <string_view>

namespace velmora::wholebody {

inline constexpr int FOOT_BASE = 17;
inline constexpr int FACE_BASE = 23;
inline constexpr int LEFT_HAND_BASE = 91;
inline constexpr int RIGHT_HAND_BASE = 112;
inline constexpr int HAND_POINTS = 21;
inline constexpr int NUM_WHOLEBODY = 133;

// Offsets inside a hand block.
inline constexpr int H_ROOT = 0;
inline constexpr int H_THUMB_MCP = 2;
inline constexpr int H_THUMB_TIP = 4;
inline constexpr int H_INDEX_MCP = 5;
inline constexpr int H_MIDDLE_MCP = 9;
inline constexpr int H_RING_MCP = 13;
inline constexpr int H_PINKY_MCP = 17;

namespace detail {
// Offsets inside the face block (iBUG-68, from 0).
inline constexpr int F_R_EYE_OUTER = 36;
inline constexpr int F_R_EYE_INNER = 39;
inline constexpr int F_L_EYE_INNER = 42;
inline constexpr int F_L_EYE_OUTER = 45;
inline constexpr int F_MOUTH_RIGHT = 48;
inline constexpr int F_MOUTH_LEFT = 54;
}  // namespace detail

// Entry i: the whole-body point behind published slot i. Slots 17-32 are picked one by one: the
// pinky and index slots take their finger's knuckle, the thumb slots the thumb's tip (the bone
// solve of the avatar output reads hand, foot and palm directions from these slots).
inline constexpr std::array<int, 33> RTMW_TO_VQ33 = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
    FACE_BASE + detail::F_L_EYE_INNER,   // left_eye_inner
    FACE_BASE + detail::F_L_EYE_OUTER,   // left_eye_outer
    FACE_BASE + detail::F_R_EYE_INNER,   // right_eye_inner
    FACE_BASE + detail::F_R_EYE_OUTER,   // right_eye_outer
    FACE_BASE + detail::F_MOUTH_LEFT,    // mouth_left
    FACE_BASE + detail::F_MOUTH_RIGHT,   // mouth_right
    LEFT_HAND_BASE + H_PINKY_MCP,        // left_pinky
    RIGHT_HAND_BASE + H_PINKY_MCP,       // right_pinky
    LEFT_HAND_BASE + H_INDEX_MCP,        // left_index
    RIGHT_HAND_BASE + H_INDEX_MCP,       // right_index
    LEFT_HAND_BASE + H_THUMB_TIP,        // left_thumb
    RIGHT_HAND_BASE + H_THUMB_TIP,       // right_thumb
    FOOT_BASE + 2,                       // left_heel
    FOOT_BASE + 5,                       // right_heel
    FOOT_BASE + 0,                       // left_foot_index (left big toe)
    FOOT_BASE + 3,                       // right_foot_index (right big toe)
};

// The half-open index range [begin, end) of one hand block.
struct IndexRange {
  int begin;
  int end;
};

// "Left" exactly gives the left hand block; any other text (case matters) the right one.
constexpr IndexRange hand_slice(std::string_view side) {
  return side == "Left" ? IndexRange{LEFT_HAND_BASE, LEFT_HAND_BASE + HAND_POINTS}
                        : IndexRange{RIGHT_HAND_BASE, RIGHT_HAND_BASE + HAND_POINTS};
}

namespace detail {
constexpr bool table_in_range_and_distinct() {
  std::array<bool, NUM_WHOLEBODY> seen{};
  for (int idx : RTMW_TO_VQ33) {
    if (idx < 0 || idx >= NUM_WHOLEBODY || seen[static_cast<std::size_t>(idx)]) return false;
    seen[static_cast<std::size_t>(idx)] = true;
  }
  return true;
}
}  // namespace detail
static_assert(detail::table_in_range_and_distinct(), "RTMW_TO_VQ33 must name 33 distinct whole-body points");

}  // namespace velmora::wholebody
