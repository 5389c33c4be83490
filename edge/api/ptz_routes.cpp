// Manual PTZ: the routes check only that the numbers they pass on are numbers; limits, clamping
// and whether a move is possible now are the pipeline's (a refusal answers 409). Refusals are
// plain-text bodies holding only the refusal text; only the success answer is JSON.
#include <cmath>
#include <variant>

#include "api/operator_routes.h"
#include "core/errors.h"
#include "core/printed.h"

namespace velmora::api {
namespace {

using server::RequestContext;
using server::Response;

// The named fields as floating-point numbers, or the refusal text of the first that is not one.
std::variant<std::vector<double>, std::string> ptz_numbers(const Json& body, std::initializer_list<const char*> keys) {
  std::vector<double> out;
  for (const char* key : keys) {
    const Json v = body.contains(key) ? body[key] : Json(nullptr);
    if (!v.is_number() || v.is_boolean() || !std::isfinite(v.get<double>())) {
      return std::string(key) + " must be a number, got " + printed(v);
    }
    out.push_back(v.get<double>());
  }
  return out;
}

Response ptz_answer(const server::Request& req, const std::optional<std::string>& refusal) {
  if (refusal && !refusal->empty()) return server::text_response(req, http::status::conflict, *refusal);
  return server::json_response(req, http::status::ok, Json{{"ok", true}});
}

using Move = std::function<std::optional<std::string>(server::ServerPipeline&, const std::vector<double>&)>;

server::Handler move_handler(ServerContext& ctx, std::initializer_list<const char*> keys, Move move) {
  std::vector<const char*> names(keys);
  return [&ctx, names, move = std::move(move)](RequestContext& rc) -> Task<std::optional<Response>> {
    // An empty body is no JSON document: it ends as any other that is not JSON does, and so
    // does JSON that is not an object (the server's generic answer).
    Json body = co_await server::read_json_body(rc, "the request body");
    if (!body.is_object()) throw WrongTypeError("the request body must be a JSON object, got " + printed(body));
    std::vector<double> values;
    for (const char* key : names) {
      auto r = ptz_numbers(body, {key});
      if (auto* why = std::get_if<std::string>(&r)) {
        co_return server::text_response(rc.req, http::status::bad_request, *why);
      }
      values.push_back(std::get<std::vector<double>>(r)[0]);
    }
    const auto pipeline = ctx.pipeline;  // the current one, kept alive for the call
    co_return ptz_answer(rc.req, move(*pipeline, values));
  };
}

}  // namespace

void setup_ptz_routes(ServerContext& ctx) {
  server::App& app = ctx.app;
  app.add_route(
      http::verb::post, "/api/ptz/home",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        const auto pipeline = ctx.pipeline;  // the current one, kept alive for the call
        // With no camera in use there is nothing to re-centre: the operator reads why, not that
        // the camera is being re-centred.
        co_return ptz_answer(rc.req, pipeline->request_home());
      },
      server::NO_BODY);
  app.add_route(http::verb::post, "/api/ptz/aim",
                move_handler(ctx, {"pan_deg", "tilt_deg"},
                             [](server::ServerPipeline& p, const std::vector<double>& v) {
                               return p.ptz_manual_aim(v[0], v[1]);
                             }),
                server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(http::verb::post, "/api/ptz/center",
                move_handler(ctx, {"x", "y"},
                             [](server::ServerPipeline& p, const std::vector<double>& v) {
                               return p.ptz_manual_center(v[0], v[1]);
                             }),
                server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(http::verb::post, "/api/ptz/velocity",
                move_handler(ctx, {"x", "y"},
                             [](server::ServerPipeline& p, const std::vector<double>& v) {
                               return p.ptz_manual_velocity(v[0], v[1]);
                             }),
                server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(http::verb::post, "/api/ptz/zoom",
                move_handler(ctx, {"zoom"},
                             [](server::ServerPipeline& p, const std::vector<double>& v) {
                               return p.ptz_manual_zoom(v[0]);
                             }),
                server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(
      http::verb::post, "/api/ptz/resume",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        ctx.pipeline->ptz_resume_follow();
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::NO_BODY);
}

}  // namespace velmora::api
