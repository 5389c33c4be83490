/*
 * Connects the frame pipeline to the rest of the server. Pipeline callbacks hand images, clicks,
 * gestures and camera choices through the context's door to the event loop, where buffers are
 * updated and coroutines started; live messages bypass that loop. Building a pipeline does not
 * start it: on a restart the old one is stopped, the new one is stored in the context, and only
 * then is it started. The callbacks hold plain pointers into the ServerContext, which must outlive
 * every pipeline built from it.
 */
#include "server/pipeline_wiring.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/logging.h"
#include "server/web_app.h"
#include "settings/config.h"

namespace velmora::server {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// Whatever a started task raises ends up here: logged, never lost.
void log_task_failure(std::exception_ptr e, const char* what) {
  // A task that ended normally passes a null pointer, which must not reach rethrow_exception.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log()->error("{} failed: {}", what, ex.what());
  } catch (...) {
    log()->error("{} failed", what);
  }
}

// A frame sink: the bytes become one shared immutable buffer on the producer's thread (a move,
// not a copy) and one `set` call on the loop.
FrameSink frame_sink(const std::shared_ptr<LoopDoor>& door, DiagnosticJPEG* buffer) {
  // The sink shares ownership of the door but not of the buffer, which has to live as long as
  // posted calls can still run.
  return [door, buffer](std::vector<std::uint8_t> data, std::int64_t ts_ms) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    door->post([buffer, bytes = std::move(bytes), ts_ms]() mutable {
      // Milliseconds to the seconds DiagnosticJPEG works in: 1500 becomes 1.5.
      buffer->set(std::move(bytes), static_cast<double>(ts_ms) / 1000.0);
    });
  };
}

}  // namespace

PipelineCallbacks make_pipeline_callbacks(ServerContext& ctx) {
  ServerContext* c = &ctx;
  auto door = ctx.door;
  PipelineCallbacks h;
  // The live messages go straight to the hub's own thread, never through the server's loop.
  h.on_broadcast = ctx.hub->sender();
  h.on_click = [c, door](double x, double y) {
    // Tested before posting, so clicks made while no content window runs put no work on the loop.
    // Gestures and cursor moves below follow the same pattern.
    if (!c->content_ctrl->is_running()) return;
    door->post([c, x, y]() {
      asio::co_spawn(c->loop, c->content_ctrl->click(x, y), [](std::exception_ptr e) { log_task_failure(e, "Click"); });
    });
  };
  h.on_gesture = [c, door](const std::string& action) {
    if (!c->content_ctrl->is_running()) return;
    // The action is copied into the posted function, since the caller's string may be gone when
    // the loop gets to it.
    door->post([c, action]() {
      asio::co_spawn(c->loop, c->content_ctrl->execute_gesture_action(action),
                     [](std::exception_ptr e) { log_task_failure(e, "Gesture action"); });
    });
  };
  h.on_cursor_move = [c, door](double x, double y) {
    if (!c->content_ctrl->is_running()) return;
    door->post([c, x, y]() {
      asio::co_spawn(c->loop, c->content_ctrl->move_cursor(x, y),
                     [](std::exception_ptr e) { log_task_failure(e, "Cursor move"); });
    });
  };
  WebSocketHub* hub = ctx.hub.get();
  h.wants_diagnostics = [hub]() { return hub->wants_diagnostics(); };
  return h;
}

std::shared_ptr<ServerPipeline> build_pipeline(ServerContext& ctx) {
  auto p = ctx.pipeline_factory(*ctx.cfg, make_pipeline_callbacks(ctx));
  // The diagnostic buffer is optional; without it the pipeline gets no diagnostic callbacks.
  if (ctx.diag_jpeg) {
    DiagnosticJPEG* diag = ctx.diag_jpeg.get();
    p->set_diag_callbacks(frame_sink(ctx.door, diag), [diag] { return diag->has_consumers(); });
  }
  DiagnosticJPEG* setup = &ctx.setup_jpeg;
  p->set_setup_callbacks(frame_sink(ctx.door, setup), [setup] { return setup->has_consumers(); });
  const auto cam_cfg = ctx.cfg->section("camera_setup");
  DiagnosticJPEG* camera = &ctx.camera_jpeg;
  // Width and quality are read once per build, so a changed value takes effect with the next
  // pipeline built.
  p->set_camera_callbacks(frame_sink(ctx.door, camera), [camera] { return camera->has_consumers(); },
                          static_cast<int>(json_int(*cam_cfg, "content_stream_width", "tuning section 'camera_setup'")),
                          static_cast<int>(json_int(*cam_cfg, "content_stream_jpeg_quality",
                                                    "tuning section 'camera_setup'")));
  DiagnosticJPEG* mask = &ctx.mask_png;
  MaskMode* mode = &ctx.mask_mode;
  // The mode is passed as a function, so the pipeline can ask for the current form without being
  // rebuilt.
  p->set_mask_callbacks(frame_sink(ctx.door, mask), [mask] { return mask->has_consumers(); },
                        [mode] { return mode->get(); });
  ServerContext* c = &ctx;
  auto door = ctx.door;
  p->set_camera_chosen_callback([c, door](const std::string& device, int index) {
    door->post([c, device, index]() {
      asio::co_spawn(c->loop, save_camera_choice(*c, device, index),
                     [](std::exception_ptr e) { log_task_failure(e, "Saving the chosen camera"); });
    });
  });
  return p;
}

void set_current_pipeline(ServerContext& ctx, std::shared_ptr<ServerPipeline> p) {
  ctx.pipeline = p;
}

// The device name is taken by value because the coroutine can outlive the posted function that
// started it.
Task<void> save_camera_choice(ServerContext& ctx, std::string device, int index) {
  {
    // Held over both the change and the save, so another holder of this lock cannot come between
    // them. It is released before the log line.
    auto guard = co_await ctx.kiosk_config_lock.lock();
    ctx.cfg->update([&](Json& raw) {
      Json& camera = json_at(raw, "camera", ctx.cfg->config_path());
      camera["device"] = device;
      camera["index"] = index;
    });
    co_await ctx.cfg->save_async();
  }
  log()->info("Camera choice saved: {} at index {}", device, index);
}

Task<void> restart_pipeline(ServerContext& ctx) {
  // A second restart waits here until the first has started its pipeline, then replaces that
  // one: stops never overlap and no pipeline is left running unowned.
  auto guard = co_await ctx.restart_lock.lock();
  // Shutdown may have begun while this call waited for the lock.
  if (ctx.shutting_down) co_return;
  // This copy keeps the old pipeline alive until its stop has returned.
  auto old = ctx.pipeline;
  const auto stop_old = [old] { old->stop(); };  // named: see run_blocking
  // The stop runs on the pool, so the event loop goes on serving requests meanwhile. The new
  // pipeline is built only after it has finished.
  co_await run_blocking(ctx.pool, stop_old);
  auto fresh = build_pipeline(ctx);
  set_current_pipeline(ctx, fresh);
  // Shutdown can begin during the wait for the old pipeline's stop and would then have stopped
  // that one. The new pipeline is left unstarted in that case.
  if (ctx.shutting_down) co_return;  // the shutdown road stops the current one itself
  fresh->start();
  const auto camera = ctx.cfg->section("camera");
  log()->info("Pipeline restarted (capture {}x{} @ {} fps)", json_int(*camera, "width"), json_int(*camera, "height"),
              json_int(*camera, "fps"));
}

Task<void> apply_spout(ServerContext& ctx, bool stop_first) {
  const auto raw = ctx.cfg->raw();
  // This lookup stands outside the try block, so if it throws, the error reaches the caller
  // without being recorded on the Spout output.
  const Json& output = json_at(*raw, "output", ctx.cfg->config_path());
  // From here on every failure, a missing setting among them, is the Spout output's last error.
  std::exception_ptr failure;
  std::string error;
  try {
    const bool enabled = json_bool(output, "spout_enabled", "section 'output'");
    const std::string url = content_public_url(*raw, ctx.port);
    const std::string size = json_string(output, "spout_size", "section 'output'");
    const std::int64_t fps = json_int(output, "spout_fps", "section 'output'");
    SpoutOutput* spout = ctx.spout.get();
    // The job carries its own copies of the settings to the pool thread. Stop and apply share one
    // job, so they run in that order with nothing to await between them.
    const auto work = [spout, stop_first, enabled, url, size, fps] {
      if (stop_first) spout->stop();
      spout->apply(enabled, url, size, fps);
    };
    co_await run_blocking(ctx.pool, work);
  } catch (const std::exception& e) {
    error = e.what();
    failure = std::current_exception();
  }
  if (failure) {
    // Recorded for stats(), then thrown on, so the caller also learns of the failure;
    // apply_spout_at_startup, for one, logs it.
    ctx.spout->error = error;
    std::rethrow_exception(failure);
  }
}

// Both shutdown paths call this before stopping the pipeline. A restart that is waiting at that
// moment then sees the flag when it resumes and starts nothing.
void begin_shutdown(ServerContext& ctx) { ctx.shutting_down = true; }

std::string content_public_url(const Json& raw, unsigned short port) {
  // The content address is encoded because it travels as a query value: a "&" left in it would end
  // content_url early.
  const std::string encoded = pct_encode_unreserved(json_string(raw, "kiosk_content_url"));
  return "http://127.0.0.1:" + std::to_string(port) + "/edge/public.html?content_url=" + encoded;
}

Json SpoutOutput::stats() const {
  Json s = Json::object();
  s["spout_available"] = available();
  s["spout_running"] = running();
  s["spout_fps"] = nullptr;
  // A recorded error comes first. Without one the value is null when Spout is available and the
  // NOT_AVAILABLE text when it is not.
  s["spout_error"] = error ? Json(*error) : Json(available() ? Json(nullptr) : Json(NOT_AVAILABLE));
  return s;
}

}  // namespace velmora::server
