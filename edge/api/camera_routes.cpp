// The camera routes of the dashboard: the camera indicator, detection and set-up metrics of the
// Camera Setup pane, the reopen button, and the listing and choice of capture modes. The camera
// system's blocking calls (enumeration, driver mode lists, the USB link of a detection) run on
// the worker pool and are awaited; a mode choice is written and rebuilt one at a time.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <opencv2/videoio.hpp>

#include "api/operator_routes.h"
#include "camera/enumerate.h"
#include "camera/mode_choice.h"
#include "core/async_primitives.h"
#include "core/logging.h"
#include "core/pyround.h"
#include "server/picture_streams.h"
#include "server/pipeline_wiring.h"

namespace velmora::api {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

using server::RequestContext;
using server::Response;

std::string display_name(const camera::Camera& cam) {
  return cam.name.empty() ? "USB camera " + camera::device_key(cam) : cam.name;
}

// A whole number of the mode request, of any size: its plain decimal text, and its value when
// it fits in 64 bits. A number beyond that matches no mode and no camera, so it only ever
// appears in a refusal, written out in full.
struct Whole {
  std::string text;
  std::optional<std::int64_t> value;
  bool positive() const { return text.front() != '-' && text != "0"; }
};

Whole whole_of_text(std::string text) {
  Whole out{std::move(text), std::nullopt};
  std::int64_t v = 0;
  const char* end = out.text.data() + out.text.size();
  const auto [at, err] = std::from_chars(out.text.data(), end, v);
  if (err == std::errc() && at == end) out.value = v;
  return out;
}

// A sign and decimal digits, leading zeros dropped ("-007" is -7, "-0" is 0).
Whole whole_of_digits(bool negative, std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return whole_of_text("0");
  return whole_of_text((negative ? "-" : "") + std::string(digits.substr(first)));
}

// A finite double that is already whole, written exactly (1e300 has 301 digits).
Whole whole_of_double(double d) {
  if (d == 0.0) return whole_of_text("0");  // -0.0 too
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return whole_of_text(buf);
}

Whole whole_of_integer(const Json& v) {
  if (v.is_number_unsigned()) return whole_of_text(std::to_string(v.get<std::uint64_t>()));
  return whole_of_text(std::to_string(v.get<std::int64_t>()));
}

// The text between leading and trailing white space.
std::string_view stripped(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const std::size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

// A whole number as the mode request takes it: a JSON number cut toward zero, or a text of
// decimal digits with an optional sign (white space around it allowed).
std::optional<Whole> whole_number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return whole_of_integer(v);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return whole_of_double(std::trunc(d));
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = stripped(v.get_ref<const std::string&>());
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return whole_of_digits(negative, s);
}

// A decimal number in text: an optional sign, digits with an optional point (or a point and
// digits), an optional exponent, white space around it allowed. No hexadecimal, no "inf" or
// "nan".
std::optional<double> decimal_text(std::string_view s) {
  s = stripped(s);
  std::size_t i = 0;
  const auto digits = [&s, &i] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t number = i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  const auto [end, err] = std::from_chars(s.data() + number, s.data() + s.size(), d, std::chars_format::general);
  if (err != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return s.front() == '-' ? -d : d;
}

// The frame rate: a number or a decimal text, rounded to a whole number with halves to even.
std::optional<Whole> rate(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return whole_of_integer(v);
  std::optional<double> d;
  if (v.is_number_float()) d = v.get<double>();
  if (v.is_string()) d = decimal_text(v.get_ref<const std::string&>());
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return whole_of_double(std::nearbyint(*d));  // the default rounding: to nearest, halves to even
}

}  // namespace

CameraServices system_camera_services() {
  CameraServices s;
  s.enumerate = [] { return camera::enumerate_cameras(); };
  s.list_modes = [](int index, const std::string& key) { return camera::list_modes(index, key); };
  s.detect = [](std::optional<std::int64_t> index, std::int64_t w, std::int64_t h, double fps,
                const std::string& device) { return camera::detect_camera(index, w, h, fps, device); };
  // The bench build's camera file stands in for every camera, as the pipeline opens it.
  if (install_paths().main_app) {
    if (const char* file = std::getenv("VELMORA_CAMERA_FILE"); file && *file) return file_camera_services(file, s);
  }
  return s;
}

CameraServices file_camera_services(const std::string& file, CameraServices base) {
  base.enumerate = [file] {
    camera::Camera cam;
    cam.index = 0;
    cam.name = camera::file_camera_name(file);
    return std::vector<camera::Camera>{cam};
  };
  // The detection finds the file as the camera, as the pipeline opens it; a file has no USB link.
  base.detect = [list = base.enumerate](std::optional<std::int64_t> index, std::int64_t w, std::int64_t h, double fps,
                                        const std::string& device) {
    camera::DetectionSources src;
    src.list_cameras = list;
    src.link = [](const std::string&, const std::string&, const std::optional<std::string>&) {
      return Json{{"error", "a camera file has no USB link"}};
    };
    return camera::detect_camera(index, w, h, fps, device, src);
  };
  base.list_modes = [file](int, const std::string&) {
    cv::VideoCapture cap(file, cv::CAP_ANY);
    if (!cap.isOpened()) throw OsError("the camera file " + file + " cannot be read");
    camera::CameraMode m;
    m.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    m.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    m.fps = static_cast<int>(py_round_int(cap.get(cv::CAP_PROP_FPS)));
    m.fps_max = m.fps;
    if (m.width <= 0 || m.height <= 0 || m.fps <= 0) throw OsError("the camera file " + file + " reports no frame size or rate");
    return std::vector<camera::CameraMode>{m};
  };
  return base;
}

Json cameras_with_modes(const CameraServices& cams, const Json& camera_section) {
  const Json idx = camera_section.contains("index") ? camera_section["index"] : Json(nullptr);
  Json out = Json::array();
  for (const camera::Camera& cam : cams.enumerate()) {
    Json entry = Json::object();
    entry["index"] = cam.index;
    entry["vid"] = cam.vid;
    entry["pid"] = cam.pid;
    entry["name"] = display_name(cam);
    entry["current"] = idx.is_number_integer() && idx.get<std::int64_t>() == cam.index;
    entry["modes"] = Json::array();
    entry["error"] = "";
    try {
      for (const auto& m : cams.list_modes(cam.index, camera::device_key(cam))) entry["modes"].push_back(m.to_json());
    } catch (const std::exception& e) {
      log()->error("Mode list for {} could not be read: {}", entry["name"].get<std::string>(), e.what());
      entry["error"] = e.what();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The camera state's refusal of the camera's size ({reason, remedy}), or null.
const Json* refusal_of(const Json& state) {
  const auto it = state.find("refused");
  if (it == state.end() || !it->is_object() || !it->contains("reason") || !it->contains("remedy")) return nullptr;
  return &*it;
}

}  // namespace

void setup_camera_status_route(ServerContext& ctx) {
  ctx.app.add_route(http::verb::get, "/api/camera/status", [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    const auto pipeline = ctx.pipeline;
    const bool ok = pipeline->camera_ok();
    const auto cam = ctx.cfg->section("camera");
    const Json state = pipeline->camera_state();
    const double fps = pipeline->delivered_fps();
    Json body = Json::object();
    body["ok"] = true;
    body["camera_ok"] = ok;
    body["width"] = json_at(*cam, "width", "section 'camera'");
    body["height"] = json_at(*cam, "height", "section 'camera'");
    body["fps"] = json_at(*cam, "fps", "section 'camera'");
    body["fps_requested"] = json_at(*cam, "fps", "section 'camera'");
    body["fps_delivered"] = number_or_null(py_round(fps, 1));
    body["in_use"] = state;
    const Json frame = state.contains("frame") ? state["frame"] : Json::object();
    const int fw = frame.value("width", 0), fh = frame.value("height", 0);
    const double since = state.value("since_open_s", 0.0);
    const auto banner = camera::camera_banner(ok, {fw, fh}, fps, since);
    body["banner"] = banner ? banner->to_json() : Json(nullptr);
    // A camera refused for its size delivers nothing: the banner says why and what to do.
    if (const Json* why = refusal_of(state)) body["banner"] = Json{{"title", (*why)["reason"]}, {"body", (*why)["remedy"]}};
    co_return server::json_response(rc.req, http::status::ok, body);
  });
}

void setup_camera_routes(ServerContext& ctx, CameraServices cams_in) {
  auto cams = std::make_shared<CameraServices>(std::move(cams_in));
  server::App& app = ctx.app;

  app.add_route(http::verb::get, "/api/camera/detect", [&ctx, cams](RequestContext& rc) -> Task<std::optional<Response>> {
    const auto pipeline = ctx.pipeline;
    const auto cam = ctx.cfg->section("camera");
    std::optional<std::int64_t> preferred;
    if (cam->contains("index") && (*cam)["index"].is_number_integer()) preferred = (*cam)["index"].get<std::int64_t>();
    const Json live = pipeline->get_live_capture();
    const std::int64_t w = live.value("width", 0), h = live.value("height", 0);
    const double fps = live.value("fps", 0.0);
    if (w <= 0 || h <= 0 || !(fps > 0)) {
      // Not delivering because its size was refused: that is the answer, not "opening".
      const Json state = pipeline->camera_state();
      if (const Json* why = refusal_of(state)) {
        co_return server::error_response(rc.req, http::status::conflict,
                                         (*why)["reason"].get<std::string>() + ". " + (*why)["remedy"].get<std::string>());
      }
    }
    if (w <= 0 || h <= 0) {
      co_return server::error_response(rc.req, http::status::conflict,
                                       "Camera is not open \xE2\x80\x94 no live capture geometry to report. Check the "
                                       "camera connection, then reload.");
    }
    if (!(fps > 0)) {
      co_return server::error_response(rc.req, http::status::conflict,
                                       "The camera is opening: no frame rate measured yet.");
    }
    // The camera the pipeline opened, else the remembered one.
    const Json state = pipeline->camera_state();
    std::string device = state.contains("device") && state["device"].is_string() ? state["device"].get<std::string>() : "";
    if (device.empty() && cam->contains("device") && (*cam)["device"].is_string()) device = (*cam)["device"];
    std::optional<camera::DetectionResult> result;
    std::string error;
    const auto detect = [cams, preferred, w, h, fps, device] { return cams->detect(preferred, w, h, fps, device); };
    try {
      result = co_await run_blocking(ctx.pool, detect);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!result) {
      log()->error("camera_detect failed: {}", error);
      co_return server::error_response(rc.req, http::status::internal_server_error, error);
    }
    if (result->status == "detected" && result->profile) {
      pipeline->set_setup_profile(result->profile);
    } else {
      pipeline->set_setup_profile(std::nullopt);
    }
    co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"detection", result->to_dict()}});
  });

  app.add_route(
      http::verb::post, "/api/camera/reopen",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        try {
          ctx.pipeline->request_camera_reopen();
        } catch (const std::exception& e) {
          log()->error("camera reopen failed: {}", e.what());
          co_return server::error_response(rc.req, http::status::internal_server_error, e.what());
        }
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::NO_BODY);

  app.add_route(http::verb::get, "/api/camera/formats", [&ctx, cams](RequestContext& rc) -> Task<std::optional<Response>> {
    const auto section = ctx.cfg->section("camera");
    const auto list = [cams, section] { return cameras_with_modes(*cams, *section); };
    std::optional<Json> cameras;
    std::string error;
    try {
      cameras = co_await run_blocking(ctx.pool, list);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!cameras) {
      log()->error("Camera enumeration failed: {}", error);
      co_return server::error_response(rc.req, http::status::internal_server_error, error);
    }
    co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"cameras", *cameras}});
  });

  // One mode choice at a time, from its check of the camera to the end of its rebuild.
  auto mode_lock = std::make_shared<AsyncMutex>(ctx.loop.get_executor());
  app.add_route(
      http::verb::post, "/api/camera/mode",
      [&ctx, cams, mode_lock](RequestContext& rc) -> Task<std::optional<Response>> {
        const auto bad = [&rc](const std::string& text) {
          return server::error_response(rc.req, http::status::bad_request, text);
        };
        const Json body = co_await server::read_json_body(rc, "the request body");
        if (!body.is_object()) co_return bad("Body must carry numeric width, height and fps.");
        std::optional<Whole> w, h, f;
        if (body.contains("width")) w = whole_number(body["width"]);
        if (body.contains("height")) h = whole_number(body["height"]);
        if (body.contains("fps")) f = rate(body["fps"]);
        if (!w || !h || !f) co_return bad("Body must carry numeric width, height and fps.");
        const std::string asked = w->text + "x" + h->text + " @ " + f->text + " fps";
        if (!w->positive() || !h->positive() || !f->positive()) co_return bad(asked + " is not an applicable mode.");
        std::optional<Whole> target;
        if (body.contains("index")) {
          target = whole_number(body["index"]);
          if (!target) co_return bad("index must be a number.");
        }
        auto serial = co_await mode_lock->lock();
        std::optional<std::vector<camera::Camera>> listed;
        std::string error;
        const auto enumerate = [cams] { return cams->enumerate(); };
        try {
          listed = co_await run_blocking(ctx.pool, enumerate);
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (!listed) {
          co_return server::error_response(rc.req, http::status::internal_server_error,
                                           "Camera enumeration failed: " + error);
        }
        const Whole check =
            target ? *target
                   : whole_of_text(std::to_string(json_int(*ctx.cfg->section("camera"), "index", "section 'camera'")));
        const camera::Camera* entry = nullptr;
        std::string attached;
        for (const auto& c : *listed) {
          if (!entry && check.value == c.index) entry = &c;
          attached += (attached.empty() ? "" : ", ") + std::to_string(c.index) + ": " + c.name;
        }
        if (!entry) {
          co_return bad("No camera at index " + check.text + ". Attached: " + (attached.empty() ? "none" : attached));
        }
        const camera::Camera cam = *entry;
        const std::string key = camera::device_key(cam);
        std::optional<std::vector<camera::CameraMode>> modes;
        const auto read_modes = [cams, cam, key] { return cams->list_modes(cam.index, key); };
        try {
          modes = co_await run_blocking(ctx.pool, read_modes);
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (!modes) {
          co_return server::error_response(rc.req, http::status::internal_server_error,
                                           "The mode list of " + server::quoted_literal(cam.name) +
                                               " could not be read: " + error);
        }
        bool listed_mode = false;
        Json mode_list = Json::array();
        for (const auto& m : *modes) {
          mode_list.push_back(m.to_json());
          listed_mode |= w->value == m.width && h->value == m.height && f->value == m.fps;
        }
        if (!listed_mode) {
          Json refusal{{"ok", false},
                       {"error", asked + " is not a mode " + server::quoted_literal(cam.name) + " lists."},
                       {"modes", mode_list}};
          co_return server::json_response(rc.req, http::status::bad_request, refusal);
        }
        // A listed mode fits in 64 bits, and so does the index it was found at.
        const std::int64_t width = *w->value, height = *h->value, fps = *f->value;
        {
          // A failed save is not caught: the mode stays in the running settings, unsaved, the
          // request ends with the server's 500 and the pipeline is not rebuilt.
          auto guard = co_await ctx.kiosk_config_lock.lock();
          ctx.cfg->update([&](Json& raw) {
            Json& section = json_at(raw, "camera");
            section["width"] = width;
            section["height"] = height;
            section["fps"] = fps;
            if (target) section["index"] = *target->value;
            section["device"] = key;
          });
          co_await ctx.cfg->save_async();
        }
        co_await server::restart_pipeline(ctx);
        Json applied{{"width", width},
                     {"height", height},
                     {"fps", fps},
                     {"index", json_at(*ctx.cfg->section("camera"), "index", "section 'camera'")}};
        co_return server::json_response(rc.req, http::status::ok,
                                        Json{{"ok", true}, {"applied", applied}, {"restarted", true}});
      },
      server::JSON_BODY);

  app.add_route(http::verb::get, "/api/camera/setup/metrics", [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    Json metrics;
    try {
      metrics = ctx.pipeline->get_setup_metrics();
    } catch (const std::exception& e) {
      log()->error("get_setup_metrics failed: {}", e.what());
      co_return server::error_response(rc.req, http::status::internal_server_error, e.what());
    }
    co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"metrics", metrics}});
  });
}

}  // namespace velmora::api
