#pragma once
// Live rate and cost of one model stage: how many results the stage was asked for (offered),
// how many usable ones came back (produced) and what each cycle cost in wall time, over the last
// second. The two counts are kept apart because their difference is the diagnosis: a stage
// offered 25 times a second that produces 11 is finding nothing, or discarding stale results.
//
// A stage never ticked reads as none (a zero would look like a model that runs and finds
// nothing); a stage not ticked for more than STALE_S reads as not running. Ticked by the stage's
// own thread, read by the web server's event loop; both hold the meter's lock only for the ring,
// never over the stage's work.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/json.h"

namespace velmora::silhouette {

// Seconds covered by the rates and costs.
inline constexpr double WINDOW_S = 1.0;
// Seconds without a tick after which a stage reads as not running.
inline constexpr double STALE_S = 2.0;
// Ticks a meter keeps; the oldest is dropped first.
inline constexpr std::size_t STAGE_RING_SIZE = 512;

// One reading. Running: the counts over the window (totals over WINDOW_S, so rates per second)
// and the mean and largest cost (none with an empty window). Not running: the seconds since the
// last tick.
struct StageReading {
  bool running = false;
  std::int64_t cycles_total = 0;
  std::optional<double> last_seen_s;  // not running only (1 decimal)
  std::int64_t cycles_per_s = 0;      // running only
  std::int64_t in_per_s = 0;
  std::int64_t out_per_s = 0;
  std::optional<double> ms_mean;      // 1 decimal
  std::optional<double> ms_max;       // 1 decimal
  // Running: {running, cycles_total, cycles_per_s, in_per_s, out_per_s, ms_mean, ms_max};
  // not running: {running, cycles_total, last_seen_s}.
  Json to_json() const;
};

class StageMeter {
 public:
  // `mono_s`: the monotonic clock in seconds (empty: the system's steady clock).
  explicit StageMeter(std::function<double()> mono_s = {});

  // One cycle of the stage: results asked for, usable results, wall time in ms. Counts given
  // as fractions are truncated toward zero.
  void tick(double offered, double produced, double ms);

  // The reading now, or none for a meter never ticked.
  std::optional<StageReading> read() const;

 private:
  struct Tick {
    double t;
    std::int64_t offered;
    std::int64_t produced;
    double ms;
  };
  std::function<double()> mono_s_;
  mutable std::mutex mu_;
  std::deque<Tick> ticks_;
  double last_t_ = 0.0;
  std::int64_t cycles_ = 0;
};

}  // namespace velmora::silhouette
