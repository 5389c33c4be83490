#pragma once
// The pose gate's verdict for one frame: what the presented hand is doing ("pointing",
// "open_palm" or "none") after time debounce, with the finger scores it was judged on.
// Made anew by PoseGate::update on every call; readers (cursor engine, routing, live
// messages) only read it. A default record is what the pipeline publishes on idle frames.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace velmora::palm {

inline constexpr const char* HAND_STATE_POINTING = "pointing";
inline constexpr const char* HAND_STATE_OPEN_PALM = "open_palm";
inline constexpr const char* HAND_STATE_NONE = "none";

struct PoseResult {
  // The confirmed state: "pointing", "open_palm" or "none".
  std::string hand_state = HAND_STATE_NONE;
  // Time since the enter timer started (the current steady run or a pending entry); 0 when
  // it does not run.
  std::int64_t ms_in_pose = 0;
  // Time of a pending exit from a confirmed pose; 0 when none runs.
  std::int64_t ms_out_pose = 0;
  // The index finger's extension in palm widths divided by 2.0, clamped to 0..1.
  double index_extended_score = 0.0;
  // (3 - extended fingers among middle, ring, pinky) / 3: 0, 1/3, 2/3 or 1.
  double other_curled_score = 0.0;
  // Extended fingers among index, middle, ring and pinky (the thumb is never judged), 0..4.
  int extended_count = 0;
  // Fingers spread apart; only ever true together with hand_state "open_palm".
  bool splayed = false;
  // This frame's fan angle at the wrist between index tip and pinky tip, degrees.
  double splay_fan_deg = 0.0;
};

// The record as a JSON object, fields in declaration order.
inline Json to_json(const PoseResult& r) {
  Json j = Json::object();
  j["hand_state"] = r.hand_state;
  j["ms_in_pose"] = r.ms_in_pose;
  j["ms_out_pose"] = r.ms_out_pose;
  j["index_extended_score"] = number_or_null(r.index_extended_score);
  j["other_curled_score"] = number_or_null(r.other_curled_score);
  j["extended_count"] = r.extended_count;
  j["splayed"] = r.splayed;
  j["splay_fan_deg"] = number_or_null(r.splay_fan_deg);
  return j;
}

}  // namespace velmora::palm
