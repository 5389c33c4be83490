/*
 * Turns raw endpoint readings into listed entries and looks up a stored choice among them. Each
 * reading goes from the enumerator through endpoint_entry, which drops it or completes it, and
 * list_devices gathers the rest. find searches a list the caller already holds and enumerates
 * nothing.
 */
#include "audio/audio_devices.h"

#include <cstdio>

#include "audio/portaudio_layer.h"

namespace velmora::audio {

Json AudioDeviceEntry::to_json() const {
  return Json{{"id", id}, {"name", name}, {"state", state}, {"active", active}};
}

std::string endpoint_state_text(std::uint32_t state) {
  // Values are matched whole, not as bit flags: 3 gives "state 3", and an unread state of 0 gives
  // "state 0".
  switch (state) {
    case STATE_ACTIVE: return "active";
    case STATE_DISABLED: return "disabled";
    case STATE_NOTPRESENT: return "not present";
    case STATE_UNPLUGGED: return "unplugged";
    default: return "state " + std::to_string(state);
  }
}

std::optional<AudioDeviceEntry> endpoint_entry(const EndpointReading& reading) {
  if (!reading.id || reading.id->empty()) return std::nullopt;
  AudioDeviceEntry e;
  e.id = *reading.id;
  e.name = reading.name && !reading.name->empty() ? *reading.name : std::string(UNNAMED_INPUT);
  e.state = endpoint_state_text(reading.state);
  e.active = reading.state == STATE_ACTIVE;
  return e;
}

std::vector<AudioDeviceEntry> list_devices(EndpointEnumerator& enumerator) {
  std::vector<AudioDeviceEntry> out;
  for (const EndpointReading& r : enumerator.enumerate()) {
    if (auto e = endpoint_entry(r)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<AudioDeviceEntry> list_devices() {
  PortAudioEndpointEnumerator enumerator;
  return list_devices(enumerator);
}

std::optional<AudioDeviceEntry> find(const std::vector<AudioDeviceEntry>& devices,
                                     const std::optional<std::string>& endpoint_id) {
  if (!endpoint_id || endpoint_id->empty()) return std::nullopt;
  for (const AudioDeviceEntry& e : devices) {
    // Returns a copy, so the result stays valid after the list is gone.
    if (e.id == *endpoint_id) return e;
  }
  return std::nullopt;
}

std::string enum_endpoints_failure(std::int32_t hresult) {
  // Eight digits plus the terminating null. The unsigned cast keeps the bit pattern, so -1 prints
  // as ffffffff and 5 as 00000005.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(static_cast<std::uint32_t>(hresult)));
  return std::string("IMMDeviceEnumerator::EnumAudioEndpoints failed (0x") + hex + ")";
}

}  // namespace velmora::audio
