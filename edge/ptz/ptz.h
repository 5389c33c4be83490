#pragma once
// Pan, tilt and zoom of a motorised camera through the capture handle the frame pipeline holds
// open (the UVC absolute pan/tilt/zoom controls, as the capture library's PAN, TILT and ZOOM
// properties). Callers work in degrees; this unit converts to each capture backend's units:
// degrees on "dshow", arc-seconds (3600 a degree) on "v4l2", and refused on "msmf" (which
// answers a flat 0.0 wherever the gimbal points) and on any other backend. Zoom is the raw
// backend value everywhere (100 = 1x). Plain functions, no state; all but is_available must be
// called from the one thread that owns the capture handle.
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace cv {
class VideoCapture;
}

namespace velmora::ptz {

inline constexpr double ARCSEC_PER_DEG = 3600.0;

// PTZ asked for on a backend (or a camera) that cannot deliver it.
class PTZUnavailable : public Error {
 public:
  using Error::Error;
};

// One reading of the gimbal: pan and tilt in degrees, zoom raw (100 = 1x). Never made up.
struct PtzReading {
  double pan_deg = 0;
  double tilt_deg = 0;
  double zoom = 0;
  Json to_json() const { return Json{{"pan_deg", pan_deg}, {"tilt_deg", tilt_deg}, {"zoom", zoom}}; }
};

enum class PtzProperty { pan, tilt, zoom };

// The three capture properties this unit reads and writes; the real one wraps an open
// cv::VideoCapture, tests put a simulated gimbal behind it.
class PtzCapture {
 public:
  virtual ~PtzCapture() = default;
  virtual double get(PtzProperty property) = 0;
  virtual bool set(PtzProperty property, double value) = 0;
};

// The capture library's handle (not owned; must outlive this object).
class OpenCvPtzCapture : public PtzCapture {
 public:
  explicit OpenCvPtzCapture(cv::VideoCapture& cap) : cap_(cap) {}
  double get(PtzProperty property) override;
  bool set(PtzProperty property, double value) override;

 private:
  cv::VideoCapture& cap_;
};

// Whether PTZ can be driven on this backend (exact, case-sensitive name).
bool is_available(std::string_view backend_name);

// Units per degree for the backend; throws PTZUnavailable for "msmf" and unknown names.
double scale_for_backend(std::string_view backend_name);

// Reads pan, tilt, zoom (in that order). `cap` null: ValueError "read_state called with no
// capture handle" (after the backend check).
PtzReading read_state(PtzCapture* cap, std::string_view backend_name);

// Writes pan then tilt (tilt even when pan was refused); true only when both were accepted.
// A refusal logs one warning.
bool set_pan_tilt(PtzCapture* cap, std::string_view backend_name, double pan_deg, double tilt_deg);

// Writes the raw zoom on any backend; true when accepted.
bool set_zoom(PtzCapture* cap, double zoom);

// set_pan_tilt at (0, 0); zoom untouched.
bool center(PtzCapture* cap, std::string_view backend_name);

// Whether a V4L2 device node offers the absolute pan and tilt controls (VIDIOC_QUERYCTRL, no
// streaming). A camera without them makes the capture library read -1, which a follower would
// chase as a real angle, so PTZ only counts as connected after this probe.
class PanTiltControlProbe {
 public:
  virtual ~PanTiltControlProbe() = default;
  virtual bool has_pan_tilt(const std::string& device_path) = 0;
};
std::unique_ptr<PanTiltControlProbe> make_v4l2_control_probe();

// Throws PTZUnavailable("camera has no pan/tilt control") when the backend is "v4l2" and the
// probe finds no pan/tilt control on the device; other backends only need is_available.
void require_pan_tilt_controls(std::string_view backend_name, const std::string& device_path,
                               PanTiltControlProbe& probe);

}  // namespace velmora::ptz
