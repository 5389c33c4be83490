// From the model step's record to the cycle's state, the same for every backend: one scored
// candidate per person (box, visibility, centring, facing), the track update and the selection,
// and the chosen person's landmarks, world landmarks and silhouette cached for publishing.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "body/body_detector.h"
#include "core/errors.h"
#include "core/pyround.h"

namespace velmora::body {

namespace {
// A landmark without a visibility counts as half-seen, except in the hip test of the geometry.
constexpr double MISSING_VISIBILITY = 0.5;

double vis_or(const std::optional<double>& v, double fallback) { return v ? *v : fallback; }
}  // namespace

// Reads the raw normalised landmarks and works in mirrored pixels. At w = 640, a left shoulder at
// x 0.6 and a right one at 0.4 land on 256 and 384, so dx is +128, the midpoint 320 and the yaw 0
// when both are level.
CandidateGeometry BodyDetector::candidate_geometry(const std::vector<ModelLandmark>& landmarks, int w,
                                                   int h) const {
  if (landmarks.size() != NUM_LANDMARKS) {
    throw ValueError("candidate geometry needs a person's 33 landmarks, got " + std::to_string(landmarks.size()));
  }
  // The centring score divides by half the width, so a zero width must stop here.
  if (w == 0) throw ValueError("candidate geometry needs a frame width above 0");
  const double yaw_span = sel_number("yaw_span_deg");
  if (yaw_span == 0.0) {
    throw ValueError("primary_selection.yaw_span_deg must not be 0; fix it in tuning.json");
  }
  const double fw = static_cast<double>(w);
  const double fh = static_cast<double>(h);
  struct P {
    double x, y, v;
  };
  auto read = [&](int slot) {
    const ModelLandmark& lm = landmarks[static_cast<std::size_t>(slot)];
    // A missing visibility reads as 0 here, so a hip without a score fails the "clearly seen" test
    // below instead of passing it at exactly 0.5.
    return P{fw - lm.x * fw, lm.y * fh, vis_or(lm.visibility, 0.0)};
  };
  const P ls = read(LEFT_SHOULDER);
  const P rs = read(RIGHT_SHOULDER);
  const P lh = read(LEFT_HIP);
  const P rh = read(RIGHT_HIP);

  CandidateGeometry g;
  g.mid = {(ls.x + rs.x) / 2.0, (ls.y + rs.y) / 2.0};
  // Hips only count when both are clearly seen: a seated person's hips at a desk are guessed.
  const double center_x = (lh.v >= MIN_VISIBILITY && rh.v >= MIN_VISIBILITY)
                              ? (ls.x + rs.x + lh.x + rh.x) / 4.0
                              : g.mid[0];
  // At w = 640 a centre at 480 scores 1 - 160/320 = 0.5. Landmarks are not clamped to the frame,
  // so a centre beyond the edge would go negative without the max.
  g.center_score = std::max(0.0, 1.0 - std::abs(center_x - fw / 2.0) / (fw / 2.0));
  // A camera above shoulder height sees a turned person's shoulder line tilt; facing away flips
  // it (dx < 0) so the angle reads near 180 and the facing score drops to 0.
  const double dx = rs.x - ls.x;
  const double dy = rs.y - ls.y;
  g.yaw_deg = std::abs(std::atan2(dy, dx)) * 180.0 / std::numbers::pi;
  // With a yaw span of 90, a 45 degree shoulder line scores 0.5, and anything at or past the span
  // scores 0.
  g.facing_score = std::max(0.0, std::min(1.0, 1.0 - g.yaw_deg / yaw_span));
  return g;
}

// Flags and scores are changed in place. The returned action stays none when the fallback fills in
// a chosen index, which lets the caller tell a real pick from a person who is merely shown.
Selection BodyDetector::apply_selection(std::vector<BodyCandidate>& candidates, std::int64_t timestamp_ms) {
  update_tracks(candidates, timestamp_ms);
  Selection sel = select_primary_pose(candidates, timestamp_ms);
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].is_chosen = sel.chosen && *sel.chosen == i;
  // Taken from the action before the fallback runs: a hold keeps control, a fallback person never
  // gains it.
  controls_ = sel.action != SelectAction::none;
  if (sel.action == SelectAction::none && !candidates.empty()) {
    // Nobody controls, but the best-scoring person's pose is still shown (without control).
    std::size_t best = 0;
    // The strict comparison keeps the earlier person on a tie: totals 0.4, 0.7, 0.7 give index 1.
    for (std::size_t i = 1; i < candidates.size(); ++i)
      if (candidates[i].scores.total > candidates[best].scores.total) best = i;
    sel.chosen = best;
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].is_chosen = i == best;
  }
  // Copied only once the flags are final, so the stored list also shows the fallback choice.
  last_candidates_ = candidates;
  return sel;
}

bool BodyDetector::run_model_step(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) {
  // The try also covers take_people, so a malformed person or a failing finish_chosen ends here as
  // well. ReportedStepError derives from std::runtime_error, so its handler has to come before the
  // general one.
  try {
    const int h = frame_bgr.rows;
    const int w = frame_bgr.cols;
    if (!step_) throw ValueError("no pose landmarker (closed)");
    const BodyModelResult found = step_->detect(frame_bgr, timestamp_ms);
    return take_people(found, w, h, timestamp_ms);
  } catch (const ReportedStepError&) {
    return false;  // the step said why itself
  } catch (const std::exception& e) {
    log_->warn("Body detection error: {}", e.what());
    return false;
  }
}

bool BodyDetector::take_people(const BodyModelResult& found, int w, int h, std::int64_t timestamp_ms) {
  // An empty frame still goes through update_tracks, but this branch leaves the cached landmarks
  // alone.
  if (found.people.empty()) {
    last_confidence_ = 0.0;
    last_candidates_.clear();
    std::vector<BodyCandidate> none;
    update_tracks(none, timestamp_ms);
    return false;
  }

  const double fw = static_cast<double>(w);
  const double fh = static_cast<double>(h);
  std::vector<BodyCandidate> candidates;
  candidates.reserve(found.people.size());
  for (const ModelPerson& person : found.people) {
    // One malformed person fails the whole cycle. These checks run before apply_selection, so the
    // tracks and the cached pose are still untouched when they throw.
    if (person.landmarks.size() != NUM_LANDMARKS || (!person.world.empty() && person.world.size() != NUM_LANDMARKS)) {
      throw ValueError("the body model step gave a person " + std::to_string(person.landmarks.size()) +
                       " landmarks and " + std::to_string(person.world.size()) +
                       " world landmarks; 33 each (or no world landmarks) expected");
    }
    if (!person.raw_scores.empty() && person.raw_scores.size() != NUM_LANDMARKS) {
      throw ValueError("the body model step gave a person " + std::to_string(person.raw_scores.size()) +
                       " raw scores; 33 (or none) expected");
    }
    double x_min = INFINITY, x_max = -INFINITY, y_min = INFINITY, y_max = -INFINITY, vis_sum = 0.0;
    for (std::size_t i = 0; i < person.landmarks.size(); ++i) {
      const ModelLandmark& lm = person.landmarks[i];
      const double x = lm.x * fw;
      const double y = lm.y * fh;
      x_min = std::min(x_min, x);
      x_max = std::max(x_max, x);
      y_min = std::min(y_min, y);
      y_max = std::max(y_max, y);
      vis_sum += person.raw_scores.empty() ? vis_or(lm.visibility, MISSING_VISIBILITY) : person.raw_scores[i];
    }
    const double mean_vis = vis_sum / static_cast<double>(person.landmarks.size());
    const CandidateGeometry g = candidate_geometry(person.landmarks, w, h);
    BodyCandidate c;
    // Only the centre is mirrored, as mirroring keeps the size: raw x from 100 to 200 in a 640
    // wide frame gives centre 490 and width 100.
    c.bbox_cx = py_round(fw - (x_min + x_max) / 2.0, 1);
    c.bbox_cy = py_round((y_min + y_max) / 2.0, 1);
    c.bbox_w = py_round(x_max - x_min, 1);
    c.bbox_h = py_round(y_max - y_min, 1);
    c.mean_vis = py_round(mean_vis, 3);
    c.mid = {py_round(g.mid[0], 1), py_round(g.mid[1], 1)};
    c.yaw_deg = py_round(g.yaw_deg, 1);
    c.scores.center = py_round(g.center_score, 3);
    c.scores.facing = py_round(g.facing_score, 3);
    c.scores.vis = py_round(mean_vis, 3);
    candidates.push_back(std::move(c));
  }

  const SelectAction action = apply_selection(candidates, timestamp_ms).action;
  // The selection's own pick (before the fallback) decides the silhouette.
  std::optional<std::size_t> picked;
  if (action == SelectAction::select) {
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].is_chosen) picked = i;
  }

  // Cleared before the hold return below, so a held cycle drops the old silhouette too.
  last_mask_.reset();
  if (segmentation_ && picked) {
    const std::optional<cv::Mat>& mask = found.people[*picked].mask;
    // Copying a cv::Mat shares its pixels; clone detaches them from the step's buffer.
    if (mask && !mask->empty()) last_mask_ = mask->clone();
  }

  // On hold the candidates are already updated, while landmarks, world landmarks and confidence
  // keep their earlier values.
  if (action == SelectAction::hold) return false;

  std::size_t chosen = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].is_chosen) chosen = i;
  // Candidates were pushed one per person in order, so the index fits both lists. The copy gives
  // finish_chosen something to edit, as found is const.
  ModelPerson person = found.people[chosen];
  // May throw; the cached landmarks are replaced only after it returns, so the earlier pose then
  // stays.
  if (step_) step_->finish_chosen(chosen, person, timestamp_ms);

  std::vector<CachedLandmark> kp;
  kp.reserve(NUM_LANDMARKS);
  for (const ModelLandmark& lm : person.landmarks)
    kp.push_back({lm.x, lm.y, lm.z, vis_or(lm.visibility, MISSING_VISIBILITY)});
  last_keypoints_ = std::move(kp);

  if (!person.world.empty()) {
    std::vector<WorldKeypoint> world;
    world.reserve(NUM_LANDMARKS);
    for (const ModelLandmark& lm : person.world)
      world.push_back({lm.x, lm.y, lm.z, vis_or(lm.visibility, MISSING_VISIBILITY)});
    last_world_ = std::move(world);
  } else {
    // Without this, an older person's metric landmarks would be paired with the new pose.
    last_world_.reset();
  }

  double conf = 0.0;
  // Slots 5 to 10 are the shoulders, elbows and wrists, hence the division by 6: scores 0.9, 0.9,
  // 0.8, 0.8, 0.6 and 0.2 give 0.7. Reordering the slots would break this loop.
  for (int s = LEFT_SHOULDER; s <= RIGHT_WRIST; ++s) {
    const auto slot = static_cast<std::size_t>(s);
    conf += person.raw_scores.empty() ? (*last_keypoints_)[slot].visibility : person.raw_scores[slot];
  }
  last_confidence_ = conf / 6.0;
  return true;
}

}  // namespace velmora::body
