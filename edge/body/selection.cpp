// Controlling-person selection: a gated cascade with stickiness. Entry needs the entry gates
// and the score floor; a controlling person is held on looser exit gates, held while briefly
// undetected (their track alive), released only after failing for disengage_ms, and replaced
// only by someone who beats them by switch_margin for switch_duration_ms without a break.
#include <map>
#include <set>

#include "body/body_detector.h"
#include "core/pyround.h"

namespace velmora::body {

void BodyDetector::reset_primary() {
  reset_landmark_filters();
  primary_track_id_.reset();
  disengage_since_.reset();
  switch_candidate_id_.reset();
  switch_since_.reset();
}

Selection BodyDetector::select_primary_pose(std::vector<BodyCandidate>& candidates, std::int64_t timestamp_ms) {
  const double center_min = sel_number("center_min");
  const double focus_min = sel_number("focus_min");
  const double w_center = sel_number("weight_center");
  const double w_plant = sel_number("weight_plant");
  const double w_facing = sel_number("weight_facing");
  const double w_vis = sel_number("weight_vis");
  for (auto& c : candidates) {
    c.eligible = c.scores.center >= center_min && c.scores.facing >= focus_min;
    c.scores.total = py_round(w_center * c.scores.center + w_plant * c.scores.plant +
                                  w_facing * c.scores.facing + w_vis * c.scores.vis,
                              3);
  }

  std::map<int, std::size_t> index_of;
  for (std::size_t i = 0; i < candidates.size(); ++i) index_of.emplace(candidates[i].track_id, i);
  std::set<int> live;
  for (const auto& t : tracks_) live.insert(t.id);
  const double floor = sel_number("min_primary_score");

  auto best_eligible = [&](std::optional<int> exclude_id) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    double best_total = -1.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      if (!c.eligible || c.scores.total < floor) continue;
      if (exclude_id && c.track_id == *exclude_id) continue;
      if (c.scores.total > best_total) {
        best = i;
        best_total = c.scores.total;
      }
    }
    return best;
  };
  auto acquire = [&]() -> Selection {
    reset_primary();
    const auto i = best_eligible(std::nullopt);
    if (!i) return {std::nullopt, SelectAction::none};
    primary_track_id_ = candidates[*i].track_id;
    return {i, SelectAction::select};
  };

  if (!primary_track_id_) return acquire();
  if (!live.count(*primary_track_id_)) return acquire();
  const auto found = index_of.find(*primary_track_id_);
  if (found == index_of.end()) return {std::nullopt, SelectAction::hold};

  const std::size_t p = found->second;
  const CandidateScores& ps = candidates[p].scores;
  const double center_exit = sel_number("center_exit");
  const double focus_exit = sel_number("focus_exit");
  const bool holds = ps.center >= center_exit && ps.facing >= focus_exit && ps.total >= floor;

  if (!holds) {
    // Releasing outranks switching: a weak controlling person is let go, not taken over.
    switch_candidate_id_.reset();
    switch_since_.reset();
    if (!disengage_since_) disengage_since_ = timestamp_ms;
    if (static_cast<double>(timestamp_ms - *disengage_since_) >= sel_number("disengage_ms")) return acquire();
    return {p, SelectAction::select};
  }

  disengage_since_.reset();
  const double margin_target = ps.total + sel_number("switch_margin");

  if (switch_candidate_id_ && !index_of.count(*switch_candidate_id_)) {
    switch_candidate_id_.reset();
    switch_since_.reset();
  }
  if (switch_candidate_id_) {
    const std::size_t ci = index_of.at(*switch_candidate_id_);
    const CandidateScores& cs = candidates[ci].scores;
    const bool leads = cs.center >= center_exit && cs.facing >= focus_exit && cs.total >= margin_target;
    if (leads) {
      if (static_cast<double>(timestamp_ms - *switch_since_) >= sel_number("switch_duration_ms")) {
        reset_landmark_filters();
        primary_track_id_ = *switch_candidate_id_;
        switch_candidate_id_.reset();
        switch_since_.reset();
        return {ci, SelectAction::select};
      }
      return {p, SelectAction::select};
    }
    switch_candidate_id_.reset();
    switch_since_.reset();
  }

  const auto challenger = best_eligible(primary_track_id_);
  if (challenger && candidates[*challenger].scores.total >= margin_target) {
    switch_candidate_id_ = candidates[*challenger].track_id;
    switch_since_ = timestamp_ms;
  }
  return {p, SelectAction::select};
}

}  // namespace velmora::body
