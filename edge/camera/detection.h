#pragma once
// Which camera is plugged in and what it is running right now, for the Camera Setup view. Any
// camera the listing returns is detected; its name is what the operating system reports and its
// capture values are the ones the pipeline is really running, never table constants.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "core/json.h"

namespace velmora::camera {

// Identity and live capture state of the bound camera.
struct CameraProfile {
  std::string name;  // the reported name; "USB camera <vid>:<pid>" when it is empty
  std::string vid;
  std::string pid;
  int capture_width = 0;   // what the pipeline captures now
  int capture_height = 0;
  int fps = 0;             // the measured rate, truncated to whole frames a second
  std::optional<Json> usb; // the `usb_link` answer as returned (the link or {error})

  Json to_json() const;  // {name, vid, pid, capture_width, capture_height, fps, usb (or null)}
};

inline constexpr const char* NO_CAMERA_ERROR = "No USB cameras detected. Plug in a camera and reload.";

// The answer of one detection.
struct DetectionResult {
  std::string status;  // "detected" or "none"
  std::optional<std::string> vid;
  std::optional<std::string> pid;
  std::optional<std::string> raw_name;  // the name exactly as listed (may be empty)
  std::optional<int> device_index;
  std::optional<CameraProfile> profile;  // present with "detected"
  std::optional<std::string> error;      // present with "none"

  // Every key always present, absent values as null, in the order status, vid, pid, raw_name,
  // device_index, error, profile.
  Json to_dict() const;
};

// Where a detection gets its cameras and links; the defaults are this machine's.
struct DetectionSources {
  std::function<std::vector<Camera>()> list_cameras;
  std::function<Json(const std::string& vid, const std::string& pid, const std::optional<std::string>& port)>
      link;
};
DetectionSources system_detection_sources();

// Describes the camera the pipeline is bound to, with the live capture values it reports.
//
// The camera is picked the way the pipeline picks the one it opens, so one camera's capture state
// is never stamped on another camera's identity: with a non-empty `preferred_device` (the
// remembered "vid:pid" of `camera.device`, or the identity the pipeline opened) the first listed
// camera of that identity, else the first listed camera; with no remembered identity the camera
// at `preferred_index` (`camera.index`), else the first listed camera.
//
// Throws ValueError when a capture value is 0 or less (nothing is listed then); otherwise never
// fails on account of the USB query. A failure of the listing itself reaches the caller.
// Blocking: it lists the cameras and queries the chosen camera's USB link.
DetectionResult detect_camera(std::optional<std::int64_t> preferred_index, std::int64_t capture_width,
                              std::int64_t capture_height, double capture_fps,
                              const std::string& preferred_device = {},
                              const DetectionSources& sources = system_detection_sources());

}  // namespace velmora::camera
