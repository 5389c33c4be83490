// velmora-audio-devices [HOST_API]: prints the capture devices that PortAudio's host API (ALSA
// when none is named) offers now, as {"devices": [names...]}, or {"error": text} with exit code
// 1. The program asks it while its own capture holds PortAudio, whose device list dates from the
// moment it started: a process of its own starts PortAudio afresh and sees a device plugged in
// since.
#include <exception>
#include <iostream>
#include <string>

#include "audio/portaudio_layer.h"
#include "core/json.h"

int main(int argc, char** argv) {
  using namespace velmora;
  const std::string host = argc > 1 ? argv[1] : audio::DEFAULT_HOST_API;
  if (host == "--help" || host == "-h") {
    std::cout << "usage: velmora-audio-devices [HOST_API]\n"
                 "Prints the capture devices that PortAudio's host API (" << audio::DEFAULT_HOST_API
              << " when none is named) offers now, as {\"devices\": [names...]}, or {\"error\": text} with exit "
                 "code 1.\n";
    return 0;
  }
  try {
    Json names = Json::array();
    for (const audio::EndpointReading& r : audio::enumerate_endpoints_here(host)) names.push_back(r.name.value_or(""));
    std::cout << Json{{"devices", names}}.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << Json{{"error", e.what()}}.dump() << std::endl;
    return 1;
  }
}
