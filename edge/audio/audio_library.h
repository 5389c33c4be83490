#pragma once
// The few things the shared capture asks of the audio library, behind a small interface so
// that its logic runs the same over the real library (PortAudio, portaudio_layer.h) and over a
// scripted stream in tests. The interface mirrors PortAudio's own calls: host APIs and devices
// by index, one input stream opened and started in one step, a block callback on the
// library's own thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace velmora::audio {

// The audio library cannot be used here: it cannot be initialised, it has no host API of the
// layer's name, or more than one of its inputs carries the chosen name. The capture records
// the text as its error; it never reaches the capture's callers.
class AudioInputUnavailable : public Error {
 public:
  using Error::Error;
};

// The library refused to open, start, stop or close a stream; the text is the library's own.
class AudioStreamError : public Error {
 public:
  using Error::Error;
};

// Status flags of a block, PortAudio's PaStreamCallbackFlags values.
inline constexpr unsigned long STATUS_INPUT_UNDERFLOW = 0x1;
inline constexpr unsigned long STATUS_INPUT_OVERFLOW = 0x2;
inline constexpr unsigned long STATUS_OUTPUT_UNDERFLOW = 0x4;
inline constexpr unsigned long STATUS_OUTPUT_OVERFLOW = 0x8;
inline constexpr unsigned long STATUS_PRIMING_OUTPUT = 0x10;

// "input overflow", several joined by ", ", unknown bits as hex.
std::string status_text(unsigned long flags);

// One device as the library describes it.
struct AudioDeviceInfo {
  std::string name;
  int host_api = 0;  // index into host_api_names()
  int max_input_channels = 0;
  double default_sample_rate = 0.0;
  double default_high_input_latency = 0.0;  // seconds
};

// An input stream to open: 32-bit float interleaved samples, no host-specific settings, no
// stream flags.
struct InputStreamRequest {
  int device = 0;
  int channels = 0;
  int rate = 0;
  std::size_t frames_per_buffer = 0;
  double suggested_latency = 0.0;  // seconds
};

// Called on the library's thread once per block with `frames` interleaved frames of the
// stream's channels and the block's status flags. Returns true to continue, false to make the
// library abort the stream (no further block arrives). Must not throw.
using BlockCallback = std::function<bool(const float* interleaved, std::size_t frames, unsigned long status)>;

// One open, started input stream. Destroying it closes it if close() did not.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Stops the stream, waiting for a callback in flight to return. AudioStreamError on failure.
  virtual void stop() = 0;
  // Closes the stream and releases it. AudioStreamError on failure.
  virtual void close() = 0;
};

class AudioLibrary {
 public:
  virtual ~AudioLibrary() = default;
  // Initialises the library on first use and keeps it; does nothing once it succeeded.
  // AudioInputUnavailable ("<library> is not available: <reason>") when it fails; the next call
  // tries again.
  virtual void initialise() = 0;
  // The host API endpoints are opened through, compared exactly ("Windows WASAPI" on Windows,
  // "ALSA" in this Linux build).
  virtual std::string host_api() const = 0;
  virtual std::vector<std::string> host_api_names() = 0;
  virtual int device_count() = 0;
  virtual AudioDeviceInfo device_info(int index) = 0;
  // Opens and starts the stream, releasing whatever was opened when a step fails.
  // AudioStreamError with the library's text on failure.
  virtual std::unique_ptr<AudioInputStream> open_input(const InputStreamRequest& request, BlockCallback callback) = 0;
};

// The library's device index of the input named `name` (whole text, case-sensitive) under the
// layer's host API, or none when no input carries it. AudioInputUnavailable when the host API
// is missing ("PortAudio has no <host> host API here; it offers <names>") or when several inputs
// carry the name ("<n> audio inputs are called '<name>'; refusing to guess which one was
// meant"). Looked up at every opening: an index moves when another device comes or goes.
std::optional<int> find_input_device(AudioLibrary& library, const std::string& name);

// `text` quoted the way the log and error texts show a name: in single quotes, or in double
// quotes when it holds a single quote and no double quote; backslashes, the quote and control
// characters escaped.
std::string quoted(const std::string& text);
// `text` between the quote `q`, escaped as above.
std::string quoted_in(const std::string& text, char q);

}  // namespace velmora::audio
