#pragma once
// A scripted audio library for the capture's tests: host APIs and devices by index like a
// Windows machine's PortAudio, and input streams that deliver the blocks a test pushes (or a
// free-running tone) on their own thread, as PortAudio's callback thread does.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_library.h"
#include "audio/sound_analysis.h"

namespace velmora::audio::scripted {

using Samples = std::vector<float>;

// One scripted input stream: blocks pushed by the test (or made by a free-running source) are
// delivered on the stream's own thread, as PortAudio's callback thread does; stop() waits for
// a callback in flight, like Pa_StopStream.
struct StreamCore {
  InputStreamRequest request;
  BlockCallback callback;
  bool free_running = false;

  std::mutex mu;
  std::condition_variable cv;
  struct Block {
    Samples samples;
    std::size_t frames;
    unsigned long status;
  };
  std::deque<Block> queue;
  bool stopping = false;
  bool aborted = false;
  int delivered = 0;
  std::atomic<int> stops{0};  // read by the tests while the server closes the stream
  std::atomic<int> closes{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  void run() {
    std::int64_t pos = 0;
    for (;;) {
      Block b;
      {
        std::unique_lock lock(mu);
        if (!free_running) cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping || aborted) return;
        if (free_running) {
          b.frames = BLOCK;
          b.status = 0;
          b.samples.resize(BLOCK * static_cast<std::size_t>(request.channels));
          for (float& x : b.samples) x = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(pos++) / request.rate));
        } else {
          b = std::move(queue.front());
          queue.pop_front();
        }
      }
      const bool go_on = callback(b.samples.data(), b.frames, b.status);
      std::lock_guard lock(mu);
      ++delivered;
      if (!go_on) aborted = true;
      cv.notify_all();
      if (aborted) return;
    }
  }
  void push(Samples samples, unsigned long status = 0, std::optional<std::size_t> frames = std::nullopt) {
    std::lock_guard lock(mu);
    const std::size_t f = frames.value_or(samples.size() / static_cast<std::size_t>(request.channels));
    queue.push_back({std::move(samples), f, status});
    cv.notify_all();
  }
  // Waits until `n` blocks have been handled (or the stream aborted).
  void await_delivered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return delivered >= n || aborted; });
  }
  void halt() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

class ScriptedStream : public AudioInputStream {
 public:
  ScriptedStream(std::shared_ptr<StreamCore> core, bool stop_fails, bool close_fails)
      : core_(std::move(core)), stop_fails_(stop_fails), close_fails_(close_fails) {}
  ~ScriptedStream() override { core_->halt(); }
  void stop() override {
    core_->halt();
    ++core_->stops;
    if (stop_fails_) throw AudioStreamError("Stream is not started");
  }
  void close() override {
    ++core_->closes;
    if (close_fails_) throw AudioStreamError("Bad stream pointer");
  }

 private:
  std::shared_ptr<StreamCore> core_;
  bool stop_fails_;
  bool close_fails_;
};

// The audio library of a Windows machine as the capture sees it: host APIs and devices by
// index, streams that deliver what the test pushes.
class ScriptedLibrary : public AudioLibrary {
 public:
  std::vector<std::string> hosts = {"MME", "Windows DirectSound", "Windows WASAPI"};
  std::vector<AudioDeviceInfo> devices;
  std::optional<std::string> init_failure;
  std::optional<std::string> open_failure;
  bool stop_fails = false;
  bool close_fails = false;
  bool free_running = false;
  int init_calls = 0;

  std::mutex mu;
  std::vector<std::shared_ptr<StreamCore>> streams;  // every stream opened, oldest first

  void initialise() override {
    ++init_calls;
    if (init_failure) throw AudioInputUnavailable("PortAudio is not available: " + *init_failure);
  }
  std::string host_api() const override { return "Windows WASAPI"; }
  std::vector<std::string> host_api_names() override { return hosts; }
  int device_count() override { return static_cast<int>(devices.size()); }
  AudioDeviceInfo device_info(int index) override { return devices.at(static_cast<std::size_t>(index)); }
  std::unique_ptr<AudioInputStream> open_input(const InputStreamRequest& request, BlockCallback callback) override {
    if (open_failure) throw AudioStreamError(*open_failure);
    auto core = std::make_shared<StreamCore>();
    core->request = request;
    core->callback = std::move(callback);
    core->free_running = free_running;
    core->start();
    std::lock_guard lock(mu);
    streams.push_back(core);
    return std::make_unique<ScriptedStream>(core, stop_fails, close_fails);
  }
  std::size_t opened() {
    std::lock_guard lock(mu);
    return streams.size();
  }
  std::shared_ptr<StreamCore> last() {
    std::lock_guard lock(mu);
    return streams.back();
  }
};

inline constexpr int WASAPI = 2;

inline AudioDeviceInfo wasapi_input(std::string name, int channels = 2, double rate = 48000.0) {
  return AudioDeviceInfo{std::move(name), WASAPI, channels, rate, 0.085};
}

inline Samples stereo(float left, float right) {
  Samples s(2 * BLOCK);
  for (std::size_t i = 0; i < BLOCK; ++i) {
    s[2 * i] = left;
    s[2 * i + 1] = right;
  }
  return s;
}

}  // namespace velmora::audio::scripted
