#pragma once
// The machine's capture endpoints (microphones), each with the stable identity the operator's
// choice is stored under, a display name and its state. Callers are the audio settings routes
// and the code that hands the stored choice to the shared capture.
//
// The listing itself stands behind `EndpointEnumerator`. The rules that turn what an
// enumerator read into entries (skipping endpoints without an id, "Unnamed input", the state
// texts) are platform-neutral and live here, so they hold for every enumerator.
//
// On Windows the endpoints are Core Audio's capture endpoints, identified by their endpoint
// ID. This Linux build lists PortAudio's ALSA capture devices instead (see
// portaudio_layer.h): the id is derived from the ALSA device name, every listed device is
// active, and the name is the one the capture opens the device by.
//
// Stateless: every call enumerates afresh, nothing is cached, nothing is logged; failures go
// to the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace velmora::audio {

// The endpoint list cannot be had here: no enumerator on this platform, or the system refused
// to enumerate. Never turned into an empty list: an empty list means an enumeration ran and
// found no microphone.
class AudioDevicesUnavailable : public Error {
 public:
  using Error::Error;
};

// Endpoint state numbers (the Windows DEVICE_STATE_* values).
inline constexpr std::uint32_t STATE_ACTIVE = 1;
inline constexpr std::uint32_t STATE_DISABLED = 2;
inline constexpr std::uint32_t STATE_NOTPRESENT = 4;
inline constexpr std::uint32_t STATE_UNPLUGGED = 8;

// The name an endpoint without a friendly name (or with an empty one) is listed under.
inline constexpr std::string_view UNNAMED_INPUT = "Unnamed input";

// One capture endpoint as listed.
struct AudioDeviceEntry {
  std::string id;     // opaque, compared exactly, never empty in a listed entry
  std::string name;   // friendly name, or UNNAMED_INPUT
  std::string state;  // "active", "disabled", "not present", "unplugged" or "state <n>"
  bool active = false;  // true exactly in the active state

  // {"id", "name", "state", "active"} in this order.
  Json to_json() const;
  bool operator==(const AudioDeviceEntry&) const = default;
};

// What an enumerator read of one endpoint, before the listing rules apply.
struct EndpointReading {
  std::optional<std::string> id;    // none when it could not be read
  std::optional<std::string> name;  // none when the endpoint has no friendly name
  std::uint32_t state = 0;          // 0 when the state could not be read
};

// Lists the raw endpoints in the system's own order. Throws AudioDevicesUnavailable when the
// system will not enumerate; other errors (an operating-system failure) pass as they are.
class EndpointEnumerator {
 public:
  virtual ~EndpointEnumerator() = default;
  virtual std::vector<EndpointReading> enumerate() = 0;
};

// "active", "disabled", "not present", "unplugged", or "state " and the number in decimal.
std::string endpoint_state_text(std::uint32_t state);

// The entry for one reading, or none when it has no id or an empty one (such an endpoint
// cannot be stored as a choice, so it is left out).
std::optional<AudioDeviceEntry> endpoint_entry(const EndpointReading& reading);

// Every endpoint the enumerator reads that has an id, in its order: never sorted,
// deduplicated or filtered by state.
std::vector<AudioDeviceEntry> list_devices(EndpointEnumerator& enumerator);

// The same through this platform's enumerator (PortAudio's ALSA capture devices on Linux).
std::vector<AudioDeviceEntry> list_devices();

// The first entry whose id equals `endpoint_id` exactly (case-sensitive, no trimming, never by
// name), or none. A none or empty id finds nothing.
std::optional<AudioDeviceEntry> find(const std::vector<AudioDeviceEntry>& devices,
                                     const std::optional<std::string>& endpoint_id);

// The message a Core Audio enumerator raises when IMMDeviceEnumerator::EnumAudioEndpoints
// does not answer S_OK (or gives no collection): the result as eight lower-case unsigned hex
// digits, e.g. "IMMDeviceEnumerator::EnumAudioEndpoints failed (0x80070057)".
std::string enum_endpoints_failure(std::int32_t hresult);

}  // namespace velmora::audio
