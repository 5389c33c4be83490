#include "camera/usb_link.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"

namespace velmora::camera {
namespace fs = std::filesystem;
namespace {

Logger log() { return get_logger("velmora.usb_link"); }

std::string read_attr(const fs::path& p) {
  auto text = try_read_file(p);
  if (!text) throw OsError("cannot read " + p.string());
  return py_strip(*text);
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

int whole_number(const std::string& text, const fs::path& file) {
  std::string digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  if (!all_digits(digits) || digits.size() > 9)
    throw ValueError(file.string() + " does not hold a whole number: '" + text + "'");
  return std::stoi(text);
}

// "3.20" -> 0x0320: major in the high byte, the two minor digits as BCD nibbles.
int bcd_version(const std::string& text, const fs::path& file, int& major) {
  const auto dot = text.find('.');
  const std::string major_text = text.substr(0, dot);
  const std::string minor = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (dot == std::string::npos || minor.find('.') != std::string::npos || !all_digits(major_text) ||
      major_text.size() > 3 || minor.size() != 2 || !all_digits(minor))
    throw ValueError(file.string() + " does not hold a USB version such as 2.00: '" + text + "'");
  major = std::stoi(major_text);
  return (major << 8) | ((minor[0] - '0') << 4) | (minor[1] - '0');
}

int speed_code_mbps(int code) {
  switch (code) {
    case 0: return 2;  // Low speed is 1.5 Mbit/s, reported as a whole 2
    case 1: return 12;
    case 2: return 480;
    case 3: return 5000;
    default: return 0;
  }
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

}  // namespace

Json UsbLink::to_json() const {
  Json j{{"link_mbps", link_mbps}, {"link", link},       {"capable_mbps", capable_mbps}, {"capable", capable},
         {"bcd_usb", bcd_usb},     {"status", status},   {"limited", limited},           {"source", source}};
  if (instance_id) j["instance_id"] = *instance_id;
  if (hub) j["hub"] = *hub;
  if (port) j["port"] = *port;
  return j;
}

std::string link_name(int mbps) {
  switch (mbps) {
    case 12: return "USB 1.1 Full speed";
    case 480: return "USB 2.0 High speed";
    case 5000: return "USB 3 Gen 1";
    case 10000: return "USB 3 Gen 2";
    case 20000: return "USB 3 Gen 2x2";
    default: return std::to_string(mbps) + " Mbit/s";
  }
}

UsbLink usb_result(int link_mbps, int capable_mbps, int bcd_usb, const std::string& status,
                   const std::string& source) {
  UsbLink r;
  r.link_mbps = link_mbps;
  r.link = link_name(link_mbps);
  r.capable_mbps = capable_mbps;
  r.capable = link_name(capable_mbps);
  r.bcd_usb = bcd_usb;
  r.status = status;
  r.limited = capable_mbps > link_mbps;
  r.source = source;
  return r;
}

HubPortAnswer parse_node_connection_info(const std::vector<std::uint8_t>& buffer, std::uint32_t v2_flags) {
  if (buffer.size() < 35)
    throw ValueError("NODE_CONNECTION_INFORMATION_EX answer is " + std::to_string(buffer.size()) +
                     " bytes, too short to hold the connection status");
  HubPortAnswer q;
  q.bcd_usb = static_cast<int>(buffer[6] | (buffer[7] << 8));
  q.speed = buffer[23];
  q.status = le32(buffer, 31);  // offset 31, not 32: the structure is packed
  q.flags = v2_flags;
  return q;
}

UsbLink decode_hub_answer(const HubPortAnswer& q) {
  const int link = (q.flags & 4) ? 10000 : (q.flags & 1) ? 5000 : speed_code_mbps(q.speed);
  const int capable = (q.flags & 8) ? 10000 : (q.flags & 2) ? 5000 : link;
  return usb_result(link, capable, q.bcd_usb, q.status == 1 ? "connected" : "failed", "hub");
}

std::optional<std::string> select_usb_instance(const std::vector<std::string>& instance_ids,
                                               const std::string& vid, const std::string& pid) {
  const std::string prefix = "USB\\VID_" + ascii_upper(vid) + "&PID_" + ascii_upper(pid) + "\\";
  for (const auto& id : instance_ids) {
    const std::string u = ascii_upper(id);
    if (u.rfind(prefix, 0) == 0 && u.find("&MI_") == std::string::npos) return id;
  }
  return std::nullopt;
}

Json usb_link_linux(const std::string& vid, const std::string& pid, const std::optional<std::string>& usb_port,
                    const fs::path& root) {
  std::optional<fs::path> device;
  std::error_code ec;
  if (usb_port && !usb_port->empty() && fs::is_directory(root / *usb_port, ec)) device = root / *usb_port;
  if (!device) {
    std::error_code list_ec;
    fs::directory_iterator it(root, list_ec);
    if (list_ec) throw OsError("cannot list " + root.string() + ": " + list_ec.message());
    for (const auto& entry : it) {
      const auto v = try_read_file(entry.path() / "idVendor");
      if (!v) continue;
      const auto p = try_read_file(entry.path() / "idProduct");
      if (!p) continue;
      if (ascii_lower(py_strip(*v)) == vid && ascii_lower(py_strip(*p)) == pid) {
        device = entry.path();
        break;
      }
    }
  }
  if (!device) return Json{{"error", "no USB device " + vid + ":" + pid + " under " + root.string()}};

  const int link = whole_number(read_attr(*device / "speed"), *device / "speed");
  int major = 0;
  const int bcd = bcd_version(read_attr(*device / "version"), *device / "version", major);
  const int version_capability = major >= 3 ? 5000 : bcd >= 0x0200 ? 480 : 12;
  // A device running faster than its version's base rate (USB 3.2 on a 10000 link) is capable of that.
  const int capable = std::max(version_capability, link);
  return usb_result(link, capable, bcd, "connected", "sysfs").to_json();
}

Json usb_link_at(const fs::path& root, const std::string& vid, const std::string& pid,
                 const std::optional<std::string>& usb_port) {
  try {
    return usb_link_linux(vid, pid, usb_port, root);
  } catch (const std::exception& e) {
    log()->warn("USB link query failed for {}:{}: {}", vid, pid, e.what());
    return Json{{"error", e.what()}};
  }
}

Json usb_link(const std::string& vid, const std::string& pid, const std::optional<std::string>& usb_port) {
#ifdef __linux__
  return usb_link_at("/sys/bus/usb/devices", vid, pid, usb_port);
#else
  (void)usb_port;
  const std::string text = "the USB link query is not available on this platform";
  log()->warn("USB link query failed for {}:{}: {}", vid, pid, text);
  return Json{{"error", text}};
#endif
}

}  // namespace velmora::camera
