#include "pipeline/ptz_step.h"

#include <cmath>

#include <fmt/format.h>

namespace velmora::pipeline {

std::optional<PtzMoveBase> ptz_manual_base(const PtzDeciders& d, const PtzSlots& s) {
  const auto pos = d.motion.position();
  const auto state = s.state.get();
  if (!pos || !state) return std::nullopt;
  double zoom = state->zoom;
  if (const auto cmd = d.follower.command(); cmd && std::get<2>(*cmd)) zoom = *std::get<2>(*cmd);
  return PtzMoveBase{*pos, zoom};
}

std::optional<live::PtzReading> ptz_telemetry(const PtzSlots& s, const ptz::PtzFollower& follower) {
  const auto state = s.state.get();  // the reading record, taken once
  if (!state) return std::nullopt;
  return live::PtzReading{state->pan_deg, state->tilt_deg, state->zoom, follower.last_reason()};
}

namespace {

std::string cannot_be_aimed(const std::string& cause) { return "this camera cannot be aimed from here (" + cause + ")"; }

// What the back-end alone allows: none on a PTZ back-end, else why it has no PTZ.
std::optional<std::string> backend_lacks_control(const std::string& backend) {
  if (ptz::is_available(backend)) return std::nullopt;
  return cannot_be_aimed("the " + backend + " camera backend has no PTZ control");
}

}  // namespace

PtzCaptureStep::PtzCaptureStep(PtzSlots slots, PtzDeciders deciders, Options options)
    : s_(slots), d_(deciders), o_(std::move(options)), log_(get_logger("edge.pipeline")) {
  usable_.store(ptz::is_available(o_.backend) && !o_.probe);
  lacks_control_.put(backend_lacks_control(o_.backend));
}

void PtzCaptureStep::camera_opened(const std::string& device_path, bool is_file, bool has_ptz_properties) {
  std::optional<std::string> why = backend_lacks_control(o_.backend);
  if (!why && is_file) why = cannot_be_aimed("a video file stands in for the camera");
  if (!why && !has_ptz_properties) why = cannot_be_aimed("the camera source has no pan, tilt or zoom");
  if (!why && o_.probe) {
    try {
      ptz::require_pan_tilt_controls(o_.backend, device_path, *o_.probe);
    } catch (const ptz::PTZUnavailable& e) {
      why = cannot_be_aimed("the camera " + device_path + " has no pan/tilt controls");
      log_->info("PTZ off for {}: {}", device_path, e.what());
    }
  }
  usable_.store(!why);
  lacks_control_.put(std::move(why));
  open_.store(true);
}

void PtzCaptureStep::camera_closed() {
  open_.store(false);
  usable_.store(false);
  lacks_control_.put(backend_lacks_control(o_.backend));
}

bool PtzCaptureStep::home_step(ptz::PtzCapture* cap) {
  const auto s = s_.state.get();
  const double home_zoom = ptz::operator_float(o_.raw, "ptz_default_zoom");
  // Only a reading taken after this run's latest command can confirm it: a reading from before
  // a re-centre request would otherwise end the run at once with the camera still elsewhere.
  const bool fresh = s_.home_attempts.load() >= 1 && last_read_t_ >= s_.home_last_issue_t.load();
  if (s && fresh && std::fabs(s->pan_deg - o_.home_pan) <= HOME_TOL_DEG && std::fabs(s->tilt_deg - o_.home_tilt) <= HOME_TOL_DEG &&
      std::fabs(s->zoom - home_zoom) <= HOME_TOL_ZOOM) {
    s_.homed.store(true);
    log_->info("PTZ home confirmed: pan {:.0f} tilt {:.0f} zoom {:.0f} ({} command(s))", s->pan_deg, s->tilt_deg,
               s->zoom, s_.home_attempts.load());
    return false;
  }
  if (s_.home_attempts.load() >= HOME_MAX_COMMANDS) {
    s_.homed.store(true);
    const std::string reading =
        s ? fmt::format("pan {:.1f} tilt {:.1f} zoom {:.0f}", s->pan_deg, s->tilt_deg, s->zoom) : "none";
    log_->warn(
        "PTZ home NOT reached after {} commands - gimbal reads {}, wanted pan {:.0f} tilt {:.0f} zoom {:.0f}. "
        "Continuing from where it is.",
        s_.home_attempts.load(), reading, o_.home_pan, o_.home_tilt, home_zoom);
    return false;
  }
  const double now = o_.mono_s();
  if (now - s_.home_last_issue_t.load() >= HOME_INTERVAL_S) {
    s_.home_last_issue_t.store(now);
    const int attempt = s_.home_attempts.fetch_add(1) + 1;
    try {
      ptz::set_pan_tilt(cap, o_.backend, o_.home_pan, o_.home_tilt);
      ptz::set_zoom(cap, home_zoom);
      d_.follower.notify_moved(o_.home_pan, o_.home_tilt, home_zoom);
      d_.motion.seed(o_.home_pan, o_.home_tilt, o_.wall_s());
      if (attempt == 1) {
        log_->info("PTZ homing: pan {:.0f} tilt {:.0f} zoom {:.0f}", o_.home_pan, o_.home_tilt, home_zoom);
      }
    } catch (const std::exception& e) {
      log_->warn("PTZ home command failed: {}", e.what());
    }
  }
  // Whatever was queued while homing runs is discarded, never applied later.
  s_.pending.put(std::nullopt);
  s_.zoom_pending.put(std::nullopt);
  return true;
}

void PtzCaptureStep::apply(ptz::PtzCapture* cap) {
  if (!usable_.load()) {
    // Nothing to move and no position to confirm: a homing run would never end and would hold
    // every hand move back. It ends here, saying so.
    if (s_.homing()) {
      s_.homed.store(true);
      log_->info("PTZ home skipped: this camera has no PTZ control");
    }
    return;
  }
  if (s_.homing() && home_step(cap)) return;

  if (const auto zoom = s_.zoom_pending.take()) {
    try {
      ptz::set_zoom(cap, *zoom);
    } catch (const std::exception& e) {
      log_->warn("PTZ zoom failed: {}", e.what());
    }
  }
  std::pair<double, double> target;
  if (const auto pending = s_.pending.take()) {
    target = *pending;
    d_.motion.seed(target.first, target.second, o_.wall_s());  // stands still there from now on
  } else {
    const auto next = d_.motion.tick(o_.mono_s(), o_.wall_s());
    if (!next) return;
    target = *next;
  }
  if (o_.trace) o_.trace->send(target.first, target.second);
  try {
    ptz::set_pan_tilt(cap, o_.backend, target.first, target.second);
  } catch (const std::exception& e) {
    log_->warn("PTZ move failed: {}", e.what());
  }
}

void PtzCaptureStep::sample(ptz::PtzCapture* cap) {
  const double now = o_.mono_s();
  if (last_sample_ != 0.0 && now - last_sample_ < o_.sample_interval_s) return;
  last_sample_ = now;  // first, so a failed read is tried again only after a full interval
  if (!usable_.load()) {
    s_.state.put(std::nullopt);
    return;
  }
  try {
    const ptz::PtzReading r = ptz::read_state(cap, o_.backend);
    s_.state.put(r);
    last_read_t_ = now;
    if (!d_.motion.position()) d_.motion.seed(r.pan_deg, r.tilt_deg, o_.wall_s());
  } catch (const std::exception& e) {
    // No reading rather than zeros: a made-up 0.0 cannot be told from a centred gimbal.
    s_.state.put(std::nullopt);
    log_->warn("PTZ read failed: {}", e.what());
  }
}

void ptz_frame_step(PtzSlots& s, PtzDeciders& d, bool ptz_usable, bool follow_enabled, const body::BodyResult& body,
                    bool hand_presented, int frame_w, int frame_h, double body_t, double now_mono, PtzTraceSink* trace) {
  if (ptz_usable && !s.homing()) {
    if (const auto base = ptz_manual_base(d, s)) {
      if (const auto step = d.manual.step(base->pos, base->zoom, now_mono)) {
        s.pending.put(*step);
        d.follower.notify_moved(step->first, step->second);
      }
    }
  }
  if (follow_enabled && !d.manual.holding(now_mono)) {
    const auto res = d.follower.update(body, hand_presented, frame_w, frame_h, s.state.get(), d.motion, body_t);
    if (res) {
      d.motion.set_velocity(res->velocity.first, res->velocity.second, now_mono);
      if (trace) trace->look(d.follower.last_look());
      if (res->zoom) s.zoom_pending.put(*res->zoom);
    }
  }
}

}  // namespace velmora::pipeline
