#include "ptz/ptz.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <opencv2/videoio.hpp>

#include "core/logging.h"

namespace velmora::ptz {
namespace {

const Logger& log() {
  static const Logger l = get_logger("edge.ptz");
  return l;
}

int cv_property(PtzProperty p) {
  switch (p) {
    case PtzProperty::pan: return cv::CAP_PROP_PAN;
    case PtzProperty::tilt: return cv::CAP_PROP_TILT;
    case PtzProperty::zoom: return cv::CAP_PROP_ZOOM;
  }
  return cv::CAP_PROP_PAN;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

class V4l2ControlProbe : public PanTiltControlProbe {
 public:
  bool has_pan_tilt(const std::string& device_path) override {
    int fd = ::open(device_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    auto offered = [fd](unsigned id) {
      v4l2_queryctrl q{};
      q.id = id;
      int r;
      do {
        r = ::ioctl(fd, VIDIOC_QUERYCTRL, &q);
      } while (r < 0 && errno == EINTR);
      return r == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED);
    };
    bool ok = offered(V4L2_CID_PAN_ABSOLUTE) && offered(V4L2_CID_TILT_ABSOLUTE);
    ::close(fd);
    return ok;
  }
};

}  // namespace

double OpenCvPtzCapture::get(PtzProperty property) { return cap_.get(cv_property(property)); }

bool OpenCvPtzCapture::set(PtzProperty property, double value) { return cap_.set(cv_property(property), value); }

double scale_for_backend(std::string_view backend_name) {
  if (backend_name == "dshow") return 1.0;
  if (backend_name == "v4l2") return ARCSEC_PER_DEG;
  if (backend_name == "msmf") {
    throw PTZUnavailable(
        "PTZ is not available on the MSMF backend: it reports pan and tilt as 0.0 regardless of gimbal "
        "position. Set camera.backend to 'dshow' in edge_settings.json to use PTZ on Windows.");
  }
  throw PTZUnavailable("Unknown capture backend '" + std::string(backend_name) + "' for PTZ.");
}

bool is_available(std::string_view backend_name) {
  try {
    scale_for_backend(backend_name);
    return true;
  } catch (const PTZUnavailable&) {
    return false;
  }
}

PtzReading read_state(PtzCapture* cap, std::string_view backend_name) {
  const double scale = scale_for_backend(backend_name);
  if (!cap) throw ValueError("read_state called with no capture handle");
  PtzReading r;
  r.pan_deg = cap->get(PtzProperty::pan) / scale;
  r.tilt_deg = cap->get(PtzProperty::tilt) / scale;
  r.zoom = cap->get(PtzProperty::zoom);
  return r;
}

bool set_pan_tilt(PtzCapture* cap, std::string_view backend_name, double pan_deg, double tilt_deg) {
  const double scale = scale_for_backend(backend_name);
  if (!cap) throw ValueError("set_pan_tilt called with no capture handle");
  const bool pan_ok = cap->set(PtzProperty::pan, pan_deg * scale);
  const bool tilt_ok = cap->set(PtzProperty::tilt, tilt_deg * scale);
  if (!pan_ok || !tilt_ok) {
    log()->warn("PTZ write rejected: pan={:.1f} accepted={}, tilt={:.1f} accepted={}", pan_deg, py_bool(pan_ok),
                tilt_deg, py_bool(tilt_ok));
  }
  return pan_ok && tilt_ok;
}

bool set_zoom(PtzCapture* cap, double zoom) {
  if (!cap) throw ValueError("set_zoom called with no capture handle");
  const bool ok = cap->set(PtzProperty::zoom, zoom);
  if (!ok) log()->warn("Zoom write rejected: {:.0f}", zoom);
  return ok;
}

bool center(PtzCapture* cap, std::string_view backend_name) { return set_pan_tilt(cap, backend_name, 0.0, 0.0); }

std::unique_ptr<PanTiltControlProbe> make_v4l2_control_probe() { return std::make_unique<V4l2ControlProbe>(); }

void require_pan_tilt_controls(std::string_view backend_name, const std::string& device_path,
                               PanTiltControlProbe& probe) {
  scale_for_backend(backend_name);
  if (backend_name == "v4l2" && !probe.has_pan_tilt(device_path)) {
    throw PTZUnavailable("camera has no pan/tilt control");
  }
}

}  // namespace velmora::ptz
