#pragma once
// The hand-tracker crop for one frame: which square of the raw camera frame the hand landmark
// model looks at, and which of the controlling person's hands it belongs to.
//
// Made by RoiPipeline::update on every frame with a presented hand ("acquiring" or
// "tracking"); the frame pipeline's body-only path and the whole-body backend also build these
// records with only a crop (and a side), leaving the other fields at their defaults.
// Header-only so that the hand tracker can include it without linking the interaction library.
#include <array>
#include <string>

#include "core/json.h"

namespace velmora::interaction {

struct RoiResult {
  int crop_x1 = 0;  // left edge of the crop, raw (unmirrored) pixels
  int crop_y1 = 0;  // top edge of the crop, raw pixels
  int crop_w = 0;   // width of the crop, pixels
  int crop_h = 0;   // height of the crop, pixels
  // "acquiring" or "tracking" in a record made by RoiPipeline; "none" in a default record.
  std::string mode = "none";
  // "left" (the body's LEFT_WRIST), "right" (RIGHT_WRIST) or "none".
  std::string active_hand = "none";
  double left_score = 0.0;   // the left hand's height score, 0..1
  double right_score = 0.0;  // the right hand's height score, 0..1

  // The four crop integers (x, y, width, height), in the order the hand tracker crops by.
  std::array<int, 4> crop_bounds() const { return {crop_x1, crop_y1, crop_w, crop_h}; }
};

// The record as a JSON object, fields in declaration order.
inline Json to_json(const RoiResult& r) {
  Json j = Json::object();
  j["crop_x1"] = r.crop_x1;
  j["crop_y1"] = r.crop_y1;
  j["crop_w"] = r.crop_w;
  j["crop_h"] = r.crop_h;
  j["mode"] = r.mode;
  j["active_hand"] = r.active_hand;
  j["left_score"] = number_or_null(r.left_score);
  j["right_score"] = number_or_null(r.right_score);
  return j;
}

}  // namespace velmora::interaction
