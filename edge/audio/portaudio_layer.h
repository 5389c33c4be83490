#pragma once
// The real audio layers over PortAudio: the library access the shared capture opens streams
// through, and the capture endpoint list of this platform.
//
// The host API is a setting of the layer. Windows opens endpoints through "Windows WASAPI";
// this Linux build uses PortAudio's "ALSA" host, which also reaches PulseAudio and PipeWire
// through their ALSA plugins ("pulse", "default"). The endpoint list reads the same host's
// input-capable devices, so a listed name is exactly the name the capture finds and opens.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_devices.h"
#include "audio/audio_library.h"

namespace velmora::audio {

// The host API this build opens and lists endpoints through.
#ifdef _WIN32
inline constexpr const char* DEFAULT_HOST_API = "Windows WASAPI";
#else
inline constexpr const char* DEFAULT_HOST_API = "ALSA";
#endif

// The id prefix of a Linux endpoint. PortAudio's ALSA host names a device after its card and
// PCM ("USB Audio: - (hw:1,0)") or its plugin ("pulse", "default"); that name, prefixed, is
// the most stable identity ALSA offers. Unlike a Windows endpoint ID it changes when the card
// order changes, and then the stored choice is not found and must be chosen again.
inline constexpr const char* ALSA_ID_PREFIX = "alsa:";

// PortAudio, initialised on first successful use and kept for the rest of the process.
// PortAudio lists its devices only when it initialises, so each initialise() while no stream of
// this process is open starts PortAudio afresh: a device plugged in since the last opening is
// found by the next one.
class PortAudioLibrary : public AudioLibrary {
 public:
  explicit PortAudioLibrary(std::string host_api = DEFAULT_HOST_API);
  ~PortAudioLibrary() override;  // keeps PortAudio initialised: a stream may outlive the layer at exit

  void initialise() override;
  std::string host_api() const override { return host_api_; }
  std::vector<std::string> host_api_names() override;
  int device_count() override;
  AudioDeviceInfo device_info(int index) override;
  std::unique_ptr<AudioInputStream> open_input(const InputStreamRequest& request, BlockCallback callback) override;

 private:
  std::string host_api_;
  bool initialised_ = false;
};

// Lists the input-capable devices of PortAudio's host API (ALSA here) in PortAudio's device
// order: id ALSA_ID_PREFIX + the device name, name the device name, state active (PortAudio
// lists only devices that are present). Every call lists the devices present now: while this
// process holds no PortAudio, it initialises PortAudio for the call and releases it afterwards;
// while the capture holds it (and so its list from when it opened), the listing runs in a
// process of its own, AUDIO_DEVICES_PROGRAM. AudioDevicesUnavailable when PortAudio cannot be
// initialised or lacks the host API, or the listing process fails.
class PortAudioEndpointEnumerator : public EndpointEnumerator {
 public:
  explicit PortAudioEndpointEnumerator(std::string host_api = DEFAULT_HOST_API,
                                       std::optional<std::filesystem::path> program = audio_devices_program());
  std::vector<EndpointReading> enumerate() override;

  // The listing program: beside this program (the installed tree), else the build's own.
  static std::optional<std::filesystem::path> audio_devices_program();

 private:
  std::vector<EndpointReading> enumerate_in_child();
  std::string host_api_;
  std::optional<std::filesystem::path> program_;
};

// The listing program's name. It prints the devices of the host API named by its argument as
// JSON, {"devices": [names...]}, or {"error": text} with exit code 1.
inline constexpr const char* AUDIO_DEVICES_PROGRAM = "velmora-audio-devices";

// The listing in this process, initialising PortAudio for the call: what the listing program
// runs. AudioDevicesUnavailable as above.
std::vector<EndpointReading> enumerate_endpoints_here(const std::string& host_api);

}  // namespace velmora::audio
