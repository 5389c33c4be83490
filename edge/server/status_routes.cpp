#include "server/status_routes.h"

#include <thread>

#include "core/logging.h"
#include "settings/config.h"

namespace velmora::server {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

const Json& setting(const Json& raw, const char* key) { return json_at(raw, key, "the configuration"); }

std::pair<bool, std::string> body_backend_probe(ServerContext& ctx) {
  try {
    return ctx.status.probe();
  } catch (const std::exception& e) {
    return {false, std::string("probe failed: ") + e.what()};
  }
}

bool tensorrt_present(ServerContext& ctx) {
  try {
    return ctx.status.tensorrt_present();
  } catch (const std::exception& e) {
    log()->warn("TensorRT check failed: {}", e.what());
    return false;
  }
}

// "running", or "degraded" once a pipeline thread has died of an error (it is not restarted:
// tracking stays dead until the pipeline is rebuilt or the program restarts).
const char* server_status(const Json& pipeline_health) {
  const auto threads = pipeline_health.find("threads");
  if (threads != pipeline_health.end() && threads->is_object()) {
    for (const auto& [name, thread] : threads->items()) {
      if (thread.is_object() && thread.contains("error") && thread["error"].is_string()) return "degraded";
    }
  }
  return "running";
}

}  // namespace

Json controls_payload(const Json& raw) {
  Json out = Json::object();
  for (const char* key : {"gesture_cursor_enabled", "gesture_click_enabled", "gesture_wave_enabled",
                          "gesture_rotate_enabled", "cursor_scale", "body_landmarks_enabled", "body_3d_enabled",
                          "body_3d_rtmw_enabled"}) {
    out[key] = setting(raw, key);
  }
  out["body_3d_active"] = settings::body_3d_on(raw);
  out["body_hand_landmarks_enabled"] = setting(raw, "body_hand_landmarks_enabled");
  out["body_face_landmarks_enabled"] = setting(raw, "body_face_landmarks_enabled");
  return out;
}

Json get_audio_config(const Json& raw) {
  Json out = Json::object();
  for (const char* key : {"audio_enabled", "audio_volume", "audio_input_enabled", "audio_input_device",
                          "audio_input_name", "audio_input_gain", "audio_input_spout"}) {
    out[key] = setting(raw, key);
  }
  return out;
}

Handler status_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    Json body = Json::object();
    body["status"] = server_status(ctx.pipeline->get_health());
    body["mode"] = "edge-v5";
    body["clients"] = ctx.hub->client_count();
    co_return json_response(rc.req, http::status::ok, body);
  };
}

Handler tensorrt_status_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    co_return json_response(rc.req, http::status::ok, ctx.status.trt_build_status());
  };
}

Handler health_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    Json health = ctx.pipeline->get_health();
    Json body = Json::object();
    body["status"] = server_status(health);
    body["pipeline"] = std::move(health);
    body["clients"] = ctx.hub->client_count();
    co_return json_response(rc.req, http::status::ok, body);
  };
}

Handler kiosk_status_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    const auto [available, reason] = body_backend_probe(ctx);
    const auto snapshot = ctx.cfg_raw();
    const Json& raw = *snapshot;
    Json config = Json::object();
    config["content_url"] = setting(raw, "kiosk_content_url");
    config["visual_theme"] = setting(raw, "kiosk_visual_theme");
    config["startup_mode"] = setting(raw, "startup_mode");
    const Json audio = get_audio_config(raw);
    for (const auto& [k, v] : audio.items()) config[k] = v;
    for (const char* key : {"intro_animation_enabled", "idle_timeout_seconds", "intro_video_file", "intro_fade_ms"}) {
      config[key] = setting(raw, key);
    }
    const Json controls = controls_payload(raw);
    for (const auto& [k, v] : controls.items()) config[k] = v;
    for (const char* key : {"ptz_follow_enabled", "ptz_default_zoom", "ptz_auto_framing", "ptz_framing_size",
                            "ptz_vertical_position", "ptz_follow_speed"}) {
      config[key] = setting(raw, key);
    }
    config["unreleased_features"] = ctx.paths.unreleased_features;
    config["body_backend"] = setting(raw, "body_backend");
    config["body_backend_available"] = available;
    config["body_backend_reason"] = reason;
    config["body_backend_tensorrt"] = tensorrt_present(ctx);
    Json body = Json::object();
    body["ok"] = true;
    body["config"] = std::move(config);
    co_return json_response(rc.req, http::status::ok, body);
  };
}

Handler live_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    Json body = Json::object();
    body["ok"] = true;
    body["screen"] = ctx.content_ctrl->is_running();
    body["spout"] = ctx.spout->running();
    co_return json_response(rc.req, http::status::ok, body);
  };
}

Handler system_stats_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    Json gpu = co_await ctx.gpu_reading->get();
    Json body = Json::object();
    body["ok"] = true;
    body["server_ms"] = wall_ms();
    body["models"] = ctx.pipeline->get_model_stats();
    body["cpu"] = ctx.status.cpu_load();
    body["gpu"] = std::move(gpu);
    co_return json_response(rc.req, http::status::ok, body);
  };
}

StatusServices default_status_services() {
  StatusServices s;
  s.probe = [] {
    return std::make_pair(false, std::string("The GPU body backend is not available in this build"));
  };
  s.tensorrt_present = [] { return false; };
  s.trt_build_status = [] {
    return Json{{"building", false}, {"label", nullptr}, {"seconds", 0}, {"step", 0}, {"of", 2}};
  };
  s.cpu_load = [] {
    return Json{{"busy_pct", nullptr},
                {"process_pct", nullptr},
                {"ncpu", std::thread::hardware_concurrency()},
                {"interval_s", nullptr},
                {"error", "CPU load reading is not available yet"}};
  };
  s.gpu_load = [] {
    return Json{{"name", nullptr},         {"busy_pct", nullptr}, {"mem_busy_pct", nullptr},
                {"mem_used_mb", nullptr},  {"mem_total_mb", nullptr}, {"temp_c", nullptr},
                {"power_w", nullptr},      {"source", nullptr},   {"error", "GPU load reading is not available yet"}};
  };
  return s;
}

}  // namespace velmora::server
