#pragma once
// The one event that tells every pipeline thread to end. Waits on it end at once when it is set,
// so a stop never has to sit out a pacing wait or a back-off.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::pipeline {

class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Waits up to `seconds` (nothing for 0 or less); true when the event is set.
  bool wait_for(double seconds) const {
    std::unique_lock lock(mu_);
    if (seconds > 0.0) {
      cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
    }
    return set_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace velmora::pipeline
