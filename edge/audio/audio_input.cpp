#include "audio/audio_input.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "audio/portaudio_layer.h"

namespace velmora::audio {
namespace {

// The id a choice is compared by: none for no entry and for an entry without an id.
std::optional<std::string> choice_id(const std::optional<AudioDeviceEntry>& d) {
  if (!d || d->id.empty()) return std::nullopt;
  return d->id;
}

}  // namespace

// Members in this order so that the stream is destroyed (closed) before the analysis its
// callback uses.
struct AudioInput::Opening {
  std::unique_ptr<Analysis> analysis;
  std::unique_ptr<AudioInputStream> stream;
};

Json AudioInputState::to_json() const {
  return Json{{"open", open},
              {"device", device ? device->to_json() : Json(nullptr)},
              {"subscribers", subscribers},
              {"rate", rate},
              {"channels", channels},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

AudioInput::AudioInput(std::shared_ptr<AudioLibrary> library)
    : library_(std::move(library)), logger_(get_logger("edge.audio_input")) {}

AudioInput::~AudioInput() {
  std::lock_guard life(lifecycle_);
  std::unique_ptr<Opening> op;
  {
    std::lock_guard lock(lock_);
    op = std::move(opening_);
  }
  if (!op) return;
  try {
    op->stream->stop();
  } catch (...) {
  }
  try {
    op->stream->close();
  } catch (...) {
  }
}

void AudioInput::configure(const std::optional<AudioDeviceEntry>& device, double gain) {
  if (!std::isfinite(gain)) {
    throw ValueError("Audio input gain must be a finite number, got " + std::to_string(gain) +
                     "; store a gain between 0.0 and 4.0");
  }
  std::lock_guard life(lifecycle_);
  bool reopen = false;
  {
    std::lock_guard lock(lock_);
    gain_.store(gain);
    const bool same = choice_id(device) == choice_id(device_);
    device_ = device;
    reopen = subs_ > 0 && !same;
  }
  if (reopen) {
    close_();
    open_();
  }
}

void AudioInput::subscribe() {
  std::lock_guard life(lifecycle_);
  bool first = false;
  {
    std::lock_guard lock(lock_);
    first = ++subs_ == 1;
  }
  if (first) open_();
}

void AudioInput::unsubscribe() {
  std::lock_guard life(lifecycle_);
  bool last = false;
  {
    std::lock_guard lock(lock_);
    subs_ = std::max(0, subs_ - 1);
    last = subs_ == 0;
  }
  if (last) close_();
}

std::optional<AudioFrame> AudioInput::wait_frame(std::uint64_t since, std::chrono::duration<double> timeout) {
  std::unique_lock lock(lock_);
  const auto ready = [&] { return latest_ != nullptr && seq_ > since; };
  if (!ready()) {
    // One wait up to the deadline; the predicate keeps a spurious wake-up from ending it early.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    if (!new_.wait_until(lock, deadline, ready)) return std::nullopt;
  }
  return AudioFrame{seq_, latest_};
}

std::optional<AudioFrame> AudioInput::newest_frame(std::uint64_t since) const {
  std::lock_guard lock(lock_);
  if (latest_ == nullptr || seq_ <= since) return std::nullopt;
  return AudioFrame{seq_, latest_};
}

std::uint64_t AudioInput::listen(std::function<void()> listener) {
  std::lock_guard lock(lock_);
  const std::uint64_t id = ++next_listener_;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AudioInput::unlisten(std::uint64_t id) {
  std::lock_guard lock(lock_);
  listeners_.erase(id);
}

AudioInputState AudioInput::state() const {
  std::lock_guard lock(lock_);
  return AudioInputState{opening_ != nullptr, device_, subs_, open_rate_, open_channels_, error_};
}

void AudioInput::open_() {
  std::optional<AudioDeviceEntry> device;
  {
    std::lock_guard lock(lock_);
    device = device_;
  }
  if (!device || (device->id.empty() && device->name.empty())) {
    fail_("No microphone chosen.");
    return;
  }
  const std::string& name = device->name;
  try {
    std::optional<int> index;
    try {
      library_->initialise();
      index = find_input_device(*library_, name);
    } catch (const AudioInputUnavailable& e) {
      fail_(e.what());
      return;
    }
    if (!index) {
      fail_(name + " is not available to open.");
      return;
    }
    const AudioDeviceInfo info = library_->device_info(*index);
    const int rate = static_cast<int>(std::trunc(std::clamp(info.default_sample_rate, 0.0, 1e9)));
    const int channels = std::min(2, info.max_input_channels);

    auto opening = std::make_unique<Opening>();
    opening->analysis = std::make_unique<Analysis>(rate);  // ValueError for a device without a rate
    Analysis* analysis = opening->analysis.get();
    BlockCallback callback = [this, analysis, channels](const float* data, std::size_t frames, unsigned long status) {
      return on_block_(*analysis, channels, data, frames, status);
    };
    const InputStreamRequest request{*index, channels, rate, BLOCK, info.default_high_input_latency};
    // The stream starts here, before it is recorded below: its first reading may be
    // published a moment before state() shows the capture open.
    opening->stream = library_->open_input(request, std::move(callback));
    {
      std::lock_guard lock(lock_);
      opening_ = std::move(opening);
      open_rate_ = rate;
      open_channels_ = channels;
      error_.reset();
    }
    logger_->info("Audio input open: {} at {} Hz, {} ch", quoted(name), rate, channels);
  } catch (const std::exception& e) {
    // The library's refusal to open or start, or a failed device query: recorded like every
    // other opening failure so that the subscriber count stays right for the caller.
    fail_("Could not open " + name + ": " + e.what());
  }
}

void AudioInput::close_() {
  std::unique_ptr<Opening> op;
  {
    std::lock_guard lock(lock_);
    op = std::move(opening_);
    latest_.reset();
    open_rate_ = 0;
    open_channels_ = 0;
  }
  if (!op) return;
  // Outside the field lock: stop waits for a callback in flight, which takes it to publish.
  // Close is tried even after a failed stop, so the stream is released either way.
  try {
    op->stream->stop();
  } catch (const std::exception& e) {
    logger_->warn("Audio input close: {}", e.what());
  }
  try {
    op->stream->close();
  } catch (const std::exception& e) {
    logger_->warn("Audio input close: {}", e.what());
  }
  op.reset();  // the stream first, then the analysis
  logger_->info("Audio input closed");
}

void AudioInput::fail_(const std::string& message) {
  {
    std::lock_guard lock(lock_);
    error_ = message;
  }
  logger_->warn("Audio input: {}", message);
}

bool AudioInput::on_block_(Analysis& analysis, int channels, const float* interleaved, std::size_t frames,
                           unsigned long status) {
  try {
    if (status != 0) logger_->debug("Audio input status: {}", status_text(status));
    if (interleaved == nullptr) throw ValueError("the audio library delivered a block without samples");
    const double gain = gain_.load();
    const std::size_t n = frames * static_cast<std::size_t>(channels);
    std::vector<float> samples(interleaved, interleaved + n);
    // Not clipped: the analysis sees the gained values, the waveform bytes saturate.
    if (gain != 1.0) {
      for (float& x : samples) x = static_cast<float>(x * gain);
    }
    std::vector<float> left(frames), right(frames), mono(frames);
    if (channels == 1) {
      left = samples;
      right = samples;
      mono = samples;
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        left[i] = samples[2 * i];
        right[i] = samples[2 * i + 1];
        mono[i] = (left[i] + right[i]) * 0.5f;
      }
    }
    auto reading = std::make_shared<const AudioReading>(analysis.feed(mono, left, right));
    {
      std::lock_guard lock(lock_);
      latest_ = std::move(reading);
      ++seq_;
      new_.notify_all();
      for (const auto& [id, listener] : listeners_) listener();
    }
    return true;
  } catch (const std::exception& e) {
    // The stream is aborted: readers get none after each timeout, as with a silent device.
    logger_->error("Audio input block failed, capture stopped delivering: {}", e.what());
    return false;
  } catch (...) {
    logger_->error("Audio input block failed, capture stopped delivering");
    return false;
  }
}

AudioInput& input() {
  static AudioInput instance(std::make_shared<PortAudioLibrary>());
  return instance;
}

}  // namespace velmora::audio
