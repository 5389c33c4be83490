#include "body/occlusion_mask.h"

namespace velmora::body {

namespace {
constexpr const char* WHERE = "tuning section 'body_detection.occlusion'";
}

bool json_truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

OcclusionMask::OcclusionMask(const Json& cfg, double min_visibility)
    : enabled_(json_truthy(json_at(cfg, "enabled", WHERE))),
      t_frame_(json_truthy(json_at(cfg, "test_out_of_frame", WHERE))),
      t_vis_(json_truthy(json_at(cfg, "test_visibility", WHERE))),
      min_vis_(min_visibility) {}

std::vector<bool> OcclusionMask::update(const std::vector<PixelKeypoint>& keypoints_px, int frame_w,
                                        int frame_h) {
  const std::size_t n = keypoints_px.size();
  std::vector<bool> flags(n, false);
  if (!enabled_ || n == 0) {
    tel_ = Json::object();
    return flags;
  }
  const double w = static_cast<double>(frame_w);
  const double h = static_cast<double>(frame_h);
  std::int64_t n_frame = 0;
  std::int64_t n_vis = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [x, y, vis] = keypoints_px[i];
    // Written so that a NaN coordinate is outside and a NaN visibility is not below the floor.
    const bool inside = (0.0 <= x && x <= w) && (0.0 <= y && y <= h);
    if (t_frame_ && !inside) {
      flags[i] = true;
      ++n_frame;
    } else if (t_vis_ && vis < min_vis_) {
      flags[i] = true;
      ++n_vis;
    }
  }
  Json tel = Json::object();
  tel["stage"] = (n_frame != 0 || n_vis != 0) ? "masking" : "all_visible";
  tel["landmarks"] = static_cast<std::int64_t>(n);
  tel["out_of_frame"] = n_frame;
  tel["not_visible"] = n_vis;
  tel_ = std::move(tel);
  return flags;
}

}  // namespace velmora::body
