#include "camera/v4l2_caps.h"

#include <linux/videodev2.h>

#include "core/errors.h"

namespace velmora::camera {
namespace {

constexpr double rate_of(const v4l2_fract& interval) {
  // An interval is seconds per frame (numerator / denominator); a zero part gives no rate.
  return interval.numerator > 0 && interval.denominator > 0
             ? static_cast<double>(interval.denominator) / interval.numerator
             : 0.0;
}

void add_size(V4l2Device& dev, std::uint32_t pixfmt, const std::string& name, std::uint32_t w, std::uint32_t h,
              std::vector<CapabilityEntry>& out) {
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  bool any = false;
  for (std::uint32_t i = 0;; ++i) {
    v4l2_frmivalenum ival{};
    ival.index = i;
    ival.pixel_format = pixfmt;
    ival.width = w;
    ival.height = h;
    if (dev.query(VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
    any = true;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const double rate = rate_of(ival.discrete);
      out.push_back({name, width, height, rate, rate});
    } else {
      // Stepwise and continuous ranges come in one answer: the shortest interval is the fastest rate.
      out.push_back({name, width, height, rate_of(ival.stepwise.max), rate_of(ival.stepwise.min)});
      break;
    }
  }
  if (!any) out.push_back({name, width, height, 0.0, 0.0});
}

}  // namespace

std::vector<CapabilityEntry> v4l2_caps(V4l2Device& dev) {
  std::vector<CapabilityEntry> out;
  for (std::uint32_t fi = 0;; ++fi) {
    v4l2_fmtdesc fmt{};
    fmt.index = fi;
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev.query(VIDIOC_ENUM_FMT, &fmt) != 0) break;  // EINVAL past the last format
    const std::string name = fourcc_text(fmt.pixelformat);
    for (std::uint32_t si = 0;; ++si) {
      v4l2_frmsizeenum size{};
      size.index = si;
      size.pixel_format = fmt.pixelformat;
      if (dev.query(VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add_size(dev, fmt.pixelformat, name, size.discrete.width, size.discrete.height, out);
      } else {
        const auto& sw = size.stepwise;
        add_size(dev, fmt.pixelformat, name, sw.max_width, sw.max_height, out);
        if (sw.min_width != sw.max_width || sw.min_height != sw.max_height)
          add_size(dev, fmt.pixelformat, name, sw.min_width, sw.min_height, out);
        break;
      }
    }
  }
  return out;
}

std::vector<CapabilityEntry> v4l2_caps_of_index(int index, const std::filesystem::path& dev_dir) {
  if (index < 0) throw ValueError("camera " + std::to_string(index) + ": a capture index is never negative");
  const auto node = v4l2_node_path(index, dev_dir);
  std::unique_ptr<V4l2Device> dev;
  try {
    dev = open_v4l2_device(node);
  } catch (const OsError& e) {
    throw OsError("camera " + std::to_string(index) + ": " + e.what());
  }
  const auto caps = v4l2_device_caps(*dev);
  if (!caps || !is_video_capture(*caps))
    throw ValueError("camera " + std::to_string(index) + ": " + node.string() + " is not a video capture node");
  return v4l2_caps(*dev);
}

}  // namespace velmora::camera
