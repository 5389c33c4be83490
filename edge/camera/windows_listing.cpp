#include "camera/windows_listing.h"

#include <cctype>

#include "core/logging.h"
#include "core/text.h"

namespace velmora::camera {
namespace {

Logger log() { return get_logger("edge.camera_detect"); }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool tag_at(std::string_view s, std::size_t i, std::string_view tag, bool any_case) {
  if (i + tag.size() > s.size()) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    char c = s[i + k];
    if (any_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != tag[k]) return false;
  }
  return true;
}

bool tagged_hex4_at(std::string_view s, std::size_t i, std::string_view tag, bool any_case) {
  if (!tag_at(s, i, tag, any_case) || i + tag.size() + 4 > s.size()) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!is_hex(s[i + tag.size() + k])) return false;
  }
  return true;
}

// "VID_(4 hex).*?PID_(4 hex)": the leftmost vendor tag that has a product tag after it (on the
// same line), paired with the nearest such product tag.
std::optional<std::pair<std::string, std::string>> find_vid_pid(std::string_view s, bool any_case) {
  for (std::size_t i = 0; i + 8 <= s.size(); ++i) {
    if (!tagged_hex4_at(s, i, "VID_", any_case)) continue;
    for (std::size_t j = i + 8; j + 8 <= s.size(); ++j) {
      if (s[j] == '\n') break;
      if (tagged_hex4_at(s, j, "PID_", any_case)) {
        return std::make_pair(ascii_lower(s.substr(i + 4, 4)), ascii_lower(s.substr(j + 4, 4)));
      }
    }
  }
  return std::nullopt;
}

// --- UTF-8 text as code points, so that line ends and white space follow the listing's rules. ---

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');  // an undecodable byte stands as the replacement character
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_white(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || (c >= 0x1C && c <= 0x1F) ||
         c == U' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr char32_t UNIT_SEPARATOR = 0x1F;

}  // namespace

std::optional<std::pair<std::string, std::string>> usb_identity_in_device_path(std::string_view path) {
  return find_vid_pid(path, /*any_case=*/true);
}

std::string directshow_device_name(const std::optional<std::string>& friendly_name, int index) {
  if (friendly_name && !friendly_name->empty()) return *friendly_name;
  return "Camera " + std::to_string(index);
}

DirectShowDevice directshow_device(int index, const std::optional<std::string>& friendly_name,
                                   const std::optional<std::string>& device_path) {
  DirectShowDevice dev{index, directshow_device_name(friendly_name, index), std::nullopt, std::nullopt};
  if (auto id = usb_identity_in_device_path(device_path.value_or(""))) {
    dev.vid = id->first;
    dev.pid = id->second;
  }
  return dev;
}

const std::string PNP_SCRIPT =
    "Get-PnpDevice -PresentOnly | Where-Object { $_.Class -eq 'Camera' -or $_.Class -eq 'Image' } | "
    "ForEach-Object {   $id = (Get-PnpDeviceProperty -InstanceId $_.InstanceId     "
    "-KeyName 'DEVPKEY_Device_HardwareIds').Data;   if ($id -is [array]) { $id = $id[0] };   "
    "Write-Output (\"$($_.FriendlyName)\x1f$id\") }";

std::vector<std::string> pnp_command() {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", PNP_SCRIPT};
}

std::vector<Camera> parse_pnp_output(std::string_view out) {
  std::vector<Camera> cams;
  const std::u32string text = decode_utf8(out);
  std::size_t pos = 0;
  int index = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_line_break(text[end])) ++end;
    std::size_t b = pos, e = end;
    while (b < e && is_white(text[b])) ++b;
    while (e > b && is_white(text[e - 1])) --e;
    // The next line starts after the break; CR LF is one break.
    pos = end + 1;
    if (end < text.size() && text[end] == U'\r' && pos < text.size() && text[pos] == U'\n') ++pos;

    const std::u32string_view line(text.data() + b, e - b);
    const auto sep = line.find(UNIT_SEPARATOR);
    if (line.empty() || sep == std::u32string_view::npos) continue;
    const std::string name = encode_utf8(line.substr(0, sep));
    const std::string hardware_id = encode_utf8(line.substr(sep + 1));
    const auto id = find_vid_pid(hardware_id, /*any_case=*/false);
    if (!id) continue;
    cams.push_back(Camera{id->first, id->second, name, index, std::nullopt});
    ++index;
  }
  return cams;
}

std::vector<Camera> enumerate_windows_pnp(const ProcessRunner& run) {
  ProcessResult result;
  try {
    result = run(pnp_command(), PNP_TIME_LIMIT);
  } catch (const ProcessLaunchError& e) {
    log()->warn("Windows camera enumeration failed: {}", e.what());
    return {};
  }
  if (result.exit_status != 0) {
    log()->warn("Get-PnpDevice returned {}: {}", result.exit_status, result.err);
    return {};
  }
  return parse_pnp_output(result.out);
}

std::vector<Camera> enumerate_windows(WindowsCameraPlatform& platform) {
  const auto devices = platform.directshow_devices();
  if (devices.empty()) return platform.pnp_cameras();
  std::vector<Camera> cams;
  for (const auto& dev : devices) {
    if (dev.vid && dev.pid) cams.push_back(Camera{*dev.vid, *dev.pid, dev.name, dev.index, std::nullopt});
  }
  if (!cams.empty()) return cams;
  log()->warn("DirectShow enumerated {} device(s) but none had a USB identity; falling back to Get-PnpDevice",
              devices.size());
  return platform.pnp_cameras();
}

}  // namespace velmora::camera
