#pragma once
// The body thread's cycle clock. Capture times must look like wall-clock epoch milliseconds
// (they travel in messages and are compared with other epoch times) and must strictly increase
// (the video-mode pose model refuses anything else, and every body timer measures with them).
// Reading the wall clock each cycle breaks both when the system clock is stepped back: a guard
// that only adds 1 ms would then crawl for as long as the step was, slowing every timer. So
// the wall clock is read once, for an offset, and every cycle time comes from the monotonic
// clock plus that offset; a cycle that lands on the same millisecond as the last is raised by 1.
// Used by the body thread only.
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora::body {

class BodyClock {
 public:
  using Source = std::function<std::int64_t()>;  // milliseconds

  // The system's steady clock and wall clock.
  BodyClock();
  // Injected sources (tests): monotonic_ms need not start at any particular value.
  BodyClock(Source monotonic_ms, Source wall_ms);

  // The next cycle time: epoch-like milliseconds, strictly greater than the previous one.
  std::int64_t next_ms();

 private:
  Source monotonic_ms_;
  Source wall_ms_;
  std::optional<std::int64_t> offset_ms_;
  std::optional<std::int64_t> last_ms_;
};

}  // namespace velmora::body
