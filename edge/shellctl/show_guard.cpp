#include "shellctl/show_guard.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "shellctl/devtools_browser.h"

namespace velmora::shellctl {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.browser_control");
  return logger;
}

}  // namespace

void merge_json_setting(const std::filesystem::path& file, const std::vector<std::string>& keys,
                        const std::optional<Json>& value) {
  Json root = Json::object();
  if (std::ifstream in(file); in) {
    std::stringstream text;
    text << in.rdbuf();
    root = Json::parse(text.str(), nullptr, false);
    if (!root.is_object()) root = Json::object();
  }
  Json* at = &root;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!(*at)[keys[i]].is_object()) {
      if (!value) return;  // nothing there to take away
      (*at)[keys[i]] = Json::object();
    }
    at = &(*at)[keys[i]];
  }
  if (!value) {
    if (!at->contains(keys.back())) return;
    at->erase(keys.back());
  } else {
    if (at->contains(keys.back()) && (*at)[keys.back()] == *value) return;
    (*at)[keys.back()] = *value;
  }
  std::filesystem::create_directories(file.parent_path());
  write_file_atomic(file, root.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool accepts_dialog(const std::string& type) { return type == "alert" || type == "beforeunload"; }

std::string dialog_answered_text(const Json& dialog) {
  const std::string type = dialog.value("type", "");
  const char* answer = type == "beforeunload" ? "left" : accepts_dialog(type) ? "accepted" : "declined";
  return "Page dialog answered at once (" + type + ", " + answer + ") on " + bounded(dialog.value("url", "")) + ": " +
         Json(bounded(dialog.value("message", ""))).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string download_refused_text(const Json& download) {
  return "Download refused: " + bounded(download.value("suggestedFilename", "")) + " from " +
         bounded(download.value("url", ""));
}

std::optional<Json> dialog_report(const std::string& payload) {
  const Json report = Json::parse(payload, nullptr, false);
  if (!report.is_object()) return std::nullopt;
  Json dialog = Json::object();
  for (const char* key : {"type", "message", "url"}) {
    dialog[key] = report.contains(key) && report[key].is_string() ? report[key] : Json("");
  }
  const std::string type = dialog["type"];
  if (type != "alert" && type != "confirm" && type != "prompt" && type != "beforeunload") return std::nullopt;
  return dialog;
}

std::string page_origin(const std::string& url) {
  const auto scheme = url.find(':');
  if (scheme == std::string::npos) return url.substr(0, url.find_first_of("/?#"));
  if (url.compare(scheme, 3, "://") != 0) return url.substr(0, scheme + 1);
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

void set_profile_printing(const std::filesystem::path& user_data_dir, bool enabled) {
  merge_json_setting(user_data_dir / "Default" / "Preferences", {"printing", "enabled"}, enabled);
}

void set_profile_pdf_viewer(const std::filesystem::path& user_data_dir, bool shown) {
  merge_json_setting(user_data_dir / "Default" / "Preferences", {"plugins", "always_open_pdf_externally"}, !shown);
}

std::string dialog_guard_script() {
  // The dialogs are the window's own properties (not its prototype's): replaced and made
  // read-only before the page's first script, they stay replaced. A capturing listener of the
  // window's own, the first there, keeps every later one from asking before the page is left.
  return std::string("(() => {\n  const BINDING = '") + DIALOG_BINDING + R"(';
  const send = window[BINDING];
  try { delete window[BINDING]; } catch (e) {}
  const told = (type, message) => {
    try {
      // Only the start of a long text is logged: the rest never crosses.
      if (typeof send === 'function') send(JSON.stringify({type, message: String(message ?? '').slice(0, 1000), url: location.href.slice(0, 1000)}));
    } catch (e) {}
  };
  const answers = {alert: undefined, confirm: false, prompt: null};
  for (const type of Object.keys(answers)) {
    const answer = {[type](message) { told(type, message); return answers[type]; }}[type];
    try { Object.defineProperty(window, type, {value: answer, writable: false, configurable: false}); } catch (e) {}
  }
  let asks = false;
  const listen = window.addEventListener;
  try {
    Object.defineProperty(window, 'addEventListener', {
      value: function addEventListener(type, ...rest) {
        if (String(type) === 'beforeunload') asks = true;
        return listen.call(this, type, ...rest);
      }, writable: false, configurable: false});
  } catch (e) {}
  listen.call(window, 'beforeunload', (e) => {
    e.stopImmediatePropagation();
    if (asks || window.onbeforeunload) told('beforeunload', '');
  }, true);
})();)";
}

struct DialogLog::State {
  struct Kind {
    std::chrono::steady_clock::time_point written_at;  // the last line of this kind
    std::size_t held = 0;                               // answered since then, not written one by one
    Json last;                                          // the last of them
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  boost::asio::any_io_executor ex;
  std::chrono::milliseconds interval;
  Writer write;
  std::map<std::pair<std::string, std::string>, Kind> kinds;  // by type and page origin

  void summarise(Kind& k) {
    if (k.held == 0) return;
    write(k.last, k.held, interval);
    k.written_at = std::chrono::steady_clock::now();
    k.held = 0;
  }
};

DialogLog::DialogLog(boost::asio::any_io_executor ex, std::chrono::milliseconds interval, Writer write)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->interval = interval;
  state_->write = write ? std::move(write) : [](const Json& dialog, std::size_t more, std::chrono::milliseconds every) {
    if (more == 0) {
      log()->warn("{}", dialog_answered_text(dialog));
      return;
    }
    const double seconds = std::chrono::duration<double>(every).count();
    log()->warn("{}; {} more like it in the last {:g} s", dialog_answered_text(dialog), more, seconds);
  };
}

DialogLog::~DialogLog() {
  for (auto& [key, k] : state_->kinds) {
    if (k.timer) k.timer->cancel();
    state_->summarise(k);
  }
}

void DialogLog::answered(const Json& dialog) {
  // A page that changes its address's fragment or query between its dialogs is still the one
  // page: keyed by its origin, its dialogs are one kind.
  auto key = std::pair{dialog.value("type", ""), page_origin(dialog.value("url", ""))};
  const auto now = std::chrono::steady_clock::now();
  auto& kinds = state_->kinds;
  if (!kinds.contains(key) && kinds.size() >= MAX_KINDS) {
    // Kinds whose last line is an interval old and that hold nothing are done with.
    std::erase_if(kinds, [&](const auto& entry) {
      return entry.second.held == 0 && now - entry.second.written_at >= state_->interval;
    });
    // Frames of ever new origins are counted together: the log of such a storm stays as small
    // as that of one page.
    if (kinds.size() >= MAX_KINDS) key.second = "(other origins)";
  }
  auto [it, fresh] = kinds.try_emplace(key);
  State::Kind& k = it->second;
  if (fresh || (k.held == 0 && now - k.written_at >= state_->interval)) {
    state_->write(dialog, 0, state_->interval);
    k.written_at = now;
    return;
  }
  k.last = dialog;
  if (++k.held > 1) return;  // the interval's end is awaited already
  if (!k.timer) k.timer = std::make_unique<boost::asio::steady_timer>(state_->ex);
  k.timer->expires_at(k.written_at + state_->interval);
  std::weak_ptr<State> weak = state_;
  k.timer->async_wait([weak, key](const boost::system::error_code& ec) {
    const auto state = weak.lock();
    if (ec || !state) return;
    state->summarise(state->kinds[key]);
  });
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
  // read-only before the page's first script, it stays replaced; execCommand('print') is
  // refused on the document and its prototype the same way. A frame the page makes later (an
  // empty one too) runs this script again. A window whose whole browser may not print (set_profile_printing) needs
  // none of it; the script is what keeps a browser that prints for its dashboard from printing
  // other pages.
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
  // The engine's own execCommand is the prototype's: replaced there as well as on the document,
  // Document.prototype.execCommand.call(document, 'print') finds only the guarded one.
  const exec = Document.prototype.execCommand;
  const execCommand = function execCommand(command, ...rest) {
    if (String(command).toLowerCase() === 'print' && !(DASHBOARD_PRINTS && on_dashboard())) return false;
    return exec.call(this, command, ...rest);
  };
  for (const holder of [Document.prototype, document]) {
    try { Object.defineProperty(holder, 'execCommand', {value: execCommand, writable: false, configurable: false}); } catch (e) {}
  }
})();)";
}

boost::asio::awaitable<void> guard_show_window(DevToolsBrowser& browser) {
  DevToolsClient& client = *browser.client();
  const auto ex = co_await boost::asio::this_coro::executor;
  auto dialogs = std::make_shared<DialogLog>(ex);
  // The events reach this handler, owned by the client, for as long as the client lives.
  client.add_event_handler([ex, &client, &browser, dialogs](const std::string& method, const Json& params,
                                                        const std::string& session) {
    if (method == "Browser.downloadWillBegin") {
      log()->warn("{}", download_refused_text(params));
      return;
    }
    // A dialog the script answered in its frame (the page's or one of another site's).
    if (method == "Runtime.bindingCalled") {
      if (params.value("name", "") != DIALOG_BINDING) return;
      if (const auto dialog = dialog_report(params.value("payload", ""))) dialogs->answered(*dialog);
      return;
    }
    // A dialog the script did not reach; every frame's, frames of other sites too, is the page's.
    if (method != "Page.javascriptDialogOpening" || session.empty() || session != browser.session_id()) return;
    dialogs->answered(params);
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
  co_await browser.refuse_file_choosers();
  co_await browser.add_binding(DIALOG_BINDING);
  co_await browser.add_init_script(dialog_guard_script());
  co_await browser.add_init_script(print_guard_script(false));
}

}  // namespace velmora::shellctl
