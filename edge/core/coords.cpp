#include "core/coords.h"

#include <algorithm>

#include "core/pyround.h"

namespace velmora {

std::int64_t frac_of_width_px(double frac, int frame_w) {
  return py_round_int(frac * static_cast<double>(frame_w));
}

std::int64_t frac_of_height_px(double frac, int frame_h) {
  return py_round_int(frac * static_cast<double>(frame_h));
}

Json resolve_roi_px(const Json& roi_section, int frame_h, int floor_px) {
  if (!roi_section.is_object()) throw WrongTypeError("The 'roi' section must be an object");
  constexpr const char* where = "the 'roi' section";
  const double acquiring = json_number(roi_section, "acquiring_size_frac", where);
  const double min_frac = json_number(roi_section, "min_size_frac", where);
  const double max_frac = json_number(roi_section, "max_size_frac", where);

  Json out = roi_section;
  out.erase("acquiring_size_frac");
  out.erase("min_size_frac");
  out.erase("max_size_frac");
  const std::int64_t floor = floor_px;
  const std::int64_t acquiring_px = std::max(floor, frac_of_height_px(acquiring, frame_h));
  const std::int64_t min_px = std::max(floor, frac_of_height_px(min_frac, frame_h));
  const std::int64_t max_px = std::max(frac_of_height_px(max_frac, frame_h), min_px);
  out["acquiring_size_px"] = acquiring_px;
  out["min_size_px"] = min_px;
  out["max_size_px"] = max_px;
  return out;
}

}  // namespace velmora
