// The window routes: open the show on the content screen, close it back to the dashboard, show
// or minimise the dashboard, and raise (or reopen) the content window.
#include "api/operator_routes.h"
#include "core/printed.h"
#include "core/logging.h"

namespace velmora::api {
namespace {

// The logger is built on the first call and shared by every later one; C++ makes that first
// initialisation safe across threads.
const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

using server::RequestContext;
using server::Response;

}  // namespace

// The handler holds ctx by reference, as do the others here, so ctx must outlive the routes
// registered on its app. The request's page is checked first, then its URL is built and opened,
// and a failure in either of those two steps becomes a 500 carrying the exception's text.
void setup_launch_route(ServerContext& ctx) {
  ctx.app.add_route(
      http::verb::post, "/api/kiosk/launch",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        Json body = co_await server::read_json_body_or_empty(rc);
        // The object test comes before the key lookup, so an array or a bare string gets the same
        // 400 as an object without the key.
        if (!body.is_object() || !body.contains("page")) {
          co_return server::error_response(rc.req, http::status::bad_request, "request body must include 'page'");
        }
        // This refers into body, a local of the coroutine, so it is still valid after the launch
        // below has suspended and resumed.
        const Json& page = body["page"];
        // Without the test suite "test.html" is refused like any unknown page, and the 400 text
        // then lists "public.html" alone.
        const bool test_page = ctx.test_suite_present && page == "test.html";
        // A page that is not a string, such as 5 or null, equals neither name and is refused here.
        // The string conversion in the success message relies on that.
        if (page != "public.html" && !test_page) {
          const std::string allowed = ctx.test_suite_present ? "('public.html', 'test.html')" : "('public.html',)";
          co_return server::error_response(rc.req, http::status::bad_request,
                                           "'page' must be one of " + allowed + ", got " + printed(page));
        }
        std::string error;
        try {
          const auto raw = ctx.cfg_raw();
          // The test page receives the configured content URL as a query parameter. It is
          // percent-encoded because a raw "&" in it would end content_url early and start another
          // parameter.
          const std::string url =
              test_page ? "http://127.0.0.1:" + std::to_string(ctx.port) + "/edge/test.html?content_url=" +
                              server::pct_encode_unreserved(json_string(*raw, "kiosk_content_url"))
                        : server::content_public_url(*raw, ctx.port);
          co_await ctx.windows.launch_content(url);
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (!error.empty()) {
          log()->error("Launch failed: {}", error);
          co_return server::error_response(rc.req, http::status::internal_server_error, error);
        }
        co_return server::json_response(rc.req, http::status::ok,
                                        Json{{"ok", true}, {"message", "Launched " + page.get<std::string>()}});
      },
      server::JSON_BODY);
}

void setup_exit_show_routes(ServerContext& ctx) {
  server::App& app = ctx.app;
  // The content screen's Escape: the show ends and the dashboard comes to the front.
  app.add_route(
      http::verb::post, "/api/kiosk/exit",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        // The stop is awaited before the dashboard is shown, so the show has been told to end by
        // then. With no content running, the request still brings the dashboard up.
        if (ctx.content_ctrl->is_running()) co_await ctx.content_ctrl->stop();
        co_await ctx.windows.show_dashboard();
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"redirect", "/kiosk"}});
      },
      server::NO_BODY);

  // Also what a second start of the same install posts before it exits quietly.
  app.add_route(
      http::verb::post, "/api/kiosk/show",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        // Unlike the exit route, this leaves the content window's controller alone.
        co_await ctx.windows.show_dashboard();
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::NO_BODY);
}

void setup_browser_routes(ServerContext& ctx) {
  server::App& app = ctx.app;
  app.add_route(
      http::verb::post, "/api/browser/minimize",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        // Minimising is best effort: a dashboard that is not running, or a minimise that throws,
        // still answers ok, and only the throw is logged.
        if (ctx.dashboard_ctrl->is_running()) {
          try {
            co_await ctx.dashboard_ctrl->minimize();
          } catch (const std::exception& e) {
            log()->warn("Could not minimise the dashboard window: {}", e.what());
          }
        }
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}});
      },
      server::NO_BODY);

  app.add_route(
      http::verb::post, "/api/browser/show",
      [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
        std::string error;
        std::string action;
        try {
          // Health decides between reuse and a fresh launch. If a healthy window then fails to go
          // fullscreen or come to the front, the request ends in a 500; it does not fall back to
          // launching.
          if (co_await ctx.content_ctrl->is_healthy()) {
            co_await ctx.content_ctrl->fullscreen();
            co_await ctx.content_ctrl->bring_to_front();
            action = "restored";
          } else {
            co_await ctx.windows.launch_content(server::content_public_url(*ctx.cfg_raw(), ctx.port));
            action = "launched";
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (!error.empty()) {
          log()->error("Browser show failed: {}", error);
          co_return server::error_response(rc.req, http::status::internal_server_error, error);
        }
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"action", action}});
      },
      server::NO_BODY);
}

}  // namespace velmora::api
