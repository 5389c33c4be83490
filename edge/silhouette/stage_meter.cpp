/*
 * Keeps a ring of recent ticks and sums those of the last second when read. tick and read share
 * the ring, the last tick time and the cycle count under one mutex; read copies what it needs and
 * does its arithmetic after releasing it.
 */
#include "silhouette/stage_meter.h"

#include <algorithm>
#include <chrono>

#include "core/pyround.h"

namespace velmora::silhouette {

namespace {
double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Json StageReading::to_json() const {
  Json j = Json::object();
  j["running"] = running;
  j["cycles_total"] = cycles_total;
  if (!running) {
    j["last_seen_s"] = last_seen_s ? Json(*last_seen_s) : Json(nullptr);
    return j;
  }
  j["cycles_per_s"] = cycles_per_s;
  j["in_per_s"] = in_per_s;
  j["out_per_s"] = out_per_s;
  j["ms_mean"] = number_or_null(ms_mean);
  j["ms_max"] = number_or_null(ms_max);
  return j;
}

StageMeter::StageMeter(std::function<double()> mono_s)
    : mono_s_(mono_s ? std::move(mono_s) : std::function<double()>(steady_s)) {}

void StageMeter::tick(double offered, double produced, double ms) {
  const double now = mono_s_();
  std::lock_guard lock(mu_);
  // The casts cut fractions off: 2.9 offered is stored as 2.
  ticks_.push_back(Tick{now, static_cast<std::int64_t>(offered), static_cast<std::int64_t>(produced), ms});
  while (ticks_.size() > STAGE_RING_SIZE) ticks_.pop_front();
  last_t_ = now;
  ++cycles_;
}

std::optional<StageReading> StageMeter::read() const {
  // Taken before the lock, so a tick may slip in with a later time; it still passes the window
  // test, and the negative age is not stale.
  const double now = mono_s_();
  double last_t = 0.0;
  std::int64_t cycles = 0;
  std::vector<Tick> window;
  {
    std::lock_guard lock(mu_);
    if (cycles_ == 0) return std::nullopt;
    last_t = last_t_;
    cycles = cycles_;
    for (const Tick& t : ticks_) {
      if (t.t >= now - WINDOW_S) window.push_back(t);
    }
  }
  StageReading r;
  r.cycles_total = cycles;
  // Staleness is longer than the window: a last tick 1.5 s ago still reads as running, with zero
  // counts and no costs.
  if (now - last_t > STALE_S) {
    r.running = false;
    r.last_seen_s = py_round(now - last_t, 1);
    return r;
  }
  r.running = true;
  r.cycles_per_s = static_cast<std::int64_t>(window.size());
  double sum = 0.0;
  double mx = window.empty() ? 0.0 : window.front().ms;
  for (const Tick& t : window) {
    r.in_per_s += t.offered;
    r.out_per_s += t.produced;
    sum += t.ms;
    mx = std::max(mx, t.ms);
  }
  if (!window.empty()) {
    r.ms_mean = py_round(sum / static_cast<double>(window.size()), 1);
    r.ms_max = py_round(mx, 1);
  }
  return r;
}

}  // namespace velmora::silhouette
