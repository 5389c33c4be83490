#include "camera/detection.h"

#include <cmath>

#include <fmt/format.h>

#include "camera/enumerate.h"
#include "camera/usb_link.h"
#include "core/errors.h"
#include "core/logging.h"

namespace velmora::camera {
namespace {

Logger log() { return get_logger("edge.camera_detect"); }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A rate as the caller passed it, in its shortest exact decimal form; a whole rate keeps ".0" as
// a real number does (zero reads 0.0).
std::string rate_text(double fps) {
  std::string s = fmt::format("{}", fps);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Json CameraProfile::to_json() const {
  return Json{{"name", name},
              {"vid", vid},
              {"pid", pid},
              {"capture_width", capture_width},
              {"capture_height", capture_height},
              {"fps", fps},
              {"usb", usb ? *usb : Json(nullptr)}};
}

Json DetectionResult::to_dict() const {
  return Json{{"status", status},
              {"vid", opt(vid)},
              {"pid", opt(pid)},
              {"raw_name", opt(raw_name)},
              {"device_index", device_index ? Json(*device_index) : Json(nullptr)},
              {"error", opt(error)},
              {"profile", profile ? profile->to_json() : Json(nullptr)}};
}

DetectionSources system_detection_sources() {
  return {[] { return enumerate_cameras(); },
          [](const std::string& vid, const std::string& pid, const std::optional<std::string>& port) {
            return usb_link(vid, pid, port);
          }};
}

DetectionResult detect_camera(std::optional<std::int64_t> preferred_index, std::int64_t capture_width,
                              std::int64_t capture_height, double capture_fps, const std::string& preferred_device,
                              const DetectionSources& sources) {
  if (capture_width <= 0 || capture_height <= 0 || !(capture_fps > 0.0)) {
    throw ValueError("detect_camera requires the live capture settings (got width=" + std::to_string(capture_width) +
                     ", height=" + std::to_string(capture_height) + ", fps=" + rate_text(capture_fps) +
                     "). Pass the camera config's width/height/fps — the profile's capture fields are live state, "
                     "not table constants.");
  }
  const auto cams = sources.list_cameras();
  if (cams.empty()) return DetectionResult{"none", {}, {}, {}, {}, {}, std::string(NO_CAMERA_ERROR)};

  const Camera* chosen = &cams.front();
  if (!preferred_device.empty()) {
    for (const auto& cam : cams) {
      if (device_key(cam) == preferred_device) {
        chosen = &cam;
        break;
      }
    }
  } else if (preferred_index) {
    for (const auto& cam : cams) {
      if (cam.index == *preferred_index) {
        chosen = &cam;
        break;
      }
    }
  }

  const Json usb = sources.link(chosen->vid, chosen->pid, chosen->port);
  if (usb.is_object() && usb.contains("error")) {
    log()->warn("USB link for {}: {}", chosen->name, usb["error"].is_string() ? usb["error"].get<std::string>() : usb["error"].dump());
  } else {
    log()->info("USB link for {}: {} (capable {}){}", chosen->name, usb.value("link", ""), usb.value("capable", ""),
                usb.value("limited", false) ? " LIMITED" : "");
  }

  CameraProfile profile;
  profile.name = chosen->name.empty() ? "USB camera " + chosen->vid + ":" + chosen->pid : chosen->name;
  profile.vid = chosen->vid;
  profile.pid = chosen->pid;
  profile.capture_width = static_cast<int>(capture_width);
  profile.capture_height = static_cast<int>(capture_height);
  profile.fps = static_cast<int>(std::trunc(capture_fps));
  profile.usb = usb;
  return DetectionResult{"detected", chosen->vid, chosen->pid, chosen->name, chosen->index, profile, std::nullopt};
}

}  // namespace velmora::camera
