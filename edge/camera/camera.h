#pragma once
// Which attached camera the system opens, and why. Every camera listing produces `Camera`
// records; the choice goes by the camera's USB identity ("vid:pid"), so a camera moved to another
// USB port is found again wherever it is listed now. Pure functions: no hardware, no shared state,
// safe to call from any thread at once (the pipeline's capture and camera-watch threads do).
#include <optional>
#include <string>
#include <vector>

namespace velmora::camera {

// One attached camera.
struct Camera {
  std::string vid;   // USB vendor id, four lower-case hex digits ("0c45")
  std::string pid;   // USB product id, same form ("636d")
  std::string name;  // the name the operating system shows for the device
  int index = 0;     // the capture index the video back-end opens (N of /dev/videoN on Linux)
  std::optional<std::string> port;  // Linux: the USB device's sysfs id ("2-2"); absent on Windows

  bool operator==(const Camera&) const = default;
};

// The identity key "vid:pid", exactly as the record spells it (no case change).
std::string device_key(const Camera& cam);

// The name a video file standing in for the camera (the bench build's camera file) goes by:
// "Camera file " and the file's name, in the camera listing and as the camera in use alike.
std::string file_camera_name(const std::string& file);

// Reasons `choose_camera` gives.
inline constexpr const char* REASON_PREFERRED = "preferred";
inline constexpr const char* REASON_INDEX = "index";
inline constexpr const char* REASON_FALLBACK = "fallback";
inline constexpr const char* REASON_NONE = "none";

struct CameraChoice {
  std::optional<Camera> camera;  // absent only with reason "none"
  std::string reason;            // "preferred", "index", "fallback" or "none"
};

// Chooses the camera to open. `preferred` is the remembered key (`camera.device`, empty while
// nothing is remembered); `configured_index` (`camera.index`) is consulted only when nothing is
// remembered. A remembered camera that is not listed is replaced by the first listed camera
// ("fallback"), never by whatever camera now sits at the configured index.
CameraChoice choose_camera(const std::vector<Camera>& cams, const std::string& preferred,
                           int configured_index);

// The keys of `after`, in its order and with repeats, that are not among `before`: the cameras
// plugged in since the previous listing.
std::vector<std::string> new_devices(const std::vector<std::string>& before,
                                     const std::vector<std::string>& after);

}  // namespace velmora::camera
