#pragma once
// Rung by the capture thread each time it hands over a frame, so the main loop sleeps until
// the next frame instead of looking for one every few milliseconds. A count, not a flag: a
// waiter names the count it last saw and never misses a ring that came in between.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora::pipeline {

class FrameBell {
 public:
  void ring() {
    {
      std::lock_guard lock(mu_);
      ++rung_;
    }
    cv_.notify_all();
  }
  std::uint64_t rung() const {
    std::lock_guard lock(mu_);
    return rung_;
  }
  // Waits up to `seconds` for a ring after `seen` (the count read before looking for a frame).
  void wait_past(std::uint64_t seen, double seconds) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return rung_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t rung_ = 0;
};

}  // namespace velmora::pipeline
