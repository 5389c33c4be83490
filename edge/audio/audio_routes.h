#pragma once
// The operator's seven audio settings and the dashboard's audio routes: the settings write,
// the list of capture endpoints, the capture status and the live stream (audio_stream.h). It
// also keeps the shared capture in line with the settings and sends the "audio_settings" live
// message after every write.
//
// Sound out is played by the pages; this unit only stores, reports and broadcasts its volume
// and switch. Sound in: the microphone is stored by its endpoint id, never by its name (one
// microphone can be listed once per USB port it has been plugged into, under the same name);
// the name beside it is a display copy.
//
// Threads: everything runs on the event loop (the settings write, the endpoint reads and the
// capture calls are short); the stream's waits are timers of the loop.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_devices.h"
#include "audio/audio_input.h"
#include "core/json.h"
#include "server/web_app.h"
#include "server/ws_hub.h"
#include "settings/config.h"

namespace velmora::audio {

// The seven top-level operator keys, in the order every answer lists them.
inline constexpr const char* AUDIO_KEYS[] = {"audio_enabled",      "audio_volume",     "audio_input_enabled",
                                             "audio_input_device", "audio_input_name", "audio_input_gain",
                                             "audio_input_spout"};

// What the routes work with: the capture and the endpoint list. The program uses the one
// capture `input()` and this platform's list; tests hand in a capture over a scripted library
// and a scripted list.
struct AudioServices {
  AudioInput* capture = nullptr;  // none: input()
  std::function<std::vector<AudioDeviceEntry>()> list_devices;  // empty: the platform's list

  AudioInput& input() const;
  std::vector<AudioDeviceEntry> devices() const;
};

// The seven keys as stored, in AUDIO_KEYS order; a missing key throws ConfigError.
Json get_audio_config(const Json& raw);

// Checks the seven keys as the program starts, so that a settings file the routes and pages
// cannot use stops the start instead of failing requests later: each key present, the three
// switches true or false, audio_volume a number from 0 to 1, audio_input_gain a number from 0
// to 4, the device id and name text or null. Throws ConfigError (missing), WrongTypeError
// (wrong JSON type, naming both types) or ValueError (out of range), naming the key and file.
void check_audio_settings(const settings::EdgeConfig& cfg);

// The chosen endpoint, or none: nothing chosen, not on this machine, or the list unavailable
// (logged as a warning); the stored id tells these apart.
std::optional<AudioDeviceEntry> chosen_device(const settings::EdgeConfig& cfg, const AudioServices& services);

// Hands the capture the stored choice and `audio_input_gain`.
void apply_settings(const settings::EdgeConfig& cfg, const AudioServices& services);

// Applies the saved settings to the capture, then registers POST /api/audio/settings,
// GET /api/audio/input/devices, GET /api/audio/input/status and the stream GET
// /api/audio/stream, in that order. `cfg`, `hub` and the capture must outlive `app`.
void setup_audio_routes(server::App& app, settings::EdgeConfig& cfg, server::WebSocketHub& hub,
                        AudioServices services = {});

}  // namespace velmora::audio
