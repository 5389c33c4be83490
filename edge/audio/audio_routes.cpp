/*
 * Serves the audio settings over HTTP and keeps the shared capture in step with the configuration.
 * A settings write goes through four steps in order: change the configuration in memory, save it,
 * apply microphone and gain to the capture, broadcast the result to the hub. The read routes
 * report the settings and the capture's state, one of them with the device list. Setup applies the
 * stored settings before it registers the routes, and the check of stored values throws at the
 * first wrong one without changing anything. AudioServices supplies the capture and the device
 * list, each replaceable by the caller.
 */
#include "audio/audio_routes.h"

#include <cctype>
#include <exception>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <utility>

#include "audio/audio_library.h"
#include "audio/audio_stream.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/printed.h"
#include "core/async_primitives.h"

namespace velmora::audio {
namespace {

namespace http = server::http;

// The ranges of the two audio levels: the settings write clamps to them, the start-up check
// refuses a stored value outside them.
constexpr double MAX_AUDIO_VOLUME = 1.0;
constexpr double MAX_INPUT_GAIN = 4.0;

// The logger is made on the first call, not during static initialisation.
const Logger& log() {
  static const Logger logger = get_logger("edge.audio");
  return logger;
}

// A settings write the routes refuse with their own answer.
struct Refused {
  // bad_request when no endpoint matches the wanted one, internal_server_error when the devices
  // could not be listed.
  http::status status;
  std::string error;
};

// The received value as the refusal shows it: between single quotes, with backslashes, the
// quote and control characters escaped, cut when long.
std::string single_quoted(const std::string& text) { return quoted_literal(text, PRINTED_MAX, '\''); }

// A value's number: a JSON number as it is, true and false as 1 and 0, a text holding a
// decimal number (white space around it allowed). Anything else fails the request with the
// server's generic internal-error answer.
double number_of(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // The whole text must match, which keeps out forms strtod would accept by itself, such as
    // "nan", "inf", hex numbers or the leading part of "2.5dB".
    static const std::regex decimal(R"(\s*([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)\s*)");
    std::smatch m;
    const std::string& text = value.get_ref<const std::string&>();
    // Group 1 is the number without the white space around it. A text like "1e999" becomes
    // infinity here, which the callers' clamp brings down to the top of the range.
    if (std::regex_match(text, m, decimal)) return std::strtod(m[1].str().c_str(), nullptr);
  }
  throw ValueError(std::string(key) + " must be a number, got " + printed(value));
}

// Gives a reference into `raw`, so assigning to the result writes the configuration itself.
Json& stored(Json& raw, const char* key, const settings::EdgeConfig& cfg) { return json_at(raw, key, cfg.config_path()); }

// `services` is taken by value so that the coroutine's own frame holds it across every suspension;
// `rc`, `cfg` and `hub` are references and must outlive the request.
Task<std::optional<server::Response>> settings_write(server::RequestContext& rc, settings::EdgeConfig& cfg,
                                                     server::WebSocketHub& hub, AudioServices services) {
  // A body that is not a JSON object ends the request with the server's generic internal-error
  // answer, before anything is changed.
  const Json body = co_await server::read_json_body(rc, "the audio settings request");
  if (!body.is_object()) {
    throw ValueError("The audio settings request must be a JSON object, got " + printed(body));
  }
  // Tells an absent key (nullptr, setting left alone) from a key sent as null, which for the
  // device means clearing the choice.
  const auto given = [&body](const char* key) -> const Json* {
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  // The keys are handled in a fixed order, each written straight into the configuration. A write
  // refused or failed part-way stops there: the keys handled before it stay changed in memory
  // (they reach the operator file with the next save by any writer), and nothing is saved,
  // applied or broadcast.
  std::optional<Refused> refused;
  // At most one of `refused` and `failed` is set. Both carry the outcome out of the update
  // callback, so that no exception passes through `update` and the answer is made after it has
  // returned.
  std::exception_ptr failed;
  cfg.update([&](Json& raw) {
    try {
      if (const Json* v = given("audio_enabled")) stored(raw, "audio_enabled", cfg) = settings::json_truthy(*v);
      if (const Json* v = given("audio_volume")) {
        // Out-of-range values are clamped, not refused: 1.7 is stored as 1.0 and -0.2 as 0.0.
        stored(raw, "audio_volume", cfg) =
            std::max(std::min(number_of(*v, "audio_volume"), MAX_AUDIO_VOLUME), 0.0);
      }
      if (const Json* v = given("audio_input_enabled")) {
        stored(raw, "audio_input_enabled", cfg) = settings::json_truthy(*v);
      }
      if (const Json* v = given("audio_input_device")) {
        // Id and name describe one choice and change together. Both are assigned only after the
        // lookup has succeeded, so a refusal leaves the previous pair in place.
        Json& device = stored(raw, "audio_input_device", cfg);
        Json& name = stored(raw, "audio_input_name", cfg);
        if (v->is_null()) {
          device = nullptr;
          name = nullptr;
        } else {
          // A value that is not text is looked up by its printed form, so it ends in the ordinary
          // "No audio input endpoint" refusal when nothing matches.
          const std::string wanted = v->is_string() ? v->get<std::string>() : printed(*v);
          std::vector<AudioDeviceEntry> devices;
          try {
            devices = services.devices();
          } catch (const AudioDevicesUnavailable& e) {
            throw Refused{http::status::internal_server_error, e.what()};
          }
          const std::optional<AudioDeviceEntry> entry = find(devices, wanted);
          if (!entry) {
            throw Refused{http::status::bad_request,
                          "No audio input endpoint " + single_quoted(wanted) + " on this machine."};
          }
          // The entry's own id and name are stored, not the text received.
          device = entry->id;
          name = entry->name;
        }
      }
      if (const Json* v = given("audio_input_gain")) {
        stored(raw, "audio_input_gain", cfg) =
            std::max(std::min(number_of(*v, "audio_input_gain"), MAX_INPUT_GAIN), 0.0);
      }
      if (const Json* v = given("audio_input_spout")) {
        stored(raw, "audio_input_spout", cfg) = settings::json_truthy(*v);
      }
    } catch (const Refused& r) {
      refused = r;
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (refused) co_return server::error_response(rc.req, refused->status, refused->error);
  // Saving comes first, so a save that throws leaves the capture and the clients as they were.
  // Other work may run during the wait; the steps below read the configuration afresh and use what
  // it holds by then.
  co_await cfg.save_async();
  // A microphone that cannot be opened does not fail the request: the capture records the reason
  // in its state, which the status route reports, and the answer is still ok.
  apply_settings(cfg, services);
  Json message = Json::object();
  message["type"] = "audio_settings";
  message["ts"] = server::wall_ms();
  // Clients receive the stored values, not the requested ones: a gain sent as 9 arrives as 4.0.
  message["payload"] = get_audio_config(*cfg.raw());
  hub.broadcast(message);
  co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
}

Json ok_answer() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

// Without a device list the whole request is answered with not_implemented, settings and capture
// state included; the status route still gives those two.
Task<std::optional<server::Response>> devices_answer(server::RequestContext& rc, settings::EdgeConfig& cfg,
                                                     AudioServices services) {
  std::vector<AudioDeviceEntry> devices;
  try {
    devices = services.devices();
  } catch (const AudioDevicesUnavailable& e) {
    co_return server::error_response(rc.req, http::status::not_implemented, e.what());
  }
  Json out = ok_answer();
  out["devices"] = Json::array();
  for (const auto& d : devices) out["devices"].push_back(d.to_json());
  out["settings"] = get_audio_config(*cfg.raw());
  out["input"] = services.input().state().to_json();
  co_return server::json_response(rc.req, http::status::ok, out);
}

// Lists no devices, so it can be answered while the device list is unavailable.
Task<std::optional<server::Response>> status_answer(server::RequestContext& rc, settings::EdgeConfig& cfg,
                                                    AudioServices services) {
  Json out = ok_answer();
  out["settings"] = get_audio_config(*cfg.raw());
  out["input"] = services.input().state().to_json();
  co_return server::json_response(rc.req, http::status::ok, out);
}

}  // namespace

// The `audio::` qualifier is needed: a bare `input()` would find this member and call itself
// without end.
AudioInput& AudioServices::input() const { return capture ? *capture : audio::input(); }

std::vector<AudioDeviceEntry> AudioServices::devices() const {
  return list_devices ? list_devices() : audio::list_devices();
}

// Copies just the keys in AUDIO_KEYS, so the rest of the configuration stays out of answers and
// broadcasts.
Json get_audio_config(const Json& raw) {
  Json out = Json::object();
  for (const char* key : AUDIO_KEYS) out[key] = json_at(raw, key, "the audio settings");
  return out;
}

void check_audio_settings(const settings::EdgeConfig& cfg) {
  // One snapshot serves all the checks, so every key is judged in the same state of the
  // configuration.
  const settings::ConfigSnapshot raw = cfg.raw();
  const std::string& file = cfg.config_path();
  const auto wrong = [&](const char* key, const char* expected, const Json& found) {
    // A null is shown without its type name, which would only repeat the word; other values show
    // both, as in: string "loud".
    const std::string what = found.is_null() ? "null" : std::string(found.type_name()) + " " + to_wire(found);
    return WrongTypeError("Audio setting '" + std::string(key) + "' must be " + expected + ", found " + what +
                          " in " + file + ". Correct it there.");
  };
  for (const char* key : {"audio_enabled", "audio_input_enabled", "audio_input_spout"}) {
    const Json& v = json_at(*raw, key, file);
    if (!v.is_boolean()) throw wrong(key, "true or false", v);
  }
  for (const auto& [key, top] :
       {std::pair{"audio_volume", MAX_AUDIO_VOLUME}, std::pair{"audio_input_gain", MAX_INPUT_GAIN}}) {
    const Json& v = json_at(*raw, key, file);
    if (!v.is_number()) throw wrong(key, "a number", v);
    const double x = v.get<double>();
    // Written as a negated range test so that a NaN, for which every comparison is false, is
    // refused too.
    if (!(x >= 0.0 && x <= top)) {
      throw ValueError("Audio setting '" + std::string(key) + "' must be from 0 to " + to_wire(top) + ", found " +
                       to_wire(v) + " in " + file + ". Correct it there.");
    }
  }
  // Only the type is checked. Whether the endpoint is present is left to `chosen_device`, so an
  // unplugged microphone does not count as a wrong setting.
  for (const char* key : {"audio_input_device", "audio_input_name"}) {
    const Json& v = json_at(*raw, key, file);
    if (!v.is_string() && !v.is_null()) throw wrong(key, "text or null", v);
  }
}

// None stands for three cases: nothing chosen, the chosen id not among the present devices, and no
// device list to search. Only the last is logged here.
std::optional<AudioDeviceEntry> chosen_device(const settings::EdgeConfig& cfg, const AudioServices& services) {
  const Json& id = json_at(*cfg.raw(), "audio_input_device", cfg.config_path());
  if (id.is_null() || (id.is_string() && id.get_ref<const std::string&>().empty())) return std::nullopt;
  const std::string wanted = id.is_string() ? id.get<std::string>() : to_wire(id);
  try {
    return find(services.devices(), wanted);
  } catch (const AudioDevicesUnavailable& e) {
    log()->warn("Audio devices unavailable, the chosen microphone {} cannot be found: {}", wanted, e.what());
    return std::nullopt;
  }
}

void apply_settings(const settings::EdgeConfig& cfg, const AudioServices& services) {
  const std::optional<AudioDeviceEntry> device = chosen_device(cfg, services);
  const double gain = json_number(*cfg.raw(), "audio_input_gain", cfg.config_path());
  // Repeating an unchanged choice does not interrupt an open stream: `configure` reopens only for
  // another id, and a new gain takes effect from the next block.
  services.input().configure(device, gain);
}

void setup_audio_routes(server::App& app, settings::EdgeConfig& cfg, server::WebSocketHub& hub,
                        AudioServices services) {
  // Runs before any route exists, so settings that cannot be applied end the setup by exception
  // with nothing registered.
  apply_settings(cfg, services);
  // The handlers hold `cfg` and `hub` by reference, so both must live as long as the routes can be
  // called; `services` is copied into each handler.
  app.add_route(http::verb::post, "/api/audio/settings", [&cfg, &hub, services](server::RequestContext& rc) {
    return settings_write(rc, cfg, hub, services);
  }, server::JSON_BODY);
  app.add_route(http::verb::get, "/api/audio/input/devices",
                [&cfg, services](server::RequestContext& rc) { return devices_answer(rc, cfg, services); });
  app.add_route(http::verb::get, "/api/audio/input/status",
                [&cfg, services](server::RequestContext& rc) { return status_answer(rc, cfg, services); });
  // The capture is picked once, here, while the other handlers ask `services` for it at each
  // request.
  app.add_route(http::verb::get, "/api/audio/stream", audio_stream_handler(cfg, services.input()));
}

}  // namespace velmora::audio
