#pragma once
// The one-slot hand-off between two pipeline threads: the writer replaces the value whole
// ("newest wins"), the reader takes the value as it finds it; neither ever waits for the other's
// work (the lock is held only to copy or swap one value). Values are published whole, so a
// reader never sees half of an update, and a frame is never paired with another frame's time
// when both travel in one value.
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::pipeline {

template <class T>
class LatestSlot {
 public:
  LatestSlot() = default;
  explicit LatestSlot(T initial) : value_(std::move(initial)) {}

  // Replaces the value (empty: clears it).
  void put(std::optional<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // A copy of the value as it stands now, or none.
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Takes the value out and leaves the slot empty ("read and empty in one exchange").
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace velmora::pipeline
