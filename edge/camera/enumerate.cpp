#include "camera/enumerate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/errors.h"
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

std::vector<Camera> enumerate_linux(const fs::path& class_dir) {
  std::vector<Camera> cams;
  std::error_code ec;
  if (!fs::is_directory(class_dir, ec)) return cams;

  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(class_dir)) names.push_back(entry.path().filename().string());
  } catch (const fs::filesystem_error& e) {
    throw OsError("Cannot list " + class_dir.string() + ": " + e.code().message());  // reaches the caller
  }
  std::sort(names.begin(), names.end());  // as text: video10 comes before video2

  for (const auto& entry : names) {
    const auto index = node_index(entry);
    if (!index) continue;
    const fs::path node = class_dir / entry;
    const auto usb = usb_identity_of(node / "device");
    if (!usb) continue;
    std::string name = entry;
    if (is_regular(node / "name")) {
      if (auto text = try_read_file(node / "name")) name = py_strip(*text);
    }
    cams.push_back(Camera{usb->vid, usb->pid, name, *index, usb->port});
  }
  return cams;
}

std::vector<Camera> enumerate_cameras() {
#ifdef __linux__
  return enumerate_linux("/sys/class/video4linux");
#else
  return {};
#endif
}

}  // namespace velmora::camera
