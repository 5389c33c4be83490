#pragma once
// The seam between the frame pipeline's threads and the event loop, and the two operations that
// keep the running system in line with the saved settings.
//
// - `make_pipeline_callbacks` / `build_pipeline`: every pipeline callback turns one event (a
//   message, a click, a gesture, a cursor move, an encoded picture, a newly chosen camera) into
//   exactly one hand-off to the loop; a pipeline thread never waits for the server.
// - `restart_pipeline`: a capture-mode change stops the running pipeline (on the worker pool)
//   and builds and starts a new one. Restarts are serialised: a second one waits for the
//   first, so never more than one pipeline runs.
// - `apply_spout`: the Spout output follows the saved output settings, the renderer's blocking
//   start and stop on the worker pool (awaited; `stop_first` stops it first). The settings are
//   read and a failure is recorded as the output's last error on the loop, so no handler sees a
//   half-written record; the failure is rethrown.
#include <memory>
#include <string>

#include "server/server_context.h"

namespace velmora::server {

// The callbacks every pipeline of this server is made with.
PipelineCallbacks make_pipeline_callbacks(ServerContext& ctx);

// A new pipeline, constructed and wired to the buffers, the mask mode and the camera-choice
// memory; not started. Throws when the pipeline cannot be made or `camera_setup` lacks
// `content_stream_width` / `content_stream_jpeg_quality`.
std::shared_ptr<ServerPipeline> build_pipeline(ServerContext& ctx);

// Makes `p` the current pipeline.
void set_current_pipeline(ServerContext& ctx, std::shared_ptr<ServerPipeline> p);

// Writes `camera.device` and `camera.index` under the configuration lock and saves.
Task<void> save_camera_choice(ServerContext& ctx, std::string device, int index);

// Replaces the running pipeline (see above); logs "Pipeline restarted (capture WxH @ F fps)".
Task<void> restart_pipeline(ServerContext& ctx);

// Brings the Spout output in line with the `output` settings and the public page address.
Task<void> apply_spout(ServerContext& ctx, bool stop_first = false);

// Marks the context as shutting down: a restart in progress does not start its new pipeline.
void begin_shutdown(ServerContext& ctx);

}  // namespace velmora::server
