/*
 * Adds to each monotonic reading an offset that the first next_ms() call takes from the wall
 * clock, then keeps the results strictly rising.
 */
#include "body/body_clock.h"

#include <chrono>

namespace velmora::body {

namespace {
std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

BodyClock::BodyClock() : BodyClock(steady_ms, wall_ms) {}

BodyClock::BodyClock(Source monotonic_ms, Source wall_ms)
    : monotonic_ms_(std::move(monotonic_ms)), wall_ms_(std::move(wall_ms)) {}

std::int64_t BodyClock::next_ms() {
  const std::int64_t mono = monotonic_ms_();
  if (!offset_ms_) offset_ms_ = wall_ms_() - mono;
  std::int64_t now = mono + *offset_ms_;
  // After 1000, two more cycles at 1000 give 1001 and 1002; a reading of 1005 then passes
  // unchanged.
  if (last_ms_ && now <= *last_ms_) now = *last_ms_ + 1;
  last_ms_ = now;
  return now;
}

}  // namespace velmora::body
