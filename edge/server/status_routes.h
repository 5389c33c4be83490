#pragma once
// The read-only status routes: server, engine build, health, kiosk settings, live windows and
// system load. They take no query, header or body, read every setting strictly and pass the
// pipeline's snapshot maps through unchanged.
#include "core/json.h"
#include "server/server_context.h"

namespace velmora::server {

Handler status_handler(ServerContext& ctx);
Handler tensorrt_status_handler(ServerContext& ctx);
Handler health_handler(ServerContext& ctx);
Handler kiosk_status_handler(ServerContext& ctx);
Handler live_handler(ServerContext& ctx);
Handler system_stats_handler(ServerContext& ctx);

// The Tracking switches, eleven keys in their fixed order (also the "controls_changed" payload).
Json controls_payload(const Json& raw);
// The seven audio settings as stored.
Json get_audio_config(const Json& raw);

}  // namespace velmora::server
