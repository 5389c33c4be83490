#include "camera/modes.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "camera/v4l2_caps.h"
#include "core/errors.h"
#include "core/pyround.h"

namespace velmora::camera {

// A range whose slowest rate comes out a hair above a common rate (a longest interval of
// 416,666 x 100 ns gives 24.00004) still offers that rate.
constexpr double RATE_TOLERANCE = 0.5;

Json CameraMode::to_json() const {
  return Json{{"width", width}, {"height", height}, {"fps", fps}, {"fps_max", fps_max}, {"formats", formats}};
}

std::vector<CameraMode> modes_from_caps(const std::vector<CapabilityEntry>& caps) {
  std::vector<CameraMode> modes;  // in order of first addition
  std::map<std::tuple<int, int, int>, std::size_t> where;
  for (const auto& cap : caps) {
    if (cap.width <= 0 || cap.height <= 0 || !(cap.fps_max > 0.0) || !std::isfinite(cap.fps_max)) continue;
    const int top = static_cast<int>(py_round_int(cap.fps_max));
    std::vector<int> rates{top};
    for (int r : COMMON_FPS) {
      if (cap.fps_min - RATE_TOLERANCE <= r && r <= cap.fps_max + RATE_TOLERANCE &&
          std::find(rates.begin(), rates.end(), r) == rates.end())
        rates.push_back(r);
    }
    for (int r : rates) {
      const auto key = std::make_tuple(cap.width, cap.height, r);
      auto it = where.find(key);
      if (it == where.end()) {
        it = where.emplace(key, modes.size()).first;
        modes.push_back(CameraMode{cap.width, cap.height, r, top, {}});
      }
      auto& mode = modes[it->second];
      mode.fps_max = std::max(mode.fps_max, top);
      if (!cap.fourcc.empty() &&
          std::find(mode.formats.begin(), mode.formats.end(), cap.fourcc) == mode.formats.end())
        mode.formats.push_back(cap.fourcc);
    }
  }
  // A portrait size such as 1088x1920 has more pixels than 1920x1080 and would otherwise lead.
  std::stable_sort(modes.begin(), modes.end(), [](const CameraMode& a, const CameraMode& b) {
    const bool a_portrait = a.width < a.height, b_portrait = b.width < b.height;
    if (a_portrait != b_portrait) return !a_portrait;
    const auto a_area = static_cast<std::int64_t>(a.width) * a.height;
    const auto b_area = static_cast<std::int64_t>(b.width) * b.height;
    if (a_area != b_area) return a_area > b_area;
    return a.fps > b.fps;
  });
  return modes;
}

CapsReader platform_caps_reader() {
  return [](int index) { return v4l2_caps_of_index(index); };
}

std::vector<CameraMode> ModeCache::list(int index, const std::string& key, const CapsReader& reader) {
  if (!key.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  auto modes = modes_from_caps(reader(index));
  if (modes.empty()) throw ValueError("The driver of camera " + std::to_string(index) + " listed no video modes");
  if (!key.empty()) {
    std::lock_guard lock(mu_);
    cache_[key] = modes;
  }
  return modes;
}

std::vector<CameraMode> list_modes(int index, const std::string& key) {
  static ModeCache cache;
  static const CapsReader reader = platform_caps_reader();
  return cache.list(index, key, reader);
}

}  // namespace velmora::camera
