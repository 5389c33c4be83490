#pragma once
// The Windows camera listing, split into its platform-neutral rules (written and tested on every
// system) and the calls only Windows has, which stand behind `WindowsCameraPlatform`. Windows
// numbers cameras by their position in DirectShow's video input category, the numbering the
// capture library opens by; when that walk yields nothing usable, a PowerShell PnP listing
// stands in, whose indices are invented and may open another camera.
//
// This build runs on Linux, where `enumerate_cameras` uses the sysfs listing instead; no
// implementation of `WindowsCameraPlatform` exists here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/camera.h"
#include "core/errors.h"

namespace velmora::camera {

// One device of DirectShow's video input category, in walk order.
struct DirectShowDevice {
  int index = 0;     // position in the walk, counted over every device of the category
  std::string name;  // "FriendlyName", or "Camera <index>" when it has none
  std::optional<std::string> vid;  // both absent when the device path holds no USB identity
  std::optional<std::string> pid;
};

// The vid and pid (lower-cased) of a DirectShow device path: the first "vid_" with four hex
// digits, then the nearest "pid_" with four hex digits after it, letters of either case.
std::optional<std::pair<std::string, std::string>> usb_identity_in_device_path(std::string_view path);

// The name a DirectShow device is listed under: its friendly name, or "Camera " and its index
// when it has none or an empty one.
std::string directshow_device_name(const std::optional<std::string>& friendly_name, int index);

// One device entry from what the walk read of a device's property bag.
DirectShowDevice directshow_device(int index, const std::optional<std::string>& friendly_name,
                                   const std::optional<std::string>& device_path);

// The text of a child process run to its end.
struct ProcessResult {
  int exit_status = 0;
  std::string out;  // standard output as captured
  std::string err;  // standard error as captured
};

// The program could not be started, or it ran past its time limit and was killed.
class ProcessLaunchError : public OsError {
 public:
  using OsError::OsError;
};

// Runs an argument vector (never through a shell) with a time limit, without a console window.
using ProcessRunner =
    std::function<ProcessResult(const std::vector<std::string>& argv, std::chrono::seconds limit)>;

// The one-line PowerShell script of the fallback listing: one line per present Camera or Image
// class device, its friendly name, U+001F, and its first hardware id.
extern const std::string PNP_SCRIPT;
inline constexpr std::chrono::seconds PNP_TIME_LIMIT{10};

// The fallback listing's command: powershell -NoProfile -NonInteractive -Command <script>.
std::vector<std::string> pnp_command();

// The cameras in the fallback listing's output (UTF-8), one per line that holds a name, U+001F
// and a hardware id with "VID_xxxx" ... "PID_xxxx" (upper-case tags); numbered from 0 in output
// order, a skipped line taking no number.
std::vector<Camera> parse_pnp_output(std::string_view out);

// The fallback listing: runs the command and parses its output. A program that cannot be run or
// times out, or a non-zero exit status, gives an empty list and a warning on "edge.camera_detect".
std::vector<Camera> enumerate_windows_pnp(const ProcessRunner& run);

// The Windows-only calls of the listing.
class WindowsCameraPlatform {
 public:
  virtual ~WindowsCameraPlatform() = default;
  // The DirectShow walk: every device of the video input category in order, or an empty list
  // when the walk failed (it logs its own warning then).
  virtual std::vector<DirectShowDevice> directshow_devices() = 0;
  // The fallback listing (normally `enumerate_windows_pnp` with the platform's process runner).
  virtual std::vector<Camera> pnp_cameras() = 0;
};

// The Windows listing: DirectShow's devices that have a USB identity, with their DirectShow
// indices (gaps left where virtual cameras sit); the fallback listing when the walk found no
// device, or only devices without a USB identity (then with a warning).
std::vector<Camera> enumerate_windows(WindowsCameraPlatform& platform);

}  // namespace velmora::camera
