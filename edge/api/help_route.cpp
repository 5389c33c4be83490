// The help route: opens the online manual (or a named help site) in the operator's own browser,
// so the kiosk's windows are never navigated away from the product.
#include <memory>

#include "api/operator_routes.h"
#include "core/logging.h"
#include "platform/child_process.h"

namespace velmora::api {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

}  // namespace

BrowserOpener xdg_open_opener(boost::asio::thread_pool& pool) {
  return [&pool](const std::string& url) {
    // xdg-open hands the address to the desktop's browser and ends; its child is reaped on the
    // pool so the loop never waits for it.
    auto child = std::make_shared<platform::ChildProcess>(std::vector<std::string>{"xdg-open", url});
    boost::asio::post(pool, [child] {
      try {
        child->finish();
      } catch (const std::exception& e) {
        log()->warn("xdg-open did not finish: {}", e.what());
      }
    });
  };
}

void setup_help_route(ServerContext& ctx, BrowserOpener open) {
  ctx.app.add_route(
      http::verb::post, "/api/help",
      [open = std::move(open)](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
        const std::string site = rc.query("site").value_or("");
        const std::string page = rc.query("page").value_or("");
        std::string url;
        if (!site.empty()) {
          if (site != "resources") {
            co_return server::error_response(rc.req, http::status::bad_request,
                                             "unknown help site: " + server::quoted_literal(site));
          }
          url = HELP_RESOURCES_URL;
        } else {
          // The page name follows the manual's fragment as it came ("guide/camera" stays so): the
          // address starts with the manual's own, and the opener gets it as one argument.
          url = HELP_URL;
          if (!page.empty()) url += "#/" + page;
        }
        try {
          open(url);
        } catch (const std::exception& e) {
          log()->warn("Could not open the operator's browser: {}", e.what());
        }
        log()->info("Opened in the operator's browser: {}", url);
        co_return server::json_response(rc.req, http::status::ok, Json{{"ok", true}, {"url", url}});
      },
      server::NO_BODY);
}

}  // namespace velmora::api
