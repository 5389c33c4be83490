#pragma once
// The start and stop hooks of the server and the two tasks the start hook starts. They fix the
// order in which the frame pipeline, the windows and the Spout output come up and go down:
// both shutdown roads stop the pipeline, the Spout output, the content window, the dashboard.
//
// - `on_startup`: starts the pipeline and the shutdown watcher, checks `startup_mode`, starts
//   the auto-launch task and the dashboard placement task.
// - the watcher: once `shutdown_event` is set, stops everything, logs "Stopped. Exiting.",
//   flushes the log and ends the process with code 0.
// - `on_shutdown` (the server's own stop, e.g. SIGTERM): cancels the watcher and stops the same
//   four things; the server's run then returns.
#include "server/server_context.h"

namespace velmora::server {

Task<void> on_startup(ServerContext& ctx);
Task<void> on_shutdown(ServerContext& ctx);

}  // namespace velmora::server
