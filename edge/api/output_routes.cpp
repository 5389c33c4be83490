// The Output page: a status snapshot (the current pipeline's send counters, read through the
// context at every request so a rebuild never freezes them), a strict write of the OSC, VMC,
// Spout and content-screen settings, and a refresh of both picture outputs. The Spout output's
// blocking stop and apply run on the worker pool and are awaited.
#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "api/operator_routes.h"
#include "server/picture_streams.h"
#include "server/pipeline_wiring.h"
#include "core/printed.h"
#include "core/text.h"
#include "settings/config.h"

namespace velmora::api {
namespace {

using server::RequestContext;
using server::Response;

// These four arrays drive the accepted-key list and the checks below. The first three groups, with
// spout_size and spout_fps, are stored inside the "output" section. A name added to one of those
// three gets its group's check in the config write with no further code.
const char* const BOOL_KEYS[] = {"osc_enabled", "osc_send_2d", "osc_send_3d", "vmc_enabled", "spout_enabled"};
const char* const HOST_KEYS[] = {"osc_host", "vmc_host"};
const char* const PORT_KEYS[] = {"osc_port", "vmc_port"};
// These live at the top level of the configuration, not under "output". No loop checks them as a
// group: each has its own test in the config write, so a name added here alone would be accepted
// and stored whatever its value.
const char* const SCREEN_KEYS[] = {"public_display_monitor", "public_display_resolution", "public_display_mode",
                                   "public_display_window_size"};

// Built once, on the first call. The sort is required, not cosmetic: the config write looks keys
// up with std::binary_search, which needs ordered input, and the refusal sends the same list as
// accepted_keys.
const std::vector<std::string>& all_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (auto* x : BOOL_KEYS) k.push_back(x);
    for (auto* x : HOST_KEYS) k.push_back(x);
    for (auto* x : PORT_KEYS) k.push_back(x);
    k.push_back("spout_size");
    k.push_back("spout_fps");
    for (auto* x : SCREEN_KEYS) k.push_back(x);
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

// A JSON integer (no fraction, no exponent, not a boolean) within [lo, hi].
bool integer_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  // A number written as 9000.0 or 9e3 is parsed as floating point, so it is refused here even
  // though its value is whole.
  if (!v.is_number_integer()) return false;
  // Large values are compared unsigned, because reading them as int64 could wrap:
  // 18446744073709551615 would come out as -1. The cast of lo needs a lower bound of zero or more;
  // the callers pass 1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u >= static_cast<std::uint64_t>(lo) && u <= static_cast<std::uint64_t>(hi);
  }
  const auto i = v.get<std::int64_t>();
  return i >= lo && i <= hi;
}

// "<digits>x<digits>" within 320x240 and 7680x4320.
bool size_text(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  const auto x = s.find('x');
  // Both sides of the "x" must have text, so "x720" and "1280x" stop here. Only the first "x"
  // splits: "1280x720x2" leaves "720x2" as the height, which the digit test then refuses.
  if (x == std::string::npos || x == 0 || x + 1 >= s.size()) return false;
  const auto number = [](const std::string& part) -> std::optional<long long> {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Leading zeros are skipped so that the length limit counts significant digits: "0001280"
    // reads as 1280. A part made only of zeros gives 0, which the lower bounds refuse.
    const auto first = part.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    // At most six significant digits reach std::stoll, so a very long digit string cannot make it
    // throw out of range.
    if (part.size() - first > 6) return std::nullopt;  // too large for any bound
    return std::stoll(part.substr(first));
  };
  const auto w = number(s.substr(0, x)), h = number(s.substr(x + 1));
  // Width and height are judged separately, with no rule on their ratio or on even numbers:
  // 320x4320 passes.
  return w && h && *w >= 320 && *w <= 7680 && *h >= 240 && *h <= 4320;
}

// A destination the senders can use: an IPv4 address, or a host name of at most 253 characters
// whose dot-separated labels are 1 to 63 letters, digits, underscores and inner hyphens (RFC
// 1123, with the underscore some machines' names carry), one closing dot allowed. Anything else
// (spaces, line breaks, a 100 KB text) would only ever fail in the resolver, and would land in
// the log and on the Output page as it was sent. The senders' socket is IPv4 only, so an IPv6
// address ("::1", "[::1]") is refused here rather than accepted and never sent to.
bool host_text(const std::string& host) {
  in_addr any{};
  if (::inet_pton(AF_INET, host.c_str(), &any) == 1) return true;
  std::string_view name(host);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // The loop also runs when start equals the size, so that an empty last label is seen. "a.."
  // loses one dot and becomes "a."; the label "a" ends at 1, start becomes 2, and the empty label
  // there is refused. For "a.b" start ends at 4, past the size of 3, and the loop stops.
  for (std::size_t start = 0; start <= name.size();) {
    // For the last label find returns npos, which min turns into the end of the name; this also
    // keeps end + 1 from overflowing.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

// An IPv6 address, bare or in brackets.
bool ipv6_text(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr any{};
  // inet_pton needs a terminated string, and a view does not end in one: with the brackets cut
  // off, the closing "]" still follows in memory. Hence the copy.
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &any) == 1;
}

Response refuse(const server::Request& req, const std::string& text) {
  return server::error_response(req, http::status::bad_request, text);
}

}  // namespace

// refresh_content stays empty here, so with these services the refresh route can only move the
// Spout stream.
OutputServices system_output_services() {
  OutputServices s;
  s.list_monitors = [] { return platform::list_monitors(); };
  return s;
}

void setup_output_routes(ServerContext& ctx, OutputServices services_in) {
  // The handlers outlive this call, so they share ownership of one copy of the services. The
  // context is captured by reference and must live as long as the routes do.
  auto services = std::make_shared<OutputServices>(std::move(services_in));
  server::App& app = ctx.app;

  app.add_route(http::verb::get, "/api/output/status", [&ctx, services](RequestContext& rc) -> Task<std::optional<Response>> {
    const auto raw = ctx.cfg_raw();
    Json config = json_at(*raw, "output", ctx.cfg->config_path());
    // The screen keys are put beside the "output" values, so the answer's config is flat, the same
    // shape the config write accepts.
    for (const char* key : SCREEN_KEYS) config[key] = json_at(*raw, key, ctx.cfg->config_path());
    Json monitors = Json::array();
    for (const auto& m : services->list_monitors()) monitors.push_back(platform::to_json(m));
    Json stats = ctx.pipeline->get_output_stats();  // the pipeline running now
    // Adding named entries to an array or a plain value would throw, so anything but an object is
    // replaced by an empty one before the merge.
    if (!stats.is_object()) stats = Json::object();
    // Spout's numbers are merged last and win over a pipeline counter of the same name. The named
    // variable keeps the object alive while items() walks it.
    const Json spout = ctx.spout->stats();
    for (const auto& [k, v] : spout.items()) stats[k] = v;
    Json body = Json::object();
    body["ok"] = true;
    body["config"] = std::move(config);
    body["monitors"] = std::move(monitors);
    body["stats"] = std::move(stats);
    body["body_landmarks_enabled"] = json_at(*raw, "body_landmarks_enabled", ctx.cfg->config_path());
    body["body_3d_active"] = settings::body_3d_on(*raw);
    co_return server::json_response(rc.req, http::status::ok, body);
  });

  app.add_route(
      http::verb::post, "/api/output/config",
      [&ctx, services](RequestContext& rc) -> Task<std::optional<Response>> {
        // An empty body is no JSON document either: it ends with the generic error answer and
        // the operator's file is left as it is.
        Json body = co_await server::read_json_body(rc, "the request body");
        // From here to the update every test only reads, so a refusal at any point leaves the
        // configuration untouched. Keys that are absent are skipped, and their stored values stay.
        if (!body.is_object()) co_return refuse(rc.req, "the Output settings must be a JSON object");
        std::vector<std::string> unknown;
        for (const auto& [k, v] : body.items()) {
          if (!std::binary_search(all_keys().begin(), all_keys().end(), k)) unknown.push_back(k);
        }
        if (!unknown.empty()) {
          co_return server::json_response(rc.req, http::status::bad_request,
                                          Json{{"ok", false},
                                               {"error", "Unknown config key(s): " + joined_names(std::move(unknown))},
                                               {"accepted_keys", all_keys()}});
        }
        for (const char* k : BOOL_KEYS) {
          if (body.contains(k) && !body[k].is_boolean()) co_return refuse(rc.req, std::string(k) + " must be a boolean");
        }
        for (const char* k : HOST_KEYS) {
          if (!body.contains(k)) continue;
          if (!body[k].is_string()) co_return refuse(rc.req, std::string(k) + " must be a non-empty host or IP");
          const std::string host = py_strip(body[k].get<std::string>());
          // host_text would refuse an IPv6 address too, because of its colons; testing first gives
          // the operator the specific reason.
          if (ipv6_text(host)) {
            co_return refuse(rc.req, std::string(k) + " must be a host name or an IPv4 address: the OSC and VMC "
                                                      "senders send over IPv4 only, not " + server::quoted_literal(host));
          }
          if (!host_text(host)) co_return refuse(rc.req, std::string(k) + " must be a non-empty host or IP");
        }
        for (const char* k : PORT_KEYS) {
          if (body.contains(k) && !integer_in(body[k], 1, 65535)) {
            co_return refuse(rc.req, std::string(k) + " must be an integer 1-65535");
          }
        }
        if (body.contains("public_display_mode")) {
          const Json& v = body["public_display_mode"];
          // A JSON value of another type compares unequal to a text, so a number or null is
          // refused without a separate type test.
          if (v != "fullscreen" && v != "windowed" && v != "off") {
            co_return refuse(rc.req, "public_display_mode must be 'fullscreen', 'windowed' or 'off'");
          }
        }
        if (body.contains("public_display_window_size") && !size_text(body["public_display_window_size"])) {
          co_return refuse(rc.req, "public_display_window_size must look like 1280x720, within 320x240 and 7680x4320");
        }
        if (body.contains("spout_size") && !size_text(body["spout_size"])) {
          co_return refuse(rc.req, "spout_size must look like 1920x1080, within 320x240 and 7680x4320");
        }
        if (body.contains("spout_fps") && !integer_in(body["spout_fps"], 1, 120)) {
          co_return refuse(rc.req, "spout_fps must be an integer 1-120");
        }
        if (body.contains("public_display_monitor")) {
          const Json& v = body["public_display_monitor"];
          if (!v.is_string()) co_return refuse(rc.req, "public_display_monitor must be a string");
          const std::string name = v.get<std::string>();
          // An empty name is accepted without looking at the screens. Any other must equal an
          // attached screen's device name exactly, and a refusal lists the names that would pass.
          if (!name.empty()) {
            const auto screens = services->list_monitors();
            const bool attached = std::any_of(screens.begin(), screens.end(),
                                              [&](const platform::MonitorEntry& m) { return m.device == name; });
            if (!attached) {
              Json names = Json::array();
              for (const auto& m : screens) names.push_back(m.device);
              co_return server::json_response(
                  rc.req, http::status::bad_request,
                  Json{{"ok", false}, {"error", "monitor " + server::quoted_literal(name) + " is not attached"},
                       {"attached", names}});
            }
          }
        }
        if (body.contains("public_display_resolution")) {
          const Json& v = body["public_display_resolution"];
          if (v != "hd" && v != "native") co_return refuse(rc.req, "public_display_resolution must be 'hd' or 'native'");
        }
        // Runs only after all checks have passed, which is why the host values can be read as
        // strings here. Every key that is not a screen key goes to "output"; the unknown-key test
        // above keeps stray names out.
        ctx.cfg->update([&](Json& raw) {
          Json& output = json_at(raw, "output");
          for (const auto& [k, v] : body.items()) {
            if (std::find(std::begin(SCREEN_KEYS), std::end(SCREEN_KEYS), k) != std::end(SCREEN_KEYS)) continue;
            output[k] = (k == "osc_host" || k == "vmc_host") ? Json(py_strip(v.get<std::string>())) : v;
          }
          for (const char* k : SCREEN_KEYS) {
            if (body.contains(k)) raw[k] = body[k];
          }
        });
        // Saving comes before Spout is touched: if the save throws, the request ends here and the
        // output is not applied.
        co_await ctx.cfg->save_async();
        // A request with only {"osc_port": 9000} is saved and answered without disturbing the
        // Spout stream. When applying fails, the answer is a 500 but the new settings are already
        // stored; nothing rolls them back.
        if (body.contains("spout_enabled") || body.contains("spout_size") || body.contains("spout_fps")) {
          std::string error;
          try {
            co_await server::apply_spout(ctx);
          } catch (const std::exception& e) {
            error = e.what();
          }
          if (!error.empty()) {
            co_return server::error_response(rc.req, http::status::internal_server_error, "Spout output: " + error);
          }
        }
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::JSON_BODY);

  app.add_route(
      http::verb::post, "/api/output/refresh",
      [&ctx, services](RequestContext& rc) -> Task<std::optional<Response>> {
        const bool spout_on = json_bool(*ctx.cfg->section("output"), "spout_enabled", "section 'output'");
        Json moved = Json::array();
        std::string error;
        if (spout_on) {
          try {
            co_await server::apply_spout(ctx, true);
          } catch (const std::exception& e) {
            error = e.what();
          }
          // A Spout failure ends the request before the content window is tried.
          if (!error.empty()) {
            co_return server::error_response(rc.req, http::status::internal_server_error, "Spout output: " + error);
          }
          moved.push_back("the Spout stream");
        }
        if (services->refresh_content) {
          // Three outcomes are kept apart: no value means the call threw, false means no window
          // was pointed, true means one was. Only the first is an error.
          std::optional<bool> pointed;
          try {
            pointed = co_await services->refresh_content();
          } catch (const std::exception& e) {
            error = e.what();
          }
          if (!pointed) {
            co_return server::error_response(rc.req, http::status::internal_server_error,
                                             "the content window: " + error);
          }
          if (*pointed) moved.push_back("the content window");
        }
        // Spout off and no window pointed gives the 409. Spout on without a window is still a
        // success, with "the Spout stream" as the only entry in moved.
        if (moved.empty()) {
          co_return server::error_response(rc.req, http::status::conflict,
                                           "nothing to change: the Spout output is off and no content window is open.");
        }
        Json body{{"ok", true}, {"moved", moved}};
        // Read after the outputs were refreshed, so the answer does not carry figures from before
        // the request.
        const Json spout = ctx.spout->stats();
        for (const auto& [k, v] : spout.items()) body[k] = v;
        co_return server::json_response(rc.req, http::status::ok, body);
      },
      server::NO_BODY);
}

}  // namespace velmora::api
