#include "audio/portaudio_layer.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/logging.h"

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

// Pa_Initialize and Pa_Terminate keep a process-wide count and are not thread-safe.
std::mutex& init_mutex() {
  static std::mutex m;
  return m;
}

// Under init_mutex(): whether the capture's layers hold PortAudio initialised (one hold for the
// process, whatever the number of layers), and how many of their streams are open now. PortAudio
// may be initialised afresh (its device list read again) only while none is open.
bool held = false;
int open_streams = 0;
// The names of the devices those streams have open. A device opened for exclusive use (a
// hardware PCM without a sound server) is busy to any other opener, and PortAudio leaves a
// device out of its list when it cannot open it to look at it: the private listing adds them.
std::vector<std::string> open_names;

// The PortAudio calls a device listing makes, from one copy of the library.
struct PaCalls {
  decltype(&Pa_Initialize) initialize;
  decltype(&Pa_Terminate) terminate;
  decltype(&Pa_GetHostApiCount) host_api_count;
  decltype(&Pa_GetHostApiInfo) host_api_info;
  decltype(&Pa_GetDeviceCount) device_count;
  decltype(&Pa_GetDeviceInfo) device_info;
  decltype(&Pa_GetErrorText) error_text;
};

const PaCalls& linked_portaudio() {
  static const PaCalls calls{Pa_Initialize,     Pa_Terminate,      Pa_GetHostApiCount, Pa_GetHostApiInfo,
                             Pa_GetDeviceCount, Pa_GetDeviceInfo, Pa_GetErrorText};
  return calls;
}

// A second, private copy of PortAudio (with its own ALSA and JACK) in a link-map namespace of
// its own, for the device listing. PortAudio reads the devices only when it initialises, and the
// capture's copy stays initialised while a stream is open; Pa_Terminate there would close the
// running capture. The private copy never opens a stream, so every listing initialises it
// afresh and sees the devices present now, without touching the capture. None when the system
// cannot load it (the listing then uses the linked copy).
const PaCalls* private_portaudio() {
  static const PaCalls* calls = []() -> const PaCalls* {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Pa_Initialize), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    void* lib = dlmopen(LM_ID_NEWLM, info.dli_fname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      sound_log()->warn("A private PortAudio for device listings could not be loaded ({}); the list may miss a "
                        "device plugged in while the capture is open", why ? why : "unknown");
      return nullptr;
    }
    const auto sym = [lib](const char* name) { return dlsym(lib, name); };
    auto* c = new PaCalls{
        reinterpret_cast<decltype(&Pa_Initialize)>(sym("Pa_Initialize")),
        reinterpret_cast<decltype(&Pa_Terminate)>(sym("Pa_Terminate")),
        reinterpret_cast<decltype(&Pa_GetHostApiCount)>(sym("Pa_GetHostApiCount")),
        reinterpret_cast<decltype(&Pa_GetHostApiInfo)>(sym("Pa_GetHostApiInfo")),
        reinterpret_cast<decltype(&Pa_GetDeviceCount)>(sym("Pa_GetDeviceCount")),
        reinterpret_cast<decltype(&Pa_GetDeviceInfo)>(sym("Pa_GetDeviceInfo")),
        reinterpret_cast<decltype(&Pa_GetErrorText)>(sym("Pa_GetErrorText"))};
    if (!c->initialize || !c->terminate || !c->host_api_count || !c->host_api_info || !c->device_count ||
        !c->device_info || !c->error_text) {
      delete c;
      return nullptr;  // kept loaded: a namespace cannot be given back safely
    }
    // Its ALSA and JACK are copies of their own: they are quietened like the linked ones.
    if (auto* alsa = reinterpret_cast<decltype(&snd_lib_error_set_handler)>(sym("snd_lib_error_set_handler"))) {
      alsa(alsa_message);
    }
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto* jack = reinterpret_cast<decltype(&jack_set_error_function)>(sym(name))) jack(jack_message);
    }
    return c;
  }();
  return calls;
}

// Keeps listings through the private copy apart (it is not thread-safe either).
std::mutex& private_mutex() {
  static std::mutex m;
  return m;
}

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
    if (stream_ != nullptr) {
      Pa_CloseStream(stream_);  // aborts an active stream first
      closed(name_);
    }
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
    PaError err = Pa_OpenStream(&stream_, &in, nullptr, static_cast<double>(r.rate),
                                static_cast<unsigned long>(r.frames_per_buffer), paNoFlag, on_pa_block,
                                callback_.get());
    if (err != paNoError) {
      stream_ = nullptr;
      throw AudioStreamError(error_text(err));
    }
    {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(r.device);
      name_ = info != nullptr && info->name != nullptr ? info->name : "";
      std::lock_guard lock(init_mutex());
      ++open_streams;
      open_names.push_back(name_);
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
    const PaError err = Pa_CloseStream(stream_);
    stream_ = nullptr;
    closed(name_);
    if (err != paNoError) throw AudioStreamError(error_text(err));
  }

 private:
  static void closed(const std::string& name) {
    std::lock_guard lock(init_mutex());
    --open_streams;
    if (const auto it = std::find(open_names.begin(), open_names.end(), name); it != open_names.end()) {
      open_names.erase(it);
    }
  }

  PaStream* stream_ = nullptr;
  std::string name_;  // the device's name, while the stream is open
  std::unique_ptr<BlockCallback> callback_;  // PortAudio holds its address until the stream is closed
};

std::vector<std::string> host_names(const PaCalls& pa = linked_portaudio()) {
  const PaHostApiIndex count = pa.host_api_count();
  if (count < 0) throw AudioStreamError(std::string("PortAudio could not count its host APIs: ") + pa.error_text(count));
  std::vector<std::string> names;
  for (PaHostApiIndex i = 0; i < count; ++i) {
    const PaHostApiInfo* info = pa.host_api_info(i);
    names.emplace_back(info != nullptr && info->name != nullptr ? info->name : "");
  }
  return names;
}

}  // namespace

PortAudioLibrary::PortAudioLibrary(std::string host_api) : host_api_(std::move(host_api)) {}

PortAudioLibrary::~PortAudioLibrary() = default;

void PortAudioLibrary::initialise() {
  std::lock_guard lock(init_mutex());
  if (held) {
    if (open_streams > 0) return;
    // No stream to lose: initialised again, so that an opening finds a device plugged in since.
    Pa_Terminate();
    held = false;
  }
  quiet_sound_libraries();
  const PaError err = Pa_Initialize();
  if (err != paNoError) {
    throw AudioInputUnavailable(std::string("PortAudio is not available: ") + error_text(err) +
                                "; check that the sound system (ALSA) works on this machine");
  }
  held = true;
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

PortAudioEndpointEnumerator::PortAudioEndpointEnumerator(std::string host_api) : host_api_(std::move(host_api)) {}

std::vector<EndpointReading> PortAudioEndpointEnumerator::enumerate() {
  const PaCalls* own = nullptr;
  std::vector<std::string> in_use;
  {
    std::lock_guard lock(init_mutex());
    quiet_sound_libraries();
    own = private_portaudio();
    in_use = open_names;
  }
  // The linked copy is fresh only while the capture holds no stream; the lock keeps the capture
  // from opening one during the listing.
  std::unique_lock lock(own != nullptr ? private_mutex() : init_mutex());
  const PaCalls& pa = own != nullptr ? *own : linked_portaudio();
  const PaError err = pa.initialize();
  if (err != paNoError) {
    throw AudioDevicesUnavailable(std::string("The capture device list is unavailable: PortAudio could not be "
                                              "initialised (") +
                                  pa.error_text(err) + "); check that the sound system (ALSA) works on this machine");
  }
  struct Terminate {
    const PaCalls& pa;
    ~Terminate() { pa.terminate(); }
  } terminate{pa};

  const std::vector<std::string> hosts = host_names(pa);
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
  const PaDeviceIndex count = pa.device_count();
  if (count < 0) {
    throw AudioDevicesUnavailable(std::string("The capture device list is unavailable: PortAudio could not count its "
                                              "devices (") +
                                  pa.error_text(count) + ")");
  }
  std::vector<EndpointReading> out;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = pa.device_info(i);
    if (info == nullptr || info->hostApi != *host || info->maxInputChannels < 1 || info->name == nullptr) continue;
    out.push_back(EndpointReading{std::string(ALSA_ID_PREFIX) + info->name, std::string(info->name), STATE_ACTIVE});
  }
  if (own != nullptr) {
    // A device the capture holds is present, whether or not the private copy could look at it.
    for (const std::string& name : in_use) {
      const bool listed = std::any_of(out.begin(), out.end(), [&](const EndpointReading& r) { return r.name == name; });
      if (!name.empty() && !listed) out.push_back(EndpointReading{ALSA_ID_PREFIX + name, name, STATE_ACTIVE});
    }
  }
  return out;
}

}  // namespace velmora::audio
