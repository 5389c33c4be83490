/*
 * Picks a camera from a listing and compares two listings, both through the same key string, so
 * units with equal vid and pid are indistinguishable here.
 */
#include "camera/camera.h"

#include <filesystem>
#include <unordered_set>

namespace velmora::camera {

std::string device_key(const Camera& cam) { return cam.vid + ":" + cam.pid; }

std::string file_camera_name(const std::string& file) {
  return "Camera file " + std::filesystem::path(file).filename().string();
}

CameraChoice choose_camera(const std::vector<Camera>& cams, const std::string& preferred,
                           int configured_index) {
  // Must come first: both fallbacks below call front(), which is undefined on an empty vector.
  if (cams.empty()) return {std::nullopt, REASON_NONE};
  if (!preferred.empty()) {
    for (const auto& cam : cams) {
      // With two identical models attached, the one listed first wins.
      if (device_key(cam) == preferred) return {cam, REASON_PREFERRED};
    }
    return {cams.front(), REASON_FALLBACK};
  }
  for (const auto& cam : cams) {
    if (cam.index == configured_index) return {cam, REASON_INDEX};
  }
  return {cams.front(), REASON_FALLBACK};
}

std::vector<std::string> new_devices(const std::vector<std::string>& before,
                                     const std::vector<std::string>& after) {
  const std::unordered_set<std::string> seen(before.begin(), before.end());
  std::vector<std::string> arrived;
  for (const auto& key : after) {
    // Membership, not counts: before {"0c45:636d"} and after holding that key twice yields
    // nothing.
    if (!seen.count(key)) arrived.push_back(key);
  }
  return arrived;
}

}  // namespace velmora::camera
