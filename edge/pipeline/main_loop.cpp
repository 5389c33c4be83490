// The main frame loop, body of the "EdgePipeline" thread: brings the rest of the pipeline up in
// order (capture, camera watch, body model, hand models, body thread), then takes every new
// frame from the latest-frame slot with a strictly increasing timestamp, sends the status message
// once a second and watches the body thread's heartbeat.
#include "pipeline/pipeline_core.h"
#include "live/messages.h"

namespace velmora::pipeline {

void EdgePipeline::Core::run() {
  PipelineClock& clock = *deps.clock;

  lifecycle.capture_thread.put(spawn("CameraCapture", &Core::capture_loop));
  log->info("Capture thread started");
  lifecycle.watch_thread.put(spawn("CameraWatch", &Core::camera_watch_loop));

  // A body model that fails to load does not end this loop: the capture keeps running, frames
  // keep flowing, the body thread retries the load (and follows a changed body_backend), and
  // the health snapshot says what failed.
  try {
    bring_up_backend();
  } catch (const std::exception& e) {
    log->error("{}", e.what());
  }
  load_hand_models();
  lifecycle.body_thread.put(spawn("BodyDetector", &Core::body_loop));
  // The camera and the mode the settings ask for (the capture says what it opened).
  log->info("Edge pipeline running \u2014 camera {} @ {}x{}", hand_offs.cam_index.load(), hand_offs.cam_width.load(),
            hand_offs.cam_height.load());

  double last_loop = clock.mono_s();
  std::int64_t last_processed_ts = 0;
  std::int64_t last_status_ts = 0;

  while (!lifecycle.stop_event.is_set()) {
    lifecycle.hb_main.store(clock.mono_s());
    const std::int64_t now_ms = clock.wall_ms();
    if (now_ms - last_status_ts >= 1000) {
      last_status_ts = now_ms;
      cb.on_broadcast(live::build_status(hand_offs.camera_ok.load(), hand_offs.ptz_state.get().has_value(), now_ms));
    }

    const double t_pre_read = clock.mono_s();
    const std::optional<StampedFrame> slot = hand_offs.latest_frame.get();
    if (!slot || slot->ts_ms == last_processed_ts) {
      // No new frame: look again in 2 ms, so a frame is taken within about 2 ms of its arrival.
      clock.wait(lifecycle.stop_event, IDLE_PASS_S);
      continue;
    }
    last_processed_ts = slot->ts_ms;
    const double t_post_read = clock.mono_s();
    const double cam_read_ms = (t_post_read - t_pre_read) * 1000.0;

    stall_watch();

    const double loop_interval_ms = (t_pre_read - last_loop) * 1000.0;
    last_loop = t_pre_read;
    std::int64_t ts = slot->ts_ms;
    if (ts <= main.last_mp_ts) ts = main.last_mp_ts + 1;
    main.last_mp_ts = ts;

    try {
      process_frame(slot->frame, ts, cam_read_ms, loop_interval_ms, slot->ts_ms);
    } catch (const std::exception&) {
      // `stop` shuts the inference pools without waiting: a harvest cut short by it (a dropped
      // job, a refused submission) ends the loop quietly; anything else is a real failure.
      if (lifecycle.stop_event.is_set()) return;
      throw;
    }

    hand_offs.frame_count.fetch_add(1);
    hand_offs.fps_timestamps.append(clock.mono_s());
  }
}

void EdgePipeline::Core::stall_watch() {
  PipelineClock& clock = *deps.clock;
  const bool stalled = clock.mono_s() - lifecycle.hb_body.load() > BODY_STALL_S;
  const auto model = hand_offs.body_model.get();
  const std::string backend = model ? model->name : "";
  if (stalled && !main.body_stall_logged) {
    main.body_stall_logged = true;
    const EngineBuildStatus build = deps.engine_build_status();
    if (build.building) {
      log->info(
          "Body tracking is OFF while TensorRT builds its engine for this graphics card (model {} of {}, {}, {:.0f}s "
          "so far). Once per machine; the body loop resumes when it is done.",
          build.step, build.of, build.label.value_or(""), build.seconds);
    } else {
      log->error(
          "BODY THREAD STALLED: no cycle for {:.1f}s on backend {}. The body data, the avatar stream and the "
          "silhouette are all stopped.",
          clock.mono_s() - lifecycle.hb_body.load(), backend);
    }
  } else if (!stalled && main.body_stall_logged) {
    main.body_stall_logged = false;
    log->info("Body thread running again on backend {}", backend);
  }
}

void EdgePipeline::Core::process_frame(const cv::Mat& frame, std::int64_t ts, double cam_read_ms,
                                       double loop_interval_ms, std::int64_t capture_ts_ms) {
  // Bench recording: the raw frames go to the recorder; tracking idles and the body thread
  // gets no new frame.
  if (main.recording->recording()) {
    main.recording->handle_frame(frame, capture_ts_ms);
    return;
  }
  // A body model switch asked for the crop engines to forget the old model's tracking state.
  if (hand_offs.tracking_reset_requested.exchange(false)) {
    main.roi->reset();
    for (auto& [side, follower] : main.hand_follow) follower->reset();
  }
  main.frame_path->process(frame, ts, cam_read_ms, loop_interval_ms, capture_ts_ms);
}

void EdgePipeline::Core::camera_watch_loop() {
  pipeline::camera_watch_loop(*watch, *deps.clock, lifecycle.stop_event, log);
}

}  // namespace velmora::pipeline
