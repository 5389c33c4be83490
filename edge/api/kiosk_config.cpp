// The kiosk settings write: the values that have a rule (the theme, the cursor scale, the PTZ
// ranges, the body model, the content address) are checked before anything is written; then all
// are written in one configuration update, saved once, and the pages are told.
#include <algorithm>
#include <cmath>

#include "api/operator_routes.h"
#include "core/printed.h"
#include "core/logging.h"
#include "core/text.h"
#include "live/messages.h"
#include "settings/config.h"
#include "server/pipeline_wiring.h"
#include "server/status_routes.h"
#include "server/ws_hub.h"

namespace velmora::api {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// What a key's value must be. Most settings are stored as received, whatever JSON value they
// are: their readers take any value (a switch by its truth). A value a reader refuses is refused
// here with that reader's own rule, so that no stored value stops a later start: the start-up
// mode the start checks, and the content address, because the public page frames it.
enum class Rule { AsReceived, StartupMode, ContentAddress, Number, Theme, CursorScale, BodyBackend };

struct Row {
  const char* api_key;
  const char* setting;
  Rule rule;
  double lo = 0, hi = 0;
  const char* lo_text = "";
  const char* hi_text = "";
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"startup_mode", "startup_mode", Rule::StartupMode},
      {"content_url", "kiosk_content_url", Rule::ContentAddress},
      {"kiosk_content_url", "kiosk_content_url", Rule::ContentAddress},
      {"kiosk_visual_theme", "kiosk_visual_theme", Rule::Theme},
      {"intro_animation_enabled", "intro_animation_enabled", Rule::AsReceived},
      {"idle_timeout_seconds", "idle_timeout_seconds", Rule::AsReceived},
      {"intro_video_file", "intro_video_file", Rule::AsReceived},
      {"gesture_cursor_enabled", "gesture_cursor_enabled", Rule::AsReceived},
      {"gesture_click_enabled", "gesture_click_enabled", Rule::AsReceived},
      {"gesture_wave_enabled", "gesture_wave_enabled", Rule::AsReceived},
      {"gesture_rotate_enabled", "gesture_rotate_enabled", Rule::AsReceived},
      {"cursor_scale", "cursor_scale", Rule::CursorScale},
      {"body_landmarks_enabled", "body_landmarks_enabled", Rule::AsReceived},
      {"body_3d_enabled", "body_3d_enabled", Rule::AsReceived},
      {"body_3d_rtmw_enabled", "body_3d_rtmw_enabled", Rule::AsReceived},
      {"body_hand_landmarks_enabled", "body_hand_landmarks_enabled", Rule::AsReceived},
      {"body_face_landmarks_enabled", "body_face_landmarks_enabled", Rule::AsReceived},
      {"ptz_follow_enabled", "ptz_follow_enabled", Rule::AsReceived},
      {"ptz_default_zoom", "ptz_default_zoom", Rule::Number, 100, 200, "100", "200"},
      {"ptz_auto_framing", "ptz_auto_framing", Rule::AsReceived},
      {"ptz_framing_size", "ptz_framing_size", Rule::Number, 0.0, 1.0, "0.0", "1.0"},
      {"ptz_vertical_position", "ptz_vertical_position", Rule::Number, 0.0, 1.0, "0.0", "1.0"},
      {"ptz_follow_speed", "ptz_follow_speed", Rule::Number, 5.0, 60.0, "5.0", "60.0"},
      {"body_backend", "body_backend", Rule::BodyBackend},
  };
  return rows;
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

bool in_range(const Json& v, double lo, double hi) {
  if (!is_number(v)) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= lo && d <= hi;
}

// The content address the public page frames: none (the empty text), an absolute http: or https:
// address, or a path on this server with one leading "/". Anything else could run script in the
// server's own origin (javascript:, data:) or lead to another host unseen: a browser reads "//host"
// and "/" + backslash + "host" as that host's address, and drops tabs and line breaks from an
// address first, so no control character and no backslash passes.
bool is_content_address(const std::string& url) {
  if (url.empty()) return true;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') return false;
  }
  if (url[0] == '/') return url.size() == 1 || url[1] != '/';
  const std::string lower = ascii_lower(url.substr(0, 8));
  const std::size_t after = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  return after > 0 && url.size() > after && url[after] != '/';
}

Refusal refuse(std::string text) { return Refusal{400, Json{{"ok", false}, {"error", std::move(text)}}}; }

// The content address rule; none when the value passes.
std::optional<std::string> address_refusal(const std::string& key, const Json& v) {
  if (!v.is_string()) return key + " must be a text, got " + printed(v);
  if (!is_content_address(v.get<std::string>())) {
    return key + " must be an absolute http: or https: address or a path on this server that begins with one " +
           "\"/\" (such as /ui/studio/index.html), got " + printed(v);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& kiosk_config_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const Row& r : table()) k.push_back(r.api_key);
    return k;
  }();
  return keys;
}

std::optional<Refusal> check_kiosk_config(const Json& body, const ThemeLoader& load_theme,
                                          const std::function<std::pair<bool, std::string>()>& probe,
                                          std::optional<ThemeBundle>& theme) {
  if (!body.is_object()) return refuse("the settings must be a JSON object of settings, got " + printed(body));
  // The theme comes first: its package must load.
  if (body.contains("kiosk_visual_theme")) {
    // An id that is not true (null, false, 0, an empty text or container) reads as the empty id,
    // which the loader refuses as empty.
    const Json& id = body["kiosk_visual_theme"];
    if (settings::json_truthy(id) && !id.is_string()) {
      return refuse("kiosk_visual_theme must be a text, got " + printed(id));
    }
    try {
      theme = load_theme(id.is_string() ? id.get<std::string>() : std::string());
    } catch (const FileNotFoundError& e) {
      return refuse(e.what());
    } catch (const ValueError& e) {
      return Refusal{422, Json{{"ok", false}, {"error", std::string("theme schema invalid: ") + e.what()}}};
    }
  }
  // Unknown keys, all named at once.
  std::vector<std::string> unknown;
  for (const auto& [k, v] : body.items()) {
    if (std::find(kiosk_config_keys().begin(), kiosk_config_keys().end(), k) == kiosk_config_keys().end()) {
      unknown.push_back(k);
    }
  }
  if (!unknown.empty()) {
    std::vector<std::string> accepted = kiosk_config_keys();
    std::sort(accepted.begin(), accepted.end());
    Refusal r = refuse("Unknown config key(s): " + joined_names(std::move(unknown)));
    r.body["accepted_keys"] = accepted;
    return r;
  }
  if (body.contains("cursor_scale")) {
    const Json& v = body["cursor_scale"];
    if (!is_number(v)) return refuse("cursor_scale must be a number, got " + printed(v));
    if (!in_range(v, CURSOR_SCALE_MIN, CURSOR_SCALE_MAX)) {
      return refuse("cursor_scale must be between " + printed_number(CURSOR_SCALE_MIN) + " and " +
                    printed_number(CURSOR_SCALE_MAX) + ", got " + printed(v));
    }
  }
  for (const Row& row : table()) {
    if (row.rule != Rule::Number || !body.contains(row.api_key)) continue;
    const Json& v = body[row.api_key];
    if (!in_range(v, row.lo, row.hi)) {
      return refuse(std::string(row.api_key) + " must be a number from " + row.lo_text + " to " + row.hi_text +
                    ", got " + printed(v));
    }
  }
  const bool wants_rtmw = body.contains("body_backend") && body["body_backend"] == "rtmw";
  if (body.contains("body_backend")) {
    const Json& v = body["body_backend"];
    if (v != "mediapipe" && v != "rtmw") {
      return refuse("body_backend must be 'mediapipe' or 'rtmw', got " + printed(v));
    }
  }
  if (body.contains("startup_mode")) {
    if (auto why = settings::startup_mode_refusal(body["startup_mode"])) return refuse(*why);
  }
  for (const Row& row : table()) {
    if (row.rule != Rule::ContentAddress || !body.contains(row.api_key)) continue;
    if (auto why = address_refusal(row.api_key, body[row.api_key])) return refuse(*why);
  }
  if (wants_rtmw) {
    const auto [available, reason] = probe();
    if (!available) return refuse("the GPU backend is not available here: " + reason);
  }
  return std::nullopt;
}

void setup_kiosk_config_route(ServerContext& ctx, ThemeLoader load_theme) {
  ctx.app.add_route(
      http::verb::post, "/api/kiosk/config",
      [&ctx, load_theme = std::move(load_theme)](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
        // An empty body is no JSON document either: it ends with the generic error answer.
        Json body = co_await server::read_json_body(rc, "the request body");
        server::release_body(rc);
        std::optional<ThemeBundle> theme;
        const auto probe = [&ctx] { return ctx.status.probe(); };
        if (auto refusal = check_kiosk_config(body, load_theme, probe, theme)) {
          co_return server::json_response(rc.req, static_cast<http::status>(refusal->status), refusal->body);
        }
        // Values in table order; a later row for the same setting (kiosk_content_url after its
        // alias content_url) is the one that stays.
        std::vector<std::pair<std::string, Json>> writes;
        for (const auto& key : kiosk_config_keys()) {
          if (!body.contains(key)) continue;
          const auto row = std::find_if(table().begin(), table().end(), [&](const Row& r) { return key == r.api_key; });
          Json v = body[key];
          if (row->rule == Rule::CursorScale) v = v.get<double>();
          writes.emplace_back(row->setting, std::move(v));
        }
        std::optional<Json> theme_payload;
        {
          auto guard = co_await ctx.kiosk_config_lock.lock();
          if (!writes.empty()) {
            // A failed save is not caught: the values stay running, unsaved, and the request
            // ends with the server's 500 before anything is broadcast.
            ctx.cfg->update([&](Json& raw) {
              for (const auto& [name, v] : writes) raw[name] = v;
            });
            co_await ctx.cfg->save_async();
          }
          bool content_written = false, controls_written = false, theme_written = false;
          for (const auto& [name, v] : writes) {
            content_written |= name == "kiosk_content_url";
            theme_written |= name == "kiosk_visual_theme";
            controls_written |= name.rfind("gesture_", 0) == 0 || name.rfind("body_", 0) == 0 || name == "cursor_scale";
          }
          if (content_written) {
            try {
              co_await server::apply_spout(ctx);
            } catch (const std::exception& e) {
              log()->error("Spout output after content change: {}", e.what());
            }
          }
          if (controls_written) {
            Json msg = Json::object();
            msg["type"] = "controls_changed";
            msg["ts"] = server::wall_ms();
            msg["payload"] = server::controls_payload(*ctx.cfg_raw());
            ctx.hub->broadcast(msg);
          }
          if (theme_written && theme) {
            const std::string stored = json_string(*ctx.cfg_raw(), "kiosk_visual_theme");
            Json msg = live::build_theme_changed(stored, theme->package, theme->tokens, theme->assets, server::wall_ms());
            theme_payload = msg["payload"];
            ctx.hub->broadcast(msg);
          }
        }
        Json answer = Json::object();
        answer["ok"] = true;
        if (theme_payload) answer["theme"] = *theme_payload;
        co_return server::json_response(rc.req, http::status::ok, answer);
      },
      server::JSON_BODY);
}

}  // namespace velmora::api
