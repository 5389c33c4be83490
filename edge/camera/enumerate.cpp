#include "camera/enumerate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "camera/v4l2_device.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/text.h"

namespace velmora::camera {
namespace fs = std::filesystem;
namespace {

constexpr int USB_DIR_SEARCH_DEPTH = 8;  // the link's target and up to 7 ancestors

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// "video12" -> 12; anything else -> absent.
std::optional<int> node_index(const std::string& name) {
  static const std::string prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string digits = name.substr(prefix.size());
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoi(digits);
}

struct UsbIdentity {
  std::string vid, pid, port;
};

std::optional<UsbIdentity> usb_identity_of(const fs::path& device_link) {
  std::error_code ec;
  if (!fs::exists(device_link, ec)) return std::nullopt;  // missing or dangling link
  fs::path cur = fs::canonical(device_link, ec);
  if (ec) return std::nullopt;
  for (int step = 0; step < USB_DIR_SEARCH_DEPTH; ++step) {
    if (is_regular(cur / "idVendor") && is_regular(cur / "idProduct")) {
      const auto vid = try_read_file(cur / "idVendor");
      if (!vid) return std::nullopt;
      const auto pid = try_read_file(cur / "idProduct");
      if (!pid) return std::nullopt;
      return UsbIdentity{ascii_lower(py_strip(*vid)), ascii_lower(py_strip(*pid)), cur.filename().string()};
    }
    const fs::path parent = cur.parent_path();
    if (parent == cur || parent == cur.root_path()) return std::nullopt;
    cur = parent;
  }
  return std::nullopt;
}

}  // namespace

CaptureProbe v4l2_capture_probe(const fs::path& dev_dir) {
  return [dev_dir](int index) {
    try {
      auto dev = open_v4l2_device(v4l2_node_path(index, dev_dir));
      const auto caps = v4l2_device_caps(*dev);
      return caps.has_value() && is_video_capture(*caps);
    } catch (const OsError& e) {
      get_logger("edge.camera_detect")->debug("Camera listing skips index {}: {}", index, e.what());
      return false;
    }
  };
}

std::vector<Camera> enumerate_linux(const fs::path& class_dir, const CaptureProbe& probe) {
  std::vector<Camera> cams;
  std::error_code ec;
  if (!fs::is_directory(class_dir, ec)) return cams;

  struct Node {
    int index;
    fs::path path;
  };
  std::vector<Node> nodes;
  try {
    for (const auto& entry : fs::directory_iterator(class_dir)) {
      if (auto index = node_index(entry.path().filename().string())) nodes.push_back({*index, entry.path()});
    }
  } catch (const fs::filesystem_error& e) {
    throw OsError("Cannot list " + class_dir.string() + ": " + e.code().message());  // reaches the caller
  }
  // The capture index is the node's number, so order by it: a text sort would put video10 first.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.index < b.index; });

  for (const auto& node : nodes) {
    const auto usb = usb_identity_of(node.path / "device");
    if (!usb) continue;
    if (!probe(node.index)) continue;
    std::string name = node.path.filename().string();
    if (is_regular(node.path / "name")) {
      if (auto text = try_read_file(node.path / "name")) name = py_strip(*text);
    }
    cams.push_back(Camera{usb->vid, usb->pid, name, node.index, usb->port});
  }
  return cams;
}

std::vector<Camera> enumerate_cameras() {
#ifdef __linux__
  return enumerate_linux("/sys/class/video4linux", v4l2_capture_probe());
#else
  return {};
#endif
}

}  // namespace velmora::camera
