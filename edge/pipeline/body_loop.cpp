// The body thread ("BodyDetector"): the body model at a cadence of its own, independent of the
// camera rate and of the main loop. Once per cycle, for a camera frame not inferred yet: the
// detector's inference on the body thread's own clock, the silhouette hand-off, the publication
// of the BodyResult; then, while body data is wanted, the pose solve, the leg refit, the bone
// solve, the seam hand-off, the bone smoothing, the body_state message and the OSC/VMC send.
#include <algorithm>
#include <numeric>

#include "output/bone_solve.h"
#include "pipeline/pipeline_core.h"
#include "settings/config.h"
#include "silhouette/mask_worker.h"

namespace velmora::pipeline {

namespace {

double mean(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}
double max_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

output::HandsBySide hands_by_side(const HandsMap& hands) {
  output::HandsBySide out;
  for (const char* side : {"Left", "Right"}) {
    if (const auto it = hands.find(side); it != hands.end()) out.emplace_back(side, &it->second);
  }
  return out;
}

}  // namespace

void EdgePipeline::Core::body_loop() {
  PipelineClock& clock = *deps.clock;
  std::vector<double> infer_samples_ms, mask_samples_ms, interval_samples_ms;
  std::optional<double> last_cycle_start;
  std::int64_t dupes_since = 0;

  while (!lifecycle.stop_event.is_set()) {
    const double t_start = clock.mono_s();
    if (const auto f = hand_offs.body_frame.get(); f && f->ts_ms == body.last_frame_ts) ++dupes_since;

    ensure_backend();
    const double interval_s = hand_offs.body_interval_s.load();
    lifecycle.hb_body.store(t_start);
    if (last_cycle_start) interval_samples_ms.push_back((t_start - *last_cycle_start) * 1000.0);
    last_cycle_start = t_start;

    const std::optional<StampedFrame> slot = hand_offs.body_frame.get();
    const auto model = hand_offs.body_model.get();
    if (slot && slot->ts_ms != body.last_frame_ts && hand_offs.body_ready.load() && model && model->detector) {
      body::BodyDetector& det = *model->detector;
      body.last_frame_ts = slot->ts_ms;
      hand_offs.body_dupes_skipped.fetch_add(dupes_since);
      dupes_since = 0;
      const std::int64_t ts = body.clock->next_ms();
      const auto snap = raw();
      const bool body_mode =
          model->rtmw || settings::json_truthy(json_at(*snap, "body_landmarks_enabled", "the operator settings"));

      const auto consumers = wiring.mask_has_consumers.get();
      const bool want_mask = consumers && *consumers && (*consumers)();
      if (want_mask != det.segmentation_on()) det.set_segmentation(want_mask);

      const double t_pre_infer = clock.mono_s();
      auto result = std::make_shared<body::BodyResult>(det.update(slot->frame, ts));
      const double model_ms = (clock.mono_s() - t_pre_infer) * 1000.0;
      // The silhouette's motion figure is measured from this inference's own landmarks.
      send_mask_frame(*result, ts);
      if (model->whole_body) hand_offs.body_hands.put(std::make_shared<const HandsMap>(model->whole_body->hands()));
      // Bench build: a frozen pose replaces the live one (and its hands, over the whole-body
      // model's) before the result is published, so no reader ever sees it half replaced.
      if (install_paths().main_app) {
        if (auto frozen_hands = body.frozen_pose->apply(*result)) {
          hand_offs.body_hands.put(std::make_shared<const HandsMap>(std::move(*frozen_hands)));
        }
      }

      infer_samples_ms.push_back(model_ms);
      if (const auto w = wiring.mask_worker.get(); w && *w) mask_samples_ms.push_back((*w)->last_ms());
      hand_offs.body_timing.put(
          live::BodyTiming{model_ms, interval_samples_ms.empty() ? 0.0 : interval_samples_ms.back()});
      hand_offs.body_fps_timestamps.append(clock.mono_s());
      if (result->camera_angles_valid) hand_offs.camera_horizon_rad.store(result->camera_horizon_angle_rad);
      // Published whole: the main loop sees this result or the previous one, never a part.
      hand_offs.body_result.put(PublishedBody{result, static_cast<double>(ts) / 1000.0});

      if (body_mode) {
        const int fw = slot->frame.cols;
        const int fh = slot->frame.rows;
        body3d::Pose3DResult pose3d;
        // The switch of the model the setting names: after a failed switch it is not the one
        // that runs.
        if (settings::body_3d_on(*snap)) {
          pose3d = body.pnp->solve_body(*result, fw, fh);
          body.skeleton_fit->apply_to(*result, pose3d, body.pnp->camera_matrix(fw, fh), ts);
        } else {
          pose3d.fail_reason = "disabled";
        }
        hand_offs.body_pose3d.put(std::make_shared<const body3d::Pose3DResult>(pose3d));

        const body3d::Pose3DResult* for_bones = &pose3d;
        if (pose3d.valid) {
          body.pnp_last_valid = pose3d;
          body.pnp_last_valid_ts = ts;
        } else if (body.pnp_last_valid && static_cast<double>(ts - body.pnp_last_valid_ts) <= body.pnp_hold_ms) {
          for_bones = &*body.pnp_last_valid;
        }

        const auto hands_now = hand_offs.body_hands.get().value_or(nullptr);
        const HandsMap no_hands;
        const output::HandsBySide hands = hands_by_side(hands_now ? *hands_now : no_hands);
        OwnerReport seam_sources;
        BoneMap bones;
        if (!result->keypoints_world_m.empty()) {
          bones = output::vmc_bone_rotations(result->keypoints_world_m, for_bones, &hands,
                                             static_cast<double>(fw) / static_cast<double>(fh), &body.bone_solve,
                                             &seam_sources, &body.bone_gate);
        }
        body.seam_handoff->apply(bones, seam_sources, ts);  // changes the map in place
        const BoneMap& smoothed = body.bone_filter->apply(bones, ts);

        const auto face = hand_offs.body_face.get().value_or(nullptr);
        cb.on_broadcast(main.broadcaster->build_body_state(*result, pose3d, fw, fh, ts, &smoothed, &hands, face.get()));
        // The OSC stream carries this cycle's pose; the VMC root that of the bones.
        body.osc_output->send_body(*result, pose3d, fw, fh, ts, &smoothed, &hands, for_bones);
      }
    }

    // Timing window: one line per 100 inferences.
    if (infer_samples_ms.size() >= 100) {
      const double infer_avg = mean(infer_samples_ms);
      const double infer_max = max_of(infer_samples_ms);
      if (!interval_samples_ms.empty()) {
        const double iv_avg = mean(interval_samples_ms);
        const double iv_max = max_of(interval_samples_ms);
        const double fps = iv_avg > 0.0 ? 1000.0 / iv_avg : 0.0;
        std::string mask_part;
        if (!mask_samples_ms.empty()) {
          std::string matte_note;
          if (model && model->whole_body) {
            if (const auto ms = model->whole_body->matte_stats()) {
              matte_note = fmt::format("  matte={}/s, longest gap {:.0f}ms", ms->first, ms->second);
            }
          }
          std::string dropped;
          if (const auto w = wiring.mask_worker.get(); w && *w && (*w)->dropped() != 0) {
            dropped = fmt::format(", {} dropped", (*w)->dropped());
          }
          mask_part = fmt::format("  mask={:.1f}ms on its own thread{}{}", mean(mask_samples_ms), matte_note, dropped);
        }
        log->info("BODY TIMING ({} cycles): infer={:.1f}/{:.0f}ms  interval={:.1f}/{:.0f}ms  {:.1f} Hz{}",
                  infer_samples_ms.size(), infer_avg, infer_max, iv_avg, iv_max, fps, mask_part);
      } else {
        log->info("BODY TIMING ({} cycles): infer={:.1f}/{:.0f}ms", infer_samples_ms.size(), infer_avg, infer_max);
      }
      if (model && model->whole_body) {
        auto rs = model->whole_body->root_stats();
        const double ok = rs["ok"], fail = rs["fail"];
        const double total = ok + fail;
        if (total != 0.0 && fail != 0.0) {
          log->warn(
              "ROOT DEPTH failed on {:.0f} of {:.0f} frames ({:.0f}%) -- no skeleton on those. spans used "
              "{:.1f}/frame, rejected: low score {:.0f}, degenerate {:.0f}, no real root {:.0f}",
              fail, total, 100.0 * fail / total, rs["spans_used"] / total, rs["rej_score"], rs["rej_degenerate"],
              rs["rej_no_root"]);
        }
      }
      if (const std::int64_t dupes = hand_offs.body_dupes_skipped.load(); dupes != 0) {
        log->info("BODY: {} cycles had no new camera frame (cadence {:.0f} Hz vs camera {:.1f}/s) -- skipped, not "
                  "re-inferred",
                  dupes, 1.0 / std::max(hand_offs.body_interval_s.load(), 0.000001), delivered_fps());
        hand_offs.body_dupes_skipped.store(0);
      }
      infer_samples_ms.clear();
      interval_samples_ms.clear();
      mask_samples_ms.clear();
    }

    // Pacing: sleep only what is left of the cadence; no catch-up after a late cycle.
    const double remaining = interval_s - (clock.mono_s() - t_start);
    if (remaining > 0.0) clock.wait(lifecycle.stop_event, remaining);
  }
}

void EdgePipeline::Core::send_mask_frame(const body::BodyResult& result, std::int64_t ts) {
  const auto sink = wiring.on_mask_frame.get();
  const auto worker = wiring.mask_worker.get();
  if (!sink || !*sink || !worker || !*worker) return;
  std::optional<double> motion;
  if (!result.keypoints_px.empty()) {
    motion = mask.motion->update(static_cast<double>(ts) / 1000.0, result.keypoints_px);
  } else {
    mask.motion->update(static_cast<double>(ts) / 1000.0, std::nullopt);
  }
  hand_offs.mask_motion_last.store(motion.value_or(-1.0));
  mask.meter->tick(1, result.segmentation_mask ? 1 : 0, (*worker)->last_ms());
  if (result.segmentation_mask) (*worker)->submit(*result.segmentation_mask, motion, ts);
}

void EdgePipeline::Core::on_matte(const cv::Mat& alpha, std::int64_t ts_ms) {
  const auto sink = wiring.on_mask_frame.get();
  const auto worker = wiring.mask_worker.get();
  if (!sink || !*sink || !worker || !*worker) return;
  const double m = hand_offs.mask_motion_last.load();
  (*worker)->submit(alpha, m < 0.0 ? std::nullopt : std::optional<double>(m), ts_ms);
}

}  // namespace velmora::pipeline
