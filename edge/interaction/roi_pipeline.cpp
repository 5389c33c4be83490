#include "interaction/roi_pipeline.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "tracking/crop_window.h"

namespace velmora::interaction {
namespace {

constexpr const char* WHERE = "tuning section 'roi'";

// A landmark's (x, y) from the point source, or none when there is none.
std::optional<Vec2> point(const std::vector<body::PixelKeypoint>* points, int index) {
  if (points == nullptr || points->size() <= static_cast<std::size_t>(index)) return std::nullopt;
  const auto& p = (*points)[static_cast<std::size_t>(index)];
  return Vec2{p[0], p[1]};
}

}  // namespace

RoiPipeline::RoiPipeline(const Json& cfg)
    : acquiring_size_(json_number(cfg, "acquiring_size_px", WHERE)),
      tracking_scale_(json_number(cfg, "tracking_scale_pw", WHERE)),
      min_size_(json_number(cfg, "min_size_px", WHERE)),
      max_size_(json_number(cfg, "max_size_px", WHERE)),
      tau_ms_(json_number(cfg, "smoothing_tau_ms", WHERE)),
      palm_ttl_ms_(json_number(cfg, "hand_result_cache_ms", WHERE)),
      sweet_below_(json_number(cfg, "present_sweet_below_sw", WHERE)),
      waist_below_(json_number(cfg, "present_waist_below_sw", WHERE)),
      present_enter_(json_number(cfg, "present_enter", WHERE)),
      present_exit_(json_number(cfg, "present_exit", WHERE)),
      switch_margin_(json_number(cfg, "hand_switch_margin", WHERE)),
      switch_duration_ms_(json_number(cfg, "hand_switch_duration_ms", WHERE)),
      log_(get_logger("edge.roi_pipeline")) {
  if (!(tau_ms_ > 0.0)) {
    throw ValueError("roi.smoothing_tau_ms must be greater than 0 (got " + std::to_string(tau_ms_) +
                     "): set a positive time constant in tuning.json");
  }
  if (!(waist_below_ > sweet_below_)) {
    throw ValueError("roi.present_waist_below_sw (" + std::to_string(waist_below_) +
                     ") must be greater than roi.present_sweet_below_sw (" +
                     std::to_string(sweet_below_) + "): fix the presentation ramp in tuning.json");
  }
}

double RoiPipeline::shoulder_width_raw(const std::optional<Vec2>& ls, const std::optional<Vec2>& rs) {
  if (!ls || !rs) return 0.0;
  return std::hypot((*rs)[0] - (*ls)[0], (*rs)[1] - (*ls)[1]);
}

double RoiPipeline::height_score(const std::optional<Vec2>& wrist, const std::optional<Vec2>& shoulder,
                                 double shoulder_width) const {
  // Zero here reads "not presented" (fail-safe), not a substitute value.
  if (!wrist || !shoulder || shoulder_width <= 0.0) return 0.0;
  const double d = ((*wrist)[1] - (*shoulder)[1]) / shoulder_width;
  if (d <= sweet_below_) return 1.0;
  if (d >= waist_below_) return 0.0;
  return (waist_below_ - d) / (waist_below_ - sweet_below_);
}

void RoiPipeline::select_hand(std::int64_t timestamp_ms) {
  const double left = left_score_;
  const double right = right_score_;
  std::string preferred = active_hand_;
  if (left > right + switch_margin_) {
    preferred = "left";
  } else if (right > left + switch_margin_) {
    preferred = "right";
  }

  if (active_hand_ == "none") {
    // The first choice ignores the margin (a tie goes to the left hand).
    if (left > 0.0 || right > 0.0) active_hand_ = left >= right ? "left" : "right";
    return;
  }
  if (preferred != active_hand_ && preferred != "none") {
    if (switch_candidate_ != preferred) {
      switch_candidate_ = preferred;
      switch_start_ms_ = timestamp_ms;
    } else if (static_cast<double>(timestamp_ms - switch_start_ms_) >= switch_duration_ms_) {
      const std::string old = active_hand_;
      active_hand_ = preferred;
      switch_candidate_ = "none";
      // The crop jumps to the new wrist instead of sliding across the body.
      reset_smoothing();
      log_->info("ROI: hand switch {} -> {}  L={:.2f} R={:.2f}", old, active_hand_, left, right);
    }
  } else {
    switch_candidate_ = "none";
  }
}

std::optional<RoiResult> RoiPipeline::update(const body::BodyResult& body, std::int64_t timestamp_ms,
                                             int frame_w, int frame_h) {
  // Visibility is deliberately not consulted: a barely seen wrist is used where it is reported.
  const std::vector<body::PixelKeypoint>* points =
      body.controls_cursor && !body.keypoints_raw_px.empty() ? &body.keypoints_raw_px : nullptr;

  if (body.capture_ts_ms != last_scored_body_ts_) {
    last_scored_body_ts_ = body.capture_ts_ms;
    const double sw = shoulder_width_raw(point(points, body::LEFT_SHOULDER), point(points, body::RIGHT_SHOULDER));
    left_score_ = height_score(point(points, body::LEFT_WRIST), point(points, body::LEFT_SHOULDER), sw);
    right_score_ = height_score(point(points, body::RIGHT_WRIST), point(points, body::RIGHT_SHOULDER), sw);
  }

  select_hand(timestamp_ms);

  std::optional<Vec2> wrist;
  double score = 0.0;
  if (active_hand_ == "left") {
    wrist = point(points, body::LEFT_WRIST);
    score = left_score_;
  } else if (active_hand_ == "right") {
    wrist = point(points, body::RIGHT_WRIST);
    score = right_score_;
  }

  const double threshold = state_ != NO_HAND ? present_exit_ : present_enter_;
  if (!wrist || score < threshold) {
    if (state_ != NO_HAND) enter_no_hand();
    return std::nullopt;
  }

  if (state_ == NO_HAND) {
    reset_smoothing();
    log_->info("ROI: NO_HAND -> presented (hand={} score={:.2f})", active_hand_, score);
  }

  const bool fresh_palm = palm_center_norm_ && palm_width_px_ > 0.0 &&
                          static_cast<double>(timestamp_ms - last_detection_ts_) <= palm_ttl_ms_;
  state_ = fresh_palm ? TRACKING : ACQUIRING;
  // The selected wrist stays inside the target crop whatever the palm says, so the crop can
  // never come to rest on a hand the body did not select.
  const tracking::CropTarget t =
      tracking::crop_target((*wrist)[0], (*wrist)[1], fresh_palm ? palm_center_norm_ : std::nullopt, palm_width_px_,
                            tracking_scale_, min_size_, max_size_, acquiring_size_, frame_w, frame_h);

  RoiResult crop = compute_roi(t.cx, t.cy, t.size, frame_w, frame_h, state_, timestamp_ms);
  crop.active_hand = active_hand_;
  crop.left_score = left_score_;
  crop.right_score = right_score_;
  return crop;
}

RoiResult RoiPipeline::compute_roi(double cx, double cy, double size, int frame_w, int frame_h,
                                   const std::string& mode, std::int64_t timestamp_ms) {
  if (smooth_cx_ && smooth_cy_) {
    // A jump this large is a hand-off to another hand or person: do not slide across the frame.
    const double jump = std::hypot(*smooth_cx_ - cx, *smooth_cy_ - cy);
    if (jump > acquiring_size_) reset_smoothing();
  }
  if (!smooth_cx_) {
    smooth_cx_ = cx;
    smooth_cy_ = cy;
    smooth_size_ = size;
  } else {
    const double a = time_alpha(timestamp_ms);
    *smooth_cx_ += a * (cx - *smooth_cx_);
    *smooth_cy_ += a * (cy - *smooth_cy_);
    *smooth_size_ += a * (size - *smooth_size_);
  }
  return make_roi(*smooth_cx_, *smooth_cy_, *smooth_size_, frame_w, frame_h, mode);
}

double RoiPipeline::time_alpha(std::int64_t timestamp_ms) {
  if (last_smooth_ts_ <= 0) {
    last_smooth_ts_ = timestamp_ms;
    return 1.0;
  }
  const double dt = static_cast<double>(timestamp_ms - last_smooth_ts_);
  last_smooth_ts_ = timestamp_ms;
  if (dt <= 0.0) return 0.0;
  return 1.0 - std::exp(-dt / tau_ms_);
}

RoiResult RoiPipeline::make_roi(double cx, double cy, double size, int frame_w, int frame_h,
                                const std::string& mode) {
  const double fw = frame_w;
  const double fh = frame_h;
  const double half = size / 2.0;
  double x1 = cx - half;
  double y1 = cy - half;
  double x2 = cx + half;
  double y2 = cy + half;
  if (x2 > fw) {
    x1 -= x2 - fw;
    x2 = fw;
  }
  if (y2 > fh) {
    y1 -= y2 - fh;
    y2 = fh;
  }
  if (x1 < 0.0) {
    x2 += -x1;
    x1 = 0.0;
  }
  if (y1 < 0.0) {
    y2 += -y1;
    y1 = 0.0;
  }
  const int ix1 = static_cast<int>(std::trunc(std::max(0.0, x1)));
  const int iy1 = static_cast<int>(std::trunc(std::max(0.0, y1)));
  const int ix2 = static_cast<int>(std::trunc(std::min(fw, x2)));
  const int iy2 = static_cast<int>(std::trunc(std::min(fh, y2)));
  RoiResult r;
  r.crop_x1 = ix1;
  r.crop_y1 = iy1;
  r.crop_w = ix2 - ix1;
  r.crop_h = iy2 - iy1;
  r.mode = mode;
  return r;
}

void RoiPipeline::feed_detection(const tracking::HandResult& hand, std::int64_t timestamp_ms) {
  if (hand.hand_present && hand.palm_width_px > 0.0 && hand.palm_center_norm) {
    palm_center_norm_ = hand.palm_center_norm;
    palm_width_px_ = hand.palm_width_px;
    // The frame time given, not the hand result's own inference time.
    last_detection_ts_ = timestamp_ms;
  }
}

void RoiPipeline::reset_smoothing() {
  smooth_cx_.reset();
  smooth_cy_.reset();
  smooth_size_.reset();
  last_smooth_ts_ = 0;
}

void RoiPipeline::enter_no_hand() {
  if (state_ != NO_HAND) log_->info("ROI: {} -> NO_HAND", state_);
  state_ = NO_HAND;
  active_hand_ = "none";
  switch_candidate_ = "none";
  palm_center_norm_.reset();
  palm_width_px_ = 0.0;
  last_detection_ts_ = 0;
  reset_smoothing();
}

}  // namespace velmora::interaction
