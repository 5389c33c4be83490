#pragma once
// The USB link the camera really runs on. A USB 3 camera behind a USB 2 port, cable or front
// header still enumerates, opens and accepts every mode, then delivers only part of the frames;
// only the bus shows why. `usb_link` reports the negotiated rate, what the device itself could
// do, and `limited` when the port holds it back. On Linux the answer comes from sysfs; the
// Windows hub query's decoding rules are here too (the hub calls themselves are Windows-only).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace velmora::camera {

// The camera's USB link. `to_json` writes the first eight keys in this order, then the three
// Windows-only keys when they are present.
struct UsbLink {
  int link_mbps = 0;     // the rate the port runs at now, Mbit/s
  std::string link;      // its name ("USB 2.0 High speed", or "<n> Mbit/s")
  int capable_mbps = 0;  // the fastest rate the device itself supports, Mbit/s
  std::string capable;   // its name
  int bcd_usb = 0;       // the device descriptor's USB version (0x0320 for USB 3.2)
  std::string status;    // "connected", or "failed" when the hub saw the port fail
  bool limited = false;  // capable_mbps > link_mbps
  std::string source;    // "hub" (Windows) or "sysfs" (Linux)
  std::optional<std::string> instance_id;  // Windows: the camera's USB device instance id
  std::optional<std::string> hub;          // Windows: the parent hub's instance id
  std::optional<int> port;                 // Windows: the camera's port number on that hub

  Json to_json() const;
};

// The name of a link rate: 12, 480, 5000, 10000, 20000 have names, any other rate is
// "<n> Mbit/s".
std::string link_name(int mbps);

// The eight-key record both platforms build.
UsbLink usb_result(int link_mbps, int capable_mbps, int bcd_usb, const std::string& status,
                   const std::string& source);

// The raw answer of a hub's two node-connection-information requests (Windows).
struct HubPortAnswer {
  std::uint32_t status = 0;  // USB_CONNECTION_STATUS; 1 = connected
  int speed = 0;             // USB_DEVICE_SPEED code of the first request
  int bcd_usb = 0;
  std::uint32_t flags = 0;   // the V2 request's flags word
};

// Reads the first request's packed 755-byte answer: bcdUSB at offset 6, the speed code at 23 and
// the connection status at 31 (little-endian). Throws ValueError for a shorter buffer.
HubPortAnswer parse_node_connection_info(const std::vector<std::uint8_t>& buffer, std::uint32_t v2_flags);

// The record of a hub answer: the V2 flags tell USB 3 from USB 2 (the first request's speed code
// cannot be trusted for SuperSpeed), the speed code decides below that. Source "hub".
UsbLink decode_hub_answer(const HubPortAnswer& q);

// The instance id a Windows hub query measures: the first of `instance_ids` that starts with
// "USB\VID_<VID>&PID_<PID>\" (compared in upper case) and is not an interface function ("&MI_").
std::optional<std::string> select_usb_instance(const std::vector<std::string>& instance_ids,
                                               const std::string& vid, const std::string& pid);

// The Linux link from a USB devices directory (normally "/sys/bus/usb/devices"): the device is
// <root>/<usb_port> when that directory exists, else the first entry whose idVendor and
// idProduct match; its "speed" and "version" give the record (source "sysfs"). No matching
// device gives {error: "no USB device <vid>:<pid> under <root>"}; unreadable or malformed speed
// or version files throw.
Json usb_link_linux(const std::string& vid, const std::string& pid, const std::optional<std::string>& usb_port,
                    const std::filesystem::path& root = "/sys/bus/usb/devices");

// The camera's link, or {error: text}; never throws. A failure of the query is logged as a
// warning on "velmora.usb_link"; a camera that is simply not present is not.
Json usb_link(const std::string& vid, const std::string& pid, const std::optional<std::string>& usb_port = std::nullopt);

// `usb_link` on another devices directory (for the detection's tests and tools).
Json usb_link_at(const std::filesystem::path& root, const std::string& vid, const std::string& pid,
                 const std::optional<std::string>& usb_port);

}  // namespace velmora::camera
