#pragma once
// A fixed-length ring of monotonic times, appended by one thread and read by others: the camera
// arrival times, the main loop's frame times, the body cycle times. The lock is held only for an
// append or a copy, so a reader always gets a consistent copy and never waits on a thread's work.
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace velmora::pipeline {

class TimeRing {
 public:
  explicit TimeRing(std::size_t capacity) : capacity_(capacity) {}

  void append(double t) {
    std::lock_guard lock(mu_);
    ring_.push_back(t);
    while (ring_.size() > capacity_) ring_.pop_front();
  }
  std::vector<double> copy() const {
    std::lock_guard lock(mu_);
    return {ring_.begin(), ring_.end()};
  }
  // Entries at most `window_s` older than `now`.
  std::size_t count_within(double now, double window_s) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (double t : ring_) n += (now - t <= window_s) ? 1 : 0;
    return n;
  }
  // (entries - 1) / (newest - oldest); 0.0 with fewer than two entries or no time between them.
  double rate() const {
    std::lock_guard lock(mu_);
    if (ring_.size() < 2) return 0.0;
    const double span = ring_.back() - ring_.front();
    return span > 0.0 ? static_cast<double>(ring_.size() - 1) / span : 0.0;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<double> ring_;
};

}  // namespace velmora::pipeline
