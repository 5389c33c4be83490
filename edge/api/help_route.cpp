// The help route: opens the online manual (or a named help site) in the operator's own browser,
// so the kiosk's windows are never navigated away from the product.
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/operator_routes.h"
#include "core/logging.h"
#include "platform/child_process.h"

namespace velmora::api {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// Waits on the loop (the child's pidfd) for xdg-open to end and reaps it: an xdg-open that
// stays (some browsers keep it until they close) holds no thread meanwhile.
Task<void> reap(std::shared_ptr<platform::ChildProcess> child) {
  try {
    co_await child->async_wait_for_exit(std::chrono::hours(24 * 365));
  } catch (const std::exception& e) {
    log()->warn("xdg-open did not finish: {}", e.what());
  }
}

}  // namespace

BrowserOpener xdg_open_opener(boost::asio::any_io_executor loop) {
  return [loop](const std::string& url) {
    // xdg-open hands the address to the desktop's browser and ends.
    auto child = std::make_shared<platform::ChildProcess>(std::vector<std::string>{"xdg-open", url});
    boost::asio::co_spawn(loop, reap(std::move(child)), boost::asio::detached);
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
