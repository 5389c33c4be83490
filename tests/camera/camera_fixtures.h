#pragma once
// Shared inputs of the camera tests: a fake sysfs tree (video4linux class entries linked into a
// USB device tree) and a V4L2 device that answers from recorded driver answers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <linux/videodev2.h>

#include "camera/v4l2_device.h"
#include "support/temp_dir.h"

namespace velmora::camera::testing {

// A sysfs-like tree: <root>/devices/... holds USB device directories, <root>/class/video4linux
// holds the node entries whose "device" links point into it, and <root>/bus/usb/devices holds
// links to the USB devices as the kernel lays them out.
class FakeSysfs {
 public:
  std::filesystem::path class_dir() const { return tmp_ / "class/video4linux"; }
  std::filesystem::path usb_devices_dir() const { return tmp_ / "bus/usb/devices"; }
  std::filesystem::path root() const { return tmp_.path(); }

  // A USB device directory under devices/ (e.g. "pci0000:00/usb2/2-2"), with its id files and
  // its "speed" and "version" attributes (empty text leaves a file out), linked from
  // bus/usb/devices/<its name>.
  std::filesystem::path usb_device(const std::string& rel, const std::string& vid, const std::string& pid,
                                   const std::string& speed = "480\n", const std::string& version = " 2.00\n") {
    const auto dir = tmp_ / ("devices/" + rel);
    std::filesystem::create_directories(dir);
    if (!vid.empty()) tmp_.write("devices/" + rel + "/idVendor", vid);
    if (!pid.empty()) tmp_.write("devices/" + rel + "/idProduct", pid);
    if (!speed.empty()) tmp_.write("devices/" + rel + "/speed", speed);
    if (!version.empty()) tmp_.write("devices/" + rel + "/version", version);
    std::filesystem::create_directories(usb_devices_dir());
    const auto link = usb_devices_dir() / dir.filename();
    if (!std::filesystem::exists(std::filesystem::symlink_status(link)))
      std::filesystem::create_directory_symlink(dir, link);
    return dir;
  }

  // A plain directory under devices/ (an interface directory, a non-USB parent).
  std::filesystem::path plain_dir(const std::string& rel) {
    const auto dir = tmp_ / ("devices/" + rel);
    std::filesystem::create_directories(dir);
    return dir;
  }

  // A class entry "videoN" whose "device" link points at devices/<target_rel>; `name` is the
  // content of its "name" file (nullptr: no such file).
  void node(const std::string& entry, const std::string& target_rel, const char* name) {
    const auto dir = class_dir() / entry;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directory_symlink(tmp_ / ("devices/" + target_rel), dir / "device");
    if (name) tmp_.write("class/video4linux/" + entry + "/name", name);
  }

 private:
  velmora::testing::TempDir tmp_;
};

// A V4L2 node that answers from recorded answers: its capabilities, its formats, each format's
// frame sizes and each size's frame intervals; EINVAL past the end of every list.
class RecordedV4l2Device : public V4l2Device {
 public:
  std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
  std::uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<std::uint32_t> formats;
  std::map<std::uint32_t, std::vector<v4l2_frmsizeenum>> sizes;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::vector<v4l2_frmivalenum>> intervals;
  std::set<unsigned long> requests_seen;

  static v4l2_frmsizeenum discrete_size(std::uint32_t w, std::uint32_t h) {
    v4l2_frmsizeenum s{};
    s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s.discrete = {w, h};
    return s;
  }
  static v4l2_frmivalenum discrete_interval(std::uint32_t num, std::uint32_t den) {
    v4l2_frmivalenum i{};
    i.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    i.discrete = {num, den};
    return i;
  }
  static v4l2_frmivalenum continuous_interval(v4l2_fract min, v4l2_fract max) {
    v4l2_frmivalenum i{};
    i.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    i.stepwise.min = min;
    i.stepwise.max = max;
    i.stepwise.step = {1, 1};
    return i;
  }

  void add(std::uint32_t fmt, std::uint32_t w, std::uint32_t h, std::vector<v4l2_frmivalenum> ivals) {
    if (std::find(formats.begin(), formats.end(), fmt) == formats.end()) formats.push_back(fmt);
    sizes[fmt].push_back(discrete_size(w, h));
    intervals[{fmt, w, h}] = std::move(ivals);
  }

  int query(unsigned long request, void* arg) override {
    requests_seen.insert(request);
    if (request == VIDIOC_QUERYCAP) {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof *cap);
      cap->capabilities = capabilities;
      cap->device_caps = device_caps;
      return 0;
    }
    if (request == VIDIOC_ENUM_FMT) {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats.size()) return EINVAL;
      f->pixelformat = formats[f->index];
      return 0;
    }
    if (request == VIDIOC_ENUM_FRAMESIZES) {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      auto it = sizes.find(s->pixel_format);
      if (it == sizes.end() || s->index >= it->second.size()) return EINVAL;
      const auto index = s->index;
      *s = it->second[index];
      s->index = index;
      s->pixel_format = it->first;
      return 0;
    }
    if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
      auto* i = static_cast<v4l2_frmivalenum*>(arg);
      auto it = intervals.find({i->pixel_format, i->width, i->height});
      if (it == intervals.end() || i->index >= it->second.size()) return EINVAL;
      const auto keep = *i;
      *i = it->second[keep.index];
      i->index = keep.index;
      i->pixel_format = keep.pixel_format;
      i->width = keep.width;
      i->height = keep.height;
      return 0;
    }
    return ENOTTY;  // anything else, such as starting a stream, is not expected of a query
  }
};

}  // namespace velmora::camera::testing
