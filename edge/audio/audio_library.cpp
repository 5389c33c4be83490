/*
 * Turns block status bits and device names into text for logs and errors, and finds a device's
 * present index by its name. The lookup works through the AudioLibrary interface: it resolves the
 * layer's host API to an index first, then scans the devices for inputs under that index. Nothing
 * is kept between calls, so every lookup sees the list the library gives at that moment.
 */
#include "audio/audio_library.h"

#include <cstdio>

namespace velmora::audio {

std::string status_text(unsigned long flags) {
  static constexpr std::pair<unsigned long, const char*> NAMES[] = {
      {STATUS_INPUT_UNDERFLOW, "input underflow"}, {STATUS_INPUT_OVERFLOW, "input overflow"},
      {STATUS_OUTPUT_UNDERFLOW, "output underflow"}, {STATUS_OUTPUT_OVERFLOW, "output overflow"},
      {STATUS_PRIMING_OUTPUT, "priming output"}};
  std::string out;
  // Each named bit is cleared from `rest`, so only unknown bits reach the hex part: 0x22 gives
  // "input overflow, 0x20".
  unsigned long rest = flags;
  for (const auto& [bit, name] : NAMES) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
    rest &= ~bit;
  }
  if (rest != 0) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", rest);
    if (!out.empty()) out += ", ";
    out += hex;
  }
  return out;
}

std::string quoted_in(const std::string& text, char q) {
  std::string out(1, q);
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte above 0x7f is negative and would pass the `< 0x20` test
    // below; as unsigned it does not.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == q) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;  // UTF-8 bytes of a non-ASCII name are kept as they are
    }
  }
  out += q;
  return out;
}

std::string quoted(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // Double quotes spare the escaping of an apostrophe; a text holding both kinds goes in single
  // quotes with its apostrophes escaped.
  return quoted_in(text, has_single && !has_double ? '"' : '\'');
}

std::optional<int> find_input_device(AudioLibrary& library, const std::string& name) {
  const std::string host = library.host_api();
  const std::vector<std::string> hosts = library.host_api_names();
  std::optional<int> host_index;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i] == host) {
      host_index = static_cast<int>(i);
      break;
    }
  }
  if (!host_index) {
    std::string offered;
    for (const std::string& h : hosts) offered += (offered.empty() ? "" : ", ") + h;
    throw AudioInputUnavailable("PortAudio has no " + host + " host API here; it offers " + offered);
  }
  // All matches are collected instead of stopping at the first, since a second one must turn the
  // lookup into a refusal.
  std::vector<int> matches;
  const int count = library.device_count();
  for (int i = 0; i < count; ++i) {
    const AudioDeviceInfo d = library.device_info(i);
    if (d.max_input_channels >= 1 && d.host_api == *host_index && d.name == name) matches.push_back(i);
  }
  if (matches.size() > 1) {
    throw AudioInputUnavailable(std::to_string(matches.size()) + " audio inputs are called " + quoted(name) +
                                "; refusing to guess which one was meant");
  }
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

}  // namespace velmora::audio
