// The capture supervisor, body of the "CameraCapture" thread: the only thread that touches the
// camera while the pipeline runs. It opens the camera when there is none (or a reopen was asked
// for), waits with a growing back-off after a failed open, reads frames as fast as the camera
// delivers them, publishes each good frame with its capture time, and gives the camera up and
// reopens it after a run of failed reads. A missing, unplugged or replugged camera and transient
// read failures are all ridden through; none of them ends the thread.
#include <algorithm>

#include "camera/camera_stream.h"
#include "pipeline/pipeline_core.h"

namespace velmora::pipeline {

void EdgePipeline::Core::capture_loop() {
  const int read_fail_threshold = capture.sup_read_fail_threshold;
  const int failed_reopen_threshold = capture.sup_failed_reopen_reset_threshold;
  const double backoff_initial = capture.sup_open_backoff_initial_s;
  const double backoff_max = capture.sup_open_backoff_max_s;
  PipelineClock& clock = *deps.clock;

  int failed_reads = 0;
  double backoff = backoff_initial;
  int frames_since_open = 0;
  bool have_cap = false;

  while (!lifecycle.stop_event.is_set()) {
    lifecycle.hb_capture.store(clock.mono_s());

    if (!have_cap || hand_offs.camera_reopen_requested.load()) {
      if (hand_offs.camera_reopen_requested.exchange(false)) log->info("Manual camera reopen requested");
      hand_offs.camera_ok.store(false);
      release_cap();
      have_cap = false;
      ptz.capture->camera_closed();
      bool opened = false;
      capture.refusal.reset();
      try {
        opened = open_camera();
      } catch (const std::exception& e) {
        log->warn("Camera open raised unexpectedly: {}", e.what());
        opened = false;
      }
      // Published once per attempt, so a refusal stays in view until an attempt ends otherwise.
      hand_offs.geometry_refusal.put(capture.refusal);
      if (opened) {
        // A source without pan/tilt/zoom properties (a file, a scripted camera) has no PTZ.
        ptz.capture->camera_opened("/dev/video" + std::to_string(capture.opened_index.load()), capture.is_file,
                                   capture.cap->ptz() != nullptr);
        have_cap = true;
        failed_reads = 0;
        backoff = backoff_initial;
        frames_since_open = 0;
        hand_offs.cam_open_mono.store(clock.mono_s());
        hand_offs.frame_wh.put(std::pair<int, int>{0, 0});
        continue;
      }
      // Wait out the back-off in 0.2 s steps, keeping the heartbeat fresh; a stop ends it.
      const double deadline = clock.mono_s() + backoff;
      while (clock.mono_s() < deadline && !lifecycle.stop_event.is_set()) {
        lifecycle.hb_capture.store(clock.mono_s());
        if (clock.wait(lifecycle.stop_event, 0.2)) break;
      }
      backoff = std::min(backoff * 1.5, backoff_max);
      continue;
    }

    // The frame's stamp is the moment it arrived, before its decode: the latency every
    // message reports then counts the decode too.
    std::optional<cv::Mat> frame;
    std::int64_t ts = 0;
    try {
      if (capture.cap->grab()) {
        ts = clock.wall_ms();
        frame = capture.cap->retrieve();
      }
    } catch (const std::exception& e) {
      log->warn("read raised: {}", e.what());
      frame.reset();
    }

    if (frame && !frame->empty()) {
      failed_reads = 0;
      if (++frames_since_open == 1) hand_offs.frame_wh.put(std::pair<int, int>{frame->cols, frame->rows});
      const double now = clock.mono_s();
      hand_offs.last_frame_mono.store(now);
      capture.failed_reopens_in_a_row = 0;
      hand_offs.camera_ok.store(true);
      hand_offs.latest_frame.put(StampedFrame{*frame, ts});
      // The same picture goes to every consumer; nobody writes into it again.
      if (const auto worker = wiring.camera_worker.get(); worker && *worker) {
        const auto consumers = wiring.camera_has_consumers.get();
        if (consumers && *consumers && (*consumers)()) (*worker)->submit(*frame, ts);
      }
      if (const auto model = hand_offs.body_model.get(); model && model->whole_body) {
        model->whole_body->offer_matte_frame(*frame, ts);
      }
      hand_offs.delivered_ts.append(now);
      // The PTZ steps of each frame run here, on the thread that owns the capture handle.
      ptz::PtzCapture* gimbal = capture.cap->ptz();
      ptz.capture->apply(gimbal);
      ptz.capture->sample(gimbal);
      continue;
    }

    if (++failed_reads >= read_fail_threshold) {
      if (frames_since_open == 0 && ++capture.failed_reopens_in_a_row >= failed_reopen_threshold) {
        log->warn(
            "Camera has produced no frames across {} reopens. Unplug and replug it - there is no programmatic "
            "reset on Windows.",
            capture.failed_reopens_in_a_row);
        capture.failed_reopens_in_a_row = 0;
      }
      log->info("Camera read failed {} consecutive times \u2014 reopening", failed_reads);
      hand_offs.camera_ok.store(false);
      release_cap();
      have_cap = false;
      failed_reads = 0;
      continue;
    }
    clock.wait(lifecycle.stop_event, 0.033);
  }
}

}  // namespace velmora::pipeline
