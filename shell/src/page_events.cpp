#include "shell.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "page_scripts.h"
#include "core/text.h"
#include "shellctl/devtools_client.h"
#include "shellctl/page_refusals.h"
#include "shellctl/show_guard.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using shellctl::DevToolsError;

// The engine's network error numbers for the texts DevTools reports.
int net_error_code(const std::string& text) {
  static const std::pair<const char*, int> codes[] = {
      {"net::ERR_FAILED", -2},          {"net::ERR_ABORTED", -3},
      {"net::ERR_FILE_NOT_FOUND", -6},  {"net::ERR_TIMED_OUT", -7},
      {"net::ERR_ACCESS_DENIED", -10},  {"net::ERR_BLOCKED_BY_CLIENT", -20},
      {"net::ERR_BLOCKED_BY_RESPONSE", -27},
      {"net::ERR_CONNECTION_CLOSED", -100}, {"net::ERR_CONNECTION_RESET", -101},
      {"net::ERR_CONNECTION_REFUSED", -102}, {"net::ERR_CONNECTION_ABORTED", -103},
      {"net::ERR_CONNECTION_FAILED", -104},  {"net::ERR_NAME_NOT_RESOLVED", -105},
      {"net::ERR_INTERNET_DISCONNECTED", -106}, {"net::ERR_ADDRESS_UNREACHABLE", -109},
      {"net::ERR_CONNECTION_TIMED_OUT", -118}, {"net::ERR_NAME_RESOLUTION_FAILED", -137},
      {"net::ERR_INVALID_URL", -300},   {"net::ERR_DISALLOWED_URL_SCHEME", -301},
      {"net::ERR_UNKNOWN_URL_SCHEME", -302}, {"net::ERR_TOO_MANY_REDIRECTS", -310},
      {"net::ERR_UNSAFE_PORT", -312},
      {"net::ERR_EMPTY_RESPONSE", -324}, {"net::ERR_INVALID_RESPONSE", -320}};
  for (const auto& [name, code] : codes) {
    if (text == name) return code;
  }
  return -2;
}

// The console severities of the engine: 1 verbose, 2 info, 3 warning, 4 error.
int console_level(const std::string& type) {
  if (type == "debug") return 1;
  if (type == "warning") return 3;
  if (type == "error" || type == "assert") return 4;
  return 2;
}

std::string console_text(const Json& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text += ' ';
    if (a.contains("value")) {
      const Json& v = a["value"];
      text += v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (a.contains("unserializableValue")) {
      text += a["unserializableValue"].get<std::string>();
    } else {
      text += a.value("description", a.value("type", ""));
    }
  }
  return text;
}

}  // namespace

void Shell::on_devtools_event(const std::string& method, const Json& params, const std::string& session) {
  if (session.empty()) {
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      on_popup(params.value("targetInfo", Json::object()), method == "Target.targetCreated");
    } else if (method == "Target.targetDestroyed" && params.value("targetId", "") == target_id_) {
      page_closed();
    } else if (method == "Target.detachedFromTarget" && params.value("sessionId", "") == session_id_) {
      page_closed();
    } else if (method == "Browser.downloadWillBegin" && !downloads_allowed_) {
      write_event("download", Json{{"url", params.value("url", "")}, {"file", params.value("suggestedFilename", "")}});
    }
    return;
  }
  const bool own_session = session == session_id_ || (frame_sessions_ && frame_sessions_->contains(session));
  if (frame_addresses_ && own_session) frame_addresses_->follow(method, params);
  if (method == "Page.frameRequestedNavigation" && own_session && refusing()) {
    // The browser hands such an address to no program (its desktop stand-ins): reported once.
    const std::string url = params.value("url", "");
    if (!shellctl::page_scheme(url) && refusals_ && frame_addresses_) {
      refusals_->answered(shellctl::scheme_refusal(url, frame_addresses_->url(params.value("frameId", ""))));
    }
    return;
  }
  if (method == "Runtime.bindingCalled" && params.value("name", "") == shellctl::DIALOG_BINDING) {
    if (session == session_id_ || (frame_sessions_ && frame_sessions_->contains(session))) on_dialog_report(params);
    return;
  }
  if (session != session_id_) {
    // A frame of another site: only what its bridge reports (the page's own events come above).
    if (method == "Runtime.bindingCalled" && frame_sessions_ && frame_sessions_->contains(session)) {
      on_binding(params, false);
    }
    return;
  }
  if (method == "Page.frameNavigated") {
    const Json& frame = params["frame"];
    if (!frame.contains("parentId")) {
      main_frame_id_ = frame.value("id", main_frame_id_);
      // The engine's error page stands for the address that failed: that is the page's address.
      main_url_ = frame.contains("unreachableUrl") ? frame.value("unreachableUrl", "")
                                                   : frame.value("url", "") + frame.value("urlFragment", "");
    }
  } else if (method == "Network.requestWillBeSent") {
    if (params.value("type", "") == "Document" && params.value("frameId", "") == main_frame_id_) {
      main_document_ = params.value("requestId", "");
      main_document_url_ = params.value("request", Json::object()).value("url", "");
      allow_downloads(operator_page(main_document_url_));
    }
  } else if (method == "Network.responseReceived") {
    // A 401 that asks for a sign-in shows its own page: the browser offers no scheme to sign in.
    const Json response = params.value("response", Json::object());
    const Json headers = response.value("headers", Json::object());
    if (refusing() && refusals_ && response.value("status", 0) == 401 && headers.is_object()) {
      for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (ascii_lower(it.key()) != "www-authenticate") continue;
        refusals_->answered(Json{{"type", "sign-in"}, {"url", response.value("url", "")}, {"message", ""}});
        break;
      }
    }
  } else if (method == "Network.loadingFailed") {
    // A page that sends itself to a dead address fails here only: no command started the load.
    if (params.value("requestId", "") == main_document_ && !params.value("canceled", false)) {
      load_failed(main_document_, params.value("errorText", ""), main_document_url_);
    }
  } else if (method == "Inspector.targetCrashed") {
    renderer_crashed();
  } else if (method == "Page.javascriptDialogOpening") {
    on_dialog(params);
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", "") == main_frame_id_) main_url_ = params.value("url", main_url_);
  } else if (method == "Page.frameStoppedLoading") {
    on_load_end(params.value("frameId", "") == main_frame_id_);
  } else if (method == "Runtime.consoleAPICalled") {
    on_console(params);
  } else if (method == "Runtime.exceptionThrown") {
    const Json& d = params["exceptionDetails"];
    std::string message = d.contains("exception") ? d["exception"].value("description", "") : "";
    if (message.empty()) message = d.value("text", "Uncaught exception");
    write_event("console", Json{{"level", 4}, {"text", message}, {"source", d.value("url", "")},
                                {"line", d.value("lineNumber", 0) + 1}});
  } else if (method == "Runtime.bindingCalled") {
    on_binding(params, true);
  } else if (method == "Page.screencastFrame") {
    on_screencast_frame(params);
  }
}

void Shell::on_load_end(bool main_frame) {
  if (!browser_) return;
  page_detached("Runtime.evaluate", Json{{"expression", CAPABILITY_PROBE}});
  if (!main_frame) return;
  page_loaded_ = true;
  if (opt_.mode == ShellMode::offscreen && !screencast_on_) asio::co_spawn(io_, start_screencast(), asio::detached);
  if (!gpu_reported_) page_detached("Runtime.evaluate", Json{{"expression", RENDERER_PROBE}});
  // The view size is read from the page as it is now, before "ready" is written.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        if (opt_.mode != ShellMode::offscreen) {
          try {
            // A fit under way changes the size: it is measured once that has landed.
            co_await fit_settled();
            Json expr{{"expression", "[innerWidth, innerHeight, devicePixelRatio]"}, {"returnByValue", true}};
            const Json r = co_await page("Runtime.evaluate", std::move(expr));
            const Json v = r["result"]["value"];
            page_w_ = v.at(0).get<int>();
            page_h_ = v.at(1).get<int>();
            page_scale_ = v.at(2).get<double>();
            // The window's frame may be laid out only after the blank page was measured (a
            // loaded desktop): fit again while the client area is still off.
            co_await fit_client_area({page_w_, page_h_});
            co_await fit_settled();
            // A window drops input that comes before its first frame at the current size: "ready"
            // waits for two animation frames, so the main program's first click counts.
            Json painted{{"expression", "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"},
                         {"awaitPromise", true}};
            co_await client_->call("Runtime.evaluate", std::move(painted), session_id_, std::chrono::seconds(3));
          } catch (const std::exception&) {
            // a page that does not answer keeps the last known size
          }
        }
        const auto [w, h] = view_size();
        write_event("ready", Json{{"width", w}, {"height", h}, {"scale", device_scale()}, {"url", main_url_}});
      },
      asio::detached);
}

void Shell::on_console(const Json& params) {
  const std::string message = console_text(params.value("args", Json::array()));
  const std::string gpu = GPU_MARKER, caps = CAPS_MARKER;
  if (message.compare(0, gpu.size(), gpu) == 0) {
    gpu_reported_ = true;
    write_event("gpu", Json{{"renderer", message.substr(gpu.size())}});
    return;
  }
  if (message.compare(0, caps.size(), caps) == 0) {
    pdf_pages_ = message.find("pdf=1") != std::string::npos;
    write_event("capabilities", Json{{"pdf", pdf_pages_}});
    return;
  }
  std::string source;
  int line = 0;
  const Json frames = params.contains("stackTrace") ? params["stackTrace"].value("callFrames", Json::array())
                                                    : Json::array();
  if (!frames.empty()) {
    source = frames[0].value("url", "");
    line = frames[0].value("lineNumber", 0) + 1;
  }
  write_event("console", Json{{"level", console_level(params.value("type", "log"))},
                              {"text", message},
                              {"source", source},
                              {"line", line}});
}

void Shell::on_binding(const Json& params, bool top) {
  const std::string name = params.value("name", "");
  const Json r = Json::parse(params.value("payload", ""), nullptr, false);
  if (!r.is_object()) return;
  const std::string kind = r.value("kind", "");
  if (name == GUARD_BINDING) {
    // Only the guard holds the binding and the token; a report without it is dropped.
    if (r.value("token", "") != guard_token_ || (kind != "media" && kind != "prompt")) return;
    write_event("permission",
                Json{{"kind", kind},
                     {"origin", r.value("origin", "")},
                     {"requested", r.value("requested", 0)},
                     {"granted", false},
                     {"why", kind == "media" ? "refused: devices are opened by the app, not the page"
                                             : "refused: no permission prompt can be answered here"}});
    return;
  }
  if (name != BRIDGE_BINDING) return;
  if (kind == "viewport" && top) {
    if (r.value("width", 0) > 0 && r.value("height", 0) > 0) {
      page_w_ = r.value("width", 0);
      page_h_ = r.value("height", 0);
      page_scale_ = r.value("scale", 0.0);
    }
  } else if (kind == "edit" && opt_.mode == ShellMode::window) {
    edit_command(r.value("command", ""));
  }
}

void Shell::edit_command(const std::string& command) {
  // The engine's own edit commands, which its menu runs: with the focused field's selection and
  // the clipboard, as a person's choice (a paste reads the clipboard, which no script may).
  static const char* const COMMANDS[][2] = {{"undo", "Undo"},   {"redo", "Redo"},     {"cut", "Cut"},
                                            {"copy", "Copy"},   {"paste", "Paste"},   {"delete", "Delete"},
                                            {"selectAll", "SelectAll"}};
  for (const auto& [name, engine_name] : COMMANDS) {
    if (command != name) continue;
    Json down{{"type", "rawKeyDown"}, {"commands", Json::array({engine_name})}};
    page_detached("Input.dispatchKeyEvent", std::move(down));
    page_detached("Input.dispatchKeyEvent", Json{{"type", "keyUp"}});
    return;
  }
}

void Shell::on_popup(const Json& info, bool created) {
  if (info.value("type", "") != "page") return;
  const std::string id = info.value("targetId", "");
  if (id.empty() || id == target_id_) return;
  if (created) {
    if (info.value("openerId", "") != target_id_) return;
    popups_.insert(id);
  } else if (!popups_.count(id)) {
    return;
  }
  // No popup window is ever shown: its address loads in the page instead.
  const std::string url = info.value("url", "");
  const bool known = !url.empty() && url != "about:blank";
  if (!known && created) {
    // window.open() without an address: refused; one with an address reports it shortly.
    auto timer = std::make_shared<asio::steady_timer>(io_, 2s);
    timer->async_wait([this, timer, id](const boost::system::error_code&) {
      if (popups_.erase(id) && client_) {
        asio::co_spawn(io_, client_->call("Target.closeTarget", Json{{"targetId", id}}, {}, CALL_LIMIT),
                       asio::detached);
      }
    });
    return;
  }
  if (!known) return;
  popups_.erase(id);
  asio::co_spawn(io_, client_->call("Target.closeTarget", Json{{"targetId", id}}, {}, CALL_LIMIT), asio::detached);
  page_detached("Page.navigate", Json{{"url", url}});
}

void Shell::on_dialog(const Json& params) {
  if (operator_page(main_url_)) return;
  const std::string type = params.value("type", "");
  const bool accept = shellctl::accepts_dialog(type);
  page_detached("Page.handleJavaScriptDialog", Json{{"accept", accept}});
  if (dialogs_) dialogs_->answered(params);
}

void Shell::on_dialog_report(const Json& params) {
  const auto dialog = shellctl::dialog_report(params.value("payload", ""));
  if (dialog && dialogs_) dialogs_->answered(*dialog);
}

void Shell::write_dialog(const Json& dialog, std::size_t more) {
  const std::string type = dialog.value("type", "");
  Json event{{"type", type},
             {"text", shellctl::bounded(dialog.value("message", ""))},
             {"url", shellctl::bounded(dialog.value("url", ""))},
             {"accepted", shellctl::accepts_dialog(type)}};
  if (more > 0) event["repeats"] = more;
  write_event("dialog", std::move(event));
}

void Shell::write_refusal(const Json& refusal, std::size_t more) {
  Json event{{"kind", "prompt"},
             {"origin", shellctl::bounded(shellctl::page_origin(refusal.value("url", "")))},
             {"requested", 0},
             {"granted", false},
             {"why", "refused: no permission prompt can be answered here"}};
  if (more > 0) event["repeats"] = more;
  write_event("permission", std::move(event));
}

bool Shell::operator_page(const std::string& url) const {
  return opt_.mode == ShellMode::window && shellctl::dashboard_address(url);
}

void Shell::allow_downloads(bool allowed) {
  if (allowed == downloads_allowed_ || !client_) return;
  downloads_allowed_ = allowed;
  Json behavior{{"behavior", allowed ? "default" : "deny"}, {"eventsEnabled", true}};
  // The browser's behaviour for the events, the page's for its own (incognito) profile, where
  // the downloads happen.
  Json page_behavior{{"behavior", allowed ? "default" : "deny"}};
  asio::co_spawn(
      io_,
      [this, behavior = std::move(behavior), page_behavior = std::move(page_behavior)]() mutable -> asio::awaitable<void> {
        try {
          co_await client_->call("Browser.setDownloadBehavior", std::move(behavior), {}, CALL_LIMIT);
          co_await page("Page.setDownloadBehavior", std::move(page_behavior));
        } catch (const DevToolsError&) {
          // the engine is going: there is nothing left to download into
        }
      },
      asio::detached);
}

void Shell::page_closed() {
  if (closing_ || !browser_) return;
  // The page's window was closed while the engine runs, without a quit: the operator's close.
  if (report_close_) write_event("closed");
  close_browser();
}

asio::awaitable<void> Shell::navigate(std::string url) {
  try {
    Json params{{"url", url}};
    const Json r = co_await page("Page.navigate", std::move(params));
    const std::string error = r.value("errorText", "");
    if (!error.empty()) load_failed(r.value("loaderId", ""), error, url);
  } catch (const DevToolsError& e) {
    write_event("load_error", Json{{"code", -2}, {"error", e.what()}, {"url", url}});
  }
}

void Shell::load_failed(const std::string& load, const std::string& error, const std::string& url) {
  if (error == "net::ERR_ABORTED") return;  // replaced by another load, not failed
  // Page.navigate and the network events both tell of a load the shell started: once is enough.
  if (!load.empty()) {
    if (std::find(failed_loads_.begin(), failed_loads_.end(), load) != failed_loads_.end()) return;
    failed_loads_.push_back(load);
    if (failed_loads_.size() > 8) failed_loads_.pop_front();
  }
  write_event("load_error", Json{{"code", net_error_code(error)}, {"error", error}, {"url", url}});
}

void Shell::renderer_crashed() {
  if (!browser_ || closing_) return;
  const std::string url = main_url_.empty() ? opt_.url : main_url_;
  page_loaded_ = false;
  screencast_on_ = false;  // it ended with the renderer; the next load end starts it again
  write_event("load_error", Json{{"code", -2}, {"error", "the page's renderer crashed"}, {"url", url}});
  // Loading the page again brings a new renderer. A page that crashes again at once is loaded
  // again after a pause, not in a tight loop.
  const auto now = std::chrono::steady_clock::now();
  const auto when = now - last_recovery_ < RECOVERY_PAUSE ? now + RECOVERY_PAUSE : now;
  last_recovery_ = when;
  if (!recovery_timer_) recovery_timer_ = std::make_unique<asio::steady_timer>(io_);
  recovery_timer_->expires_at(when);
  recovery_timer_->async_wait([this, url](const boost::system::error_code& ec) {
    if (!ec && browser_ && !closing_) asio::co_spawn(io_, navigate(url), asio::detached);
  });
}

}  // namespace velmora::shell
