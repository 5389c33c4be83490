#include "shellctl/show_guard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logging.h"
#include "shellctl/devtools_browser.h"

namespace velmora::shellctl {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.browser_control");
  return logger;
}

}  // namespace

bool accepts_dialog(const std::string& type) { return type == "alert" || type == "beforeunload"; }

std::string dialog_answered_text(const Json& dialog) {
  const std::string type = dialog.value("type", "");
  const char* answer = type == "beforeunload" ? "left" : accepts_dialog(type) ? "accepted" : "declined";
  return "Page dialog answered at once (" + type + ", " + answer + ") on " + dialog.value("url", "") + ": " +
         Json(dialog.value("message", "")).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string download_refused_text(const Json& download) {
  return "Download refused: " + download.value("suggestedFilename", "") + " from " + download.value("url", "");
}

bool dashboard_address(const std::string& url) {
  std::string path = url;
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto slash = url.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : url.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  return path == "/kiosk" || path == "/kiosk/" || path.starts_with("/ui/");
}

std::string print_guard_script(bool dashboard_prints) {
  // window.print is the window's own property (not its prototype's): replaced and made
  // read-only before the page's first script, it stays replaced. A frame the page makes later
  // (an empty one too) runs this script again.
  return std::string("(() => {\n  const DASHBOARD_PRINTS = ") + (dashboard_prints ? "true" : "false") + R"(;
  const own = window.print;
  const on_dashboard = () => {
    try {
      const p = window.top.location.pathname;
      return )" + DASHBOARD_PATH_TEST + R"(;
    } catch (e) {
      return false;
    }
  };
  const print = function print() {
    if (DASHBOARD_PRINTS && on_dashboard()) return own.call(window);
  };
  try { Object.defineProperty(window, 'print', {value: print, writable: false, configurable: false}); } catch (e) {}
})();)";
}

boost::asio::awaitable<void> guard_show_window(DevToolsBrowser& browser) {
  DevToolsClient& client = *browser.client();
  const auto ex = co_await boost::asio::this_coro::executor;
  // The events reach this handler, owned by the client, for as long as the client lives.
  client.add_event_handler([ex, &client, &browser](const std::string& method, const Json& params,
                                               const std::string& session) {
    if (method == "Browser.downloadWillBegin") {
      log()->warn("{}", download_refused_text(params));
      return;
    }
    // Every frame's dialog, frames of other sites too, is the page's.
    if (method != "Page.javascriptDialogOpening" || session.empty() || session != browser.session_id()) return;
    log()->warn("{}", dialog_answered_text(params));
    Json answer{{"accept", accepts_dialog(params.value("type", ""))}};
    boost::asio::co_spawn(
        ex,
        [&client, session, answer = std::move(answer)]() mutable -> boost::asio::awaitable<void> {
          try {
            co_await client.call("Page.handleJavaScriptDialog", std::move(answer), session);
          } catch (const DevToolsError& e) {
            // the page went meanwhile (and its dialog with it)
            log()->debug("Page.handleJavaScriptDialog: {}", e.what());
          }
        },
        boost::asio::detached);
  });
  Json deny{{"behavior", "deny"}, {"eventsEnabled", true}};
  co_await client.call("Browser.setDownloadBehavior", std::move(deny));
  co_await browser.add_init_script(print_guard_script(false));
}

}  // namespace velmora::shellctl
