#include "audio/portaudio_layer.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "core/logging.h"
#include "platform/child_process.h"

namespace velmora::audio {
namespace {

const Logger& sound_log() {
  static const Logger logger = get_logger("edge.audio");
  return logger;
}

// ALSA writes every device it cannot open straight to the error stream while PortAudio probes
// the configured PCMs (rear, surround, HDMI, ... on a machine without them): dozens of lines
// for one device listing. They go to this program's log at DEBUG instead.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  try {
    sound_log()->debug("ALSA {}:{} ({}): {}{}", file ? file : "?", line, function ? function : "?", text,
                       err != 0 ? std::string(": ") + snd_strerror(err) : std::string());
  } catch (...) {
    // Nothing may unwind into ALSA.
  }
}

// The same for JACK, whose PortAudio host looks for a JACK server at every initialisation.
void jack_message(const char* text) {
  try {
    sound_log()->debug("JACK: {}", text ? text : "");
  } catch (...) {
  }
}

// Called before every Pa_Initialize, under the initialisation lock.
void quiet_sound_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The launcher sets it for the program before any thread runs; a test process that comes
    // here first gets it here. Without it JACK tries to start a server of its own.
    if (::getenv("JACK_NO_START_SERVER") == nullptr) ::setenv("JACK_NO_START_SERVER", "1", 1);
    snd_lib_error_set_handler(alsa_message);
    jack_set_error_function(jack_message);
    jack_set_info_function(jack_message);
  });
}

// Pa_Initialize and Pa_Terminate keep a process-wide count and are not thread-safe; streams
// open and close under the same lock, so that a fresh start of PortAudio never meets one.
std::mutex& init_mutex() {
  static std::mutex m;
  return m;
}

// Under init_mutex: the PortAudioLibrary objects that hold PortAudio initialised, and the
// streams open in this process.
int library_holds = 0;
int open_streams = 0;

std::string error_text(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info != nullptr && info->errorText != nullptr) {
      text += std::string(" (") + info->errorText + ")";
    }
  }
  return text;
}

int on_pa_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags status, void* user) {
  auto* callback = static_cast<BlockCallback*>(user);
  try {
    return (*callback)(static_cast<const float*>(input), frames, status) ? paContinue : paAbort;
  } catch (...) {
    return paAbort;  // nothing may unwind into PortAudio's thread
  }
}

class PortAudioStream : public AudioInputStream {
 public:
  explicit PortAudioStream(BlockCallback callback) : callback_(std::make_unique<BlockCallback>(std::move(callback))) {}
  ~PortAudioStream() override {
    if (stream_ == nullptr) return;
    std::lock_guard lock(init_mutex());
    Pa_CloseStream(stream_);  // aborts an active stream first
    --open_streams;
  }
  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  void open(const InputStreamRequest& r) {
    PaStreamParameters in{};
    in.device = r.device;
    in.channelCount = r.channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = r.suggested_latency;
    in.hostApiSpecificStreamInfo = nullptr;
    PaError err = paNoError;
    {
      std::lock_guard lock(init_mutex());
      err = Pa_OpenStream(&stream_, &in, nullptr, static_cast<double>(r.rate),
                          static_cast<unsigned long>(r.frames_per_buffer), paNoFlag, on_pa_block, callback_.get());
      if (err == paNoError) ++open_streams;
    }
    if (err != paNoError) {
      stream_ = nullptr;
      throw AudioStreamError(error_text(err));
    }
    err = Pa_StartStream(stream_);
    if (err != paNoError) throw AudioStreamError(error_text(err));  // the destructor closes it
  }

  void stop() override {
    if (stream_ == nullptr) return;
    const PaError err = Pa_StopStream(stream_);
    // A stream the callback aborted may already count as stopped.
    if (err != paNoError && err != paStreamIsStopped) throw AudioStreamError(error_text(err));
  }

  void close() override {
    if (stream_ == nullptr) return;
    PaError err = paNoError;
    {
      std::lock_guard lock(init_mutex());
      err = Pa_CloseStream(stream_);
      --open_streams;
    }
    stream_ = nullptr;
    if (err != paNoError) throw AudioStreamError(error_text(err));
  }

 private:
  PaStream* stream_ = nullptr;
  std::unique_ptr<BlockCallback> callback_;  // PortAudio holds its address until the stream is closed
};

std::vector<std::string> host_names() {
  const PaHostApiIndex count = Pa_GetHostApiCount();
  if (count < 0) throw AudioStreamError("PortAudio could not count its host APIs: " + error_text(count));
  std::vector<std::string> names;
  for (PaHostApiIndex i = 0; i < count; ++i) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
    names.emplace_back(info != nullptr && info->name != nullptr ? info->name : "");
  }
  return names;
}

}  // namespace

PortAudioLibrary::PortAudioLibrary(std::string host_api) : host_api_(std::move(host_api)) {}

PortAudioLibrary::~PortAudioLibrary() = default;

void PortAudioLibrary::initialise() {
  std::lock_guard lock(init_mutex());
  if (initialised_) {
    // With no stream open, PortAudio starts afresh and lists the devices present now; an open
    // stream keeps the list it was opened from.
    if (open_streams > 0) return;
    Pa_Terminate();
    initialised_ = false;
    --library_holds;
  }
  quiet_sound_libraries();
  const PaError err = Pa_Initialize();
  if (err != paNoError) {
    throw AudioInputUnavailable(std::string("PortAudio is not available: ") + error_text(err) +
                                "; check that the sound system (ALSA) works on this machine");
  }
  initialised_ = true;
  ++library_holds;
}

std::vector<std::string> PortAudioLibrary::host_api_names() { return host_names(); }

int PortAudioLibrary::device_count() {
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) throw AudioStreamError("PortAudio could not count its devices: " + error_text(count));
  return count;
}

AudioDeviceInfo PortAudioLibrary::device_info(int index) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  if (info == nullptr) throw AudioStreamError("PortAudio has no device " + std::to_string(index));
  return AudioDeviceInfo{info->name != nullptr ? info->name : "", info->hostApi, info->maxInputChannels,
                         info->defaultSampleRate, info->defaultHighInputLatency};
}

std::unique_ptr<AudioInputStream> PortAudioLibrary::open_input(const InputStreamRequest& request,
                                                               BlockCallback callback) {
  auto stream = std::make_unique<PortAudioStream>(std::move(callback));
  stream->open(request);
  return stream;
}

PortAudioEndpointEnumerator::PortAudioEndpointEnumerator(std::string host_api,
                                                         std::optional<std::filesystem::path> program)
    : host_api_(std::move(host_api)), program_(std::move(program)) {}

#ifndef VELMORA_AUDIO_DEVICES_BUILD_PATH
#define VELMORA_AUDIO_DEVICES_BUILD_PATH nullptr  // a build without its own copy
#endif

std::optional<std::filesystem::path> PortAudioEndpointEnumerator::audio_devices_program() {
  return platform::our_program(AUDIO_DEVICES_PROGRAM, VELMORA_AUDIO_DEVICES_BUILD_PATH);
}

std::vector<EndpointReading> PortAudioEndpointEnumerator::enumerate() {
  bool held = false;
  {
    std::lock_guard lock(init_mutex());
    held = library_holds > 0;
  }
  // PortAudio held by the capture answers from the list it made when it started: only a fresh
  // process sees a device plugged in since.
  if (held && program_) return enumerate_in_child();
  return enumerate_endpoints_here(host_api_);
}

std::vector<EndpointReading> PortAudioEndpointEnumerator::enumerate_in_child() {
  const std::string failed = "The capture device list is unavailable: ";
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(std::vector<std::string>{program_->string(), host_api_});
  } catch (const std::exception& e) {
    throw AudioDevicesUnavailable(failed + "the listing program " + program_->string() + " did not start (" +
                                  e.what() + ")");
  }
  // PortAudio probes every configured device; that takes well under a second on a kiosk.
  if (!child->read_to_end(platform::ChildProcess::Clock::now() + std::chrono::seconds(20))) {
    throw AudioDevicesUnavailable(failed + "the listing program gave no answer within 20 s");
  }
  const int code = child->finish();
  std::istringstream said(child->err());
  for (std::string line; std::getline(said, line);) sound_log()->debug("{}: {}", AUDIO_DEVICES_PROGRAM, line);
  // Not JSON at all reads as null: no list either.
  const Json answer = Json::parse(child->out(), nullptr, false);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    throw AudioDevicesUnavailable(answer["error"].get<std::string>());
  }
  if (code != 0 || !answer.is_object() || !answer.contains("devices") || !answer["devices"].is_array()) {
    throw AudioDevicesUnavailable(failed + "the listing program ended with code " + std::to_string(code) +
                                  " and no list");
  }
  std::vector<EndpointReading> out;
  for (const Json& name : answer["devices"]) {
    if (!name.is_string()) continue;
    out.push_back(EndpointReading{std::string(ALSA_ID_PREFIX) + name.get<std::string>(), name.get<std::string>(),
                                  STATE_ACTIVE});
  }
  return out;
}

std::vector<EndpointReading> enumerate_endpoints_here(const std::string& host_api_) {
  std::lock_guard lock(init_mutex());
  quiet_sound_libraries();
  const PaError err = Pa_Initialize();
  if (err != paNoError) {
    throw AudioDevicesUnavailable("The capture device list is unavailable: PortAudio could not be initialised (" +
                                  error_text(err) + "); check that the sound system (ALSA) works on this machine");
  }
  struct Terminate {
    ~Terminate() { Pa_Terminate(); }
  } terminate;

  const std::vector<std::string> hosts = host_names();
  std::optional<int> host;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i] == host_api_) {
      host = static_cast<int>(i);
      break;
    }
  }
  if (!host) {
    std::string offered;
    for (const std::string& h : hosts) offered += (offered.empty() ? "" : ", ") + h;
    throw AudioDevicesUnavailable("The capture device list is unavailable: PortAudio has no " + host_api_ +
                                  " host API here; it offers " + offered);
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) {
    throw AudioDevicesUnavailable("The capture device list is unavailable: PortAudio could not count its devices (" +
                                  error_text(count) + ")");
  }
  std::vector<EndpointReading> out;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->hostApi != *host || info->maxInputChannels < 1 || info->name == nullptr) continue;
    out.push_back(EndpointReading{std::string(ALSA_ID_PREFIX) + info->name, std::string(info->name), STATE_ACTIVE});
  }
  return out;
}

}  // namespace velmora::audio
