#pragma once
// The program's one microphone capture. It opens the operator's chosen endpoint exactly while
// somebody is subscribed, has every block of BLOCK frames analysed once (Analysis) and hands
// the newest reading, with its sequence number, to every reader. The dashboard meter, the
// content window and the offscreen renderer all read the same samples through it.
//
// Callers: the audio settings code (`configure` at start and after every change, `state`) and
// the audio stream (`subscribe` when a client connects, `newest_frame` and `listen` for each
// message, `unsubscribe` when it leaves). The process has one instance, `input()`; tests build their
// own over a scripted library.
//
// Threads: `configure`, `subscribe`, `unsubscribe`, `state`, `newest_frame` and `listen` run on
// the server's event loop, the blocking `wait_frame` on a thread that may wait, the block
// handling (and with it every listener's call) on the audio library's callback thread. One
// field lock guards the state; no library call and no analysis runs under it, because stopping
// a stream waits for a callback in flight and that callback takes the lock to publish. A second
// lock serialises the open and close sequences themselves, so that two
// callers can never interleave an opening with a closing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_devices.h"
#include "audio/audio_library.h"
#include "audio/sound_analysis.h"
#include "core/json.h"
#include "core/logging.h"

namespace velmora::audio {

// What `state()` reports.
struct AudioInputState {
  bool open = false;                      // a stream is held
  std::optional<AudioDeviceEntry> device; // the chosen entry, none when nothing is chosen
  int subscribers = 0;
  int rate = 0;      // Hz of the open stream, 0 when closed
  int channels = 0;  // 1 or 2 while open, 0 when closed
  std::optional<std::string> error;  // why the last opening failed, until one succeeds

  // {"open", "device", "subscribers", "rate", "channels", "error"} in this order; device and
  // error are null when absent.
  Json to_json() const;
};

// A published reading with its sequence number. The reading is never changed after it is
// published, so readers share it without copying.
struct AudioFrame {
  std::uint64_t seq = 0;
  std::shared_ptr<const AudioReading> reading;
  bool operator==(const AudioFrame&) const = default;  // the same reading, not an equal one
};

class AudioInput {
 public:
  // The closed, unconfigured capture over `library`; opens nothing.
  explicit AudioInput(std::shared_ptr<AudioLibrary> library);
  // Stops and closes a stream still held (quietly: this may run at process exit).
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  // The operator's choice: an entry or none, and the input gain multiplied into every sample.
  // A gain that is not a finite number throws ValueError before anything changes. With
  // subscribers, a choice with another id (none counting as an id of its own) closes and
  // reopens; the same id only replaces the held entry. A new gain applies from the next block.
  void configure(const std::optional<AudioDeviceEntry>& device, double gain);

  // Counts a reader in; the first one opens the chosen endpoint. Never throws for an opening
  // that fails: the failure is recorded in `state().error`.
  void subscribe();
  // Counts a reader out (never below 0); the one that brings the count to 0 closes.
  void unsubscribe();

  // The newest reading once its sequence number is above `since` (0 at first). When none is
  // held, or it is not newer, waits until one is published or `timeout` has passed, and gives
  // none only after that wait. A slow reader gets the newest reading and skips the others.
  std::optional<AudioFrame> wait_frame(std::uint64_t since,
                                       std::chrono::duration<double> timeout = std::chrono::seconds(1));

  // The newest reading when its sequence number is above `since`, else none; never waits.
  std::optional<AudioFrame> newest_frame(std::uint64_t since) const;

  // A waiter that waits elsewhere (a timer of the event loop) hears of every published reading:
  // `listener` is called on the capture's thread, under its field lock, right after each
  // publication, so it must only hand the news on (an atomic flag, a post to the loop). Once
  // `unlisten` has returned it is never called again.
  std::uint64_t listen(std::function<void()> listener);
  void unlisten(std::uint64_t id);

  AudioInputState state() const;

 private:
  struct Opening;  // the open stream and the analysis it feeds

  void open_();
  void close_();
  void fail_(const std::string& message);
  bool on_block_(Analysis& analysis, int channels, const float* interleaved, std::size_t frames,
                 unsigned long status);

  std::shared_ptr<AudioLibrary> library_;
  Logger logger_;

  std::mutex lifecycle_;  // held for a whole open or close sequence; taken before lock_
  mutable std::mutex lock_;
  std::condition_variable new_;  // waits on lock_; woken for every published reading
  std::map<std::uint64_t, std::function<void()>> listeners_;  // called for every published reading
  std::uint64_t next_listener_ = 0;
  int subs_ = 0;
  std::unique_ptr<Opening> opening_;
  std::shared_ptr<const AudioReading> latest_;
  std::uint64_t seq_ = 0;  // never reset: readers compare against it across reopenings
  std::optional<AudioDeviceEntry> device_;
  std::atomic<double> gain_{1.0};  // written under lock_, read by the callback without it
  std::optional<std::string> error_;
  int open_rate_ = 0;
  int open_channels_ = 0;
};

// The process's one capture (INPUT), over PortAudio with this build's host API; made on first
// use.
AudioInput& input();

}  // namespace velmora::audio
