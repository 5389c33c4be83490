// Person tracks: the model step gives people no identity between cycles; each track follows one
// person's box, keeps an id and measures how fast their shoulder midpoint moves, from which
// the plant score (1 standing still, 0 walking through) is derived.
#include <algorithm>
#include <cmath>

#include "body/body_detector.h"
#include "core/errors.h"
#include "core/pyround.h"

namespace velmora::body {

namespace {
std::array<double, 4> bbox_of(const BodyCandidate& c) { return {c.bbox_cx, c.bbox_cy, c.bbox_w, c.bbox_h}; }
}  // namespace

double BodyDetector::bbox_iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const auto [acx, acy, aw, ah] = a;
  const auto [bcx, bcy, bw, bh] = b;
  const double ax1 = acx - aw / 2, ay1 = acy - ah / 2, ax2 = acx + aw / 2, ay2 = acy + ah / 2;
  const double bx1 = bcx - bw / 2, by1 = bcy - bh / 2, bx2 = bcx + bw / 2, by2 = bcy + bh / 2;
  const double iw = std::max(0.0, std::min(ax2, bx2) - std::max(ax1, bx1));
  const double ih = std::max(0.0, std::min(ay2, by2) - std::max(ay1, by1));
  const double inter = iw * ih;
  const double uni = aw * ah + bw * bh - inter;
  return uni > 0 ? inter / uni : 0.0;
}

void BodyDetector::update_tracks(std::vector<BodyCandidate>& candidates, std::int64_t timestamp_ms) {
  const std::optional<std::int64_t> prev = prev_update_ts_;
  prev_update_ts_ = timestamp_ms;
  std::optional<std::int64_t> dt_ms;
  if (prev) dt_ms = timestamp_ms - *prev;

  const double min_dt_ms = sel_number("min_dt_ms");
  const double tau_ms = sel_number("velocity_ema_tau_ms");
  const double iou_threshold = sel_number("iou_match_threshold");
  const double vel_span = sel_number("vel_span_pxps");
  const double min_age_ms = sel_number("min_track_age_ms");
  const double ttl_ms = sel_number("track_ttl_ms");

  const bool valid = dt_ms && static_cast<double>(*dt_ms) > min_dt_ms;
  const double dt_s = valid ? static_cast<double>(*dt_ms) / 1000.0 : 0.0;  // meaningful only if valid

  if (dt_ms && !valid) {
    // A too-short step (a stalled or stepped clock) would give an absurd speed: speeds are held.
    log_->warn("Body track dt {} ms <= min_dt_ms {}; holding velocity", *dt_ms, min_dt_ms);
  }

  struct Pair {
    double iou;
    std::size_t ci, ti;
  };
  std::vector<Pair> pairs;
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const auto box = bbox_of(candidates[ci]);
    for (std::size_t ti = 0; ti < tracks_.size(); ++ti) {
      const double iou = bbox_iou(box, tracks_[ti].bbox);
      if (iou >= iou_threshold) pairs.push_back({iou, ci, ti});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.iou > b.iou; });

  std::vector<std::optional<std::size_t>> track_of(candidates.size());
  std::vector<bool> track_taken(tracks_.size(), false);
  for (const auto& p : pairs) {
    if (track_of[p.ci] || track_taken[p.ti]) continue;
    track_of[p.ci] = p.ti;
    track_taken[p.ti] = true;
  }

  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    BodyCandidate& c = candidates[ci];
    std::size_t ti;
    if (track_of[ci]) {
      ti = *track_of[ci];
      PersonTrack& t = tracks_[ti];
      if (valid) {
        const double inst = std::hypot(c.mid[0] - t.mid[0], c.mid[1] - t.mid[1]) / dt_s;
        if (tau_ms == 0.0) throw ValueError("primary_selection.velocity_ema_tau_ms is 0; set it above 0");
        const double alpha = 1.0 - std::exp(-static_cast<double>(*dt_ms) / tau_ms);
        t.velocity_ema = alpha * inst + (1.0 - alpha) * t.velocity_ema;
      }
      // The position is taken over even while the speed is held, so the next valid step
      // measures from here.
      t.bbox = bbox_of(c);
      t.mid = c.mid;
      t.last_seen_ts = timestamp_ms;
    } else {
      tracks_.push_back({next_track_id_++, bbox_of(c), c.mid, 0.0, timestamp_ms, timestamp_ms});
      ti = tracks_.size() - 1;
    }
    const PersonTrack& t = tracks_[ti];
    double plant = 0.0;
    if (!(static_cast<double>(timestamp_ms - t.created_ts) < min_age_ms)) {
      if (vel_span == 0.0) throw ValueError("primary_selection.vel_span_pxps is 0; set vel_span_frac_s above 0");
      plant = std::max(0.0, std::min(1.0, 1.0 - t.velocity_ema / vel_span));
    }
    c.track_id = t.id;
    c.vel_pxps = py_round(t.velocity_ema, 1);
    c.scores.plant = py_round(plant, 3);
  }

  std::erase_if(tracks_, [&](const PersonTrack& t) {
    return static_cast<double>(timestamp_ms - t.last_seen_ts) > ttl_ms;
  });
}

}  // namespace velmora::body
