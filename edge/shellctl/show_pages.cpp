#include "shellctl/show_pages.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "shellctl/devtools_browser.h"
#include "shellctl/logged_text.h"
#include "shellctl/show_guard.h"

namespace velmora::shellctl {
namespace asio = boost::asio;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.browser_control");
  return logger;
}

using Clock = std::chrono::steady_clock;

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::optional<std::string> loadable_address(const std::string& url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f || c == '\\'; })) {
    return std::nullopt;
  }
  const std::string lower = ascii_lower(url.substr(0, 8));
  std::size_t rest = 0;
  if (lower.starts_with("http://")) rest = 7;
  else if (lower.starts_with("https://")) rest = 8;
  else return std::nullopt;
  if (url.size() <= rest || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return std::nullopt;
  return url;
}

std::chrono::milliseconds reload_pause(int deaths, const ShowPageLimits& limits) {
  if (deaths <= 1) return std::chrono::milliseconds(0);
  std::chrono::milliseconds pause = limits.first;
  for (int i = 2; i < deaths && pause < limits.most; ++i) pause *= 2;
  return std::min(pause, limits.most);
}

std::string content_frame_load_script(const std::string& url) {
  return "(() => { const f = document.getElementById('contentFrame');"
         " if (!(f instanceof HTMLIFrameElement)) return false;"
         " f.src = " +
         Json(url).dump(-1, ' ', false, Json::error_handler_t::replace) + "; return true; })()";
}

std::string exclusive_access_guard_script() {
  // The functions are the prototypes' own: replaced and made read-only before the page's first
  // script, they stay replaced (a frame the page makes later runs this script again).
  return R"((() => {
  const refuse = (name, type, error) => function () {
    const target = this;
    const doc = target && target.ownerDocument ? target.ownerDocument : document;
    setTimeout(() => {
      try { target.dispatchEvent(new Event(type, {bubbles: true, composed: true})); } catch (e) {}
      if (type === 'pointerlockerror') { try { doc.dispatchEvent(new Event(type, {bubbles: true})); } catch (e) {} }
    }, 0);
    const p = Promise.reject(error());
    p.catch(() => {});
    return p;
  };
  const fullscreen = () => new TypeError('Permissions check failed');
  const pointer = () => new DOMException('The pointer cannot be locked here.', 'NotSupportedError');
  const replace = (holder, name, value) => {
    try {
      if (holder && name in holder) Object.defineProperty(holder, name, {value, writable: false, configurable: false});
    } catch (e) {}
  };
  for (const name of ['requestFullscreen', 'webkitRequestFullscreen', 'webkitRequestFullScreen']) {
    replace(Element.prototype, name, refuse(name, 'fullscreenerror', fullscreen));
  }
  if (typeof HTMLVideoElement !== 'undefined') {
    for (const name of ['webkitEnterFullscreen', 'webkitEnterFullScreen']) {
      replace(HTMLVideoElement.prototype, name, function () { throw new DOMException('Full screen is not available here.', 'InvalidStateError'); });
    }
  }
  replace(Element.prototype, 'requestPointerLock', refuse('requestPointerLock', 'pointerlockerror', pointer));
})();)";
}

struct ShowPageKeeper::State {
  struct Frame {
    std::string session;  // its session, attached under the page's
    std::string url;      // its last address, as the browser reports it
    bool dead = false;    // crashed or stopped answering, not loaded again yet
    bool ending = false;  // stopped answering: its renderer is being ended
    bool asking = false;  // a question of the watch is on its way
    int deaths = 0;       // in a row
    Clock::time_point loaded_at = Clock::now();
  };

  State(asio::any_io_executor e, ShowPageLimits l) : ex(std::move(e)), limits(l), pause(ex) {}

  asio::any_io_executor ex;
  ShowPageLimits limits;
  DevToolsBrowser* browser = nullptr;  // set from attach to release
  std::uint64_t run = 0;               // moves on at each attach and release
  std::map<std::string, Frame> frames;  // the page's frames of other sites, by target id
  std::set<std::string> closing;       // other pages being closed, by target id
  std::unique_ptr<DialogLog> refusals;
  asio::steady_timer pause;

  bool current(std::uint64_t r) const { return browser && run == r && browser->connected(); }

  void refused(const std::string& kind, const std::string& url, std::string text) {
    if (refusals) refusals->answered(Json{{"type", kind}, {"url", url}, {"message", std::move(text)}});
  }

  // The one road of the pages' events: pages opened, frames attached, crashed, gone.
  void on_event(const std::string& method, const Json& params, const std::string& session,
                const std::shared_ptr<State>& self) {
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      const Json info = params.value("targetInfo", Json::object());
      const std::string id = info.value("targetId", "");
      const std::string type = info.value("type", "");
      if (type == "iframe") {
        const auto f = frames.find(id);
        if (f != frames.end() && !info.value("url", "").empty()) f->second.url = info.value("url", "");
        return;
      }
      if (type != "page" || id.empty() || id == browser->target_id() || closing.contains(id)) return;
      closing.insert(id);
      // A page a key or the browser itself opened (no page opened it): nothing of it is loaded.
      if (!info.contains("openerId")) {
        const std::string url = info.value("url", "");
        refused("browser", url, "A page of the browser's own was closed at once: " + bounded(url.empty() ? "(no address yet)" : url));
      }
      asio::co_spawn(ex, close_page(self, run, id), asio::detached);
      return;
    }
    if (method == "Target.targetDestroyed") {
      closing.erase(params.value("targetId", ""));
      return;
    }
    if (method == "Page.windowOpen" && !session.empty()) {
      asio::co_spawn(ex, window_open(self, run, params), asio::detached);
      return;
    }
    if (method == "Target.attachedToTarget" && session == browser->session_id()) {
      const Json info = params.value("targetInfo", Json::object());
      if (info.value("type", "") != "iframe") return;
      Frame& f = frames[info.value("targetId", "")];
      f.session = params.value("sessionId", "");
      if (!info.value("url", "").empty()) f.url = info.value("url", "");
      return;
    }
    if (method == "Target.detachedFromTarget" && session == browser->session_id()) {
      const std::string gone = params.value("sessionId", "");
      std::erase_if(frames, [&](const auto& entry) { return entry.second.session == gone; });
      return;
    }
    std::string crashed;
    if (method == "Inspector.targetCrashed" && !session.empty()) {
      for (const auto& [id, f] : frames) {
        if (f.session == session) crashed = id;
      }
    } else if (method == "Target.targetCrashed") {
      crashed = params.value("targetId", "");
    }
    const auto f = frames.find(crashed);
    if (crashed.empty() || f == frames.end()) return;
    if (f->second.ending) {
      // The renderer of a frame that stopped answering, ended by the watch: already logged.
      f->second.ending = false;
      schedule_reload(self, crashed);
    } else if (!f->second.dead) {
      died(self, crashed, "crashed (its renderer ended)");
    }
  }

  // One death of frame `id`: logged once, and its next load planned.
  void died(const std::shared_ptr<State>& self, const std::string& id, const std::string& why) {
    Frame& f = frames[id];
    f.dead = true;
    const auto now = Clock::now();
    if (now - f.loaded_at >= limits.stable) f.deaths = 0;
    ++f.deaths;
    const auto wait = reload_pause(f.deaths, limits);
    log()->warn("The show's frame {} {}; it is loaded again {}", bounded(f.url.empty() ? "(no address)" : f.url), why,
                wait.count() == 0 ? std::string("now") : fmt::format("in {:g} s ({} deaths in a row)", seconds(wait), f.deaths));
    if (!f.ending) schedule_reload(self, id);
  }

  void schedule_reload(const std::shared_ptr<State>& self, const std::string& id) {
    asio::co_spawn(ex, reload(self, run, id), asio::detached);
  }

  static asio::awaitable<void> reload(std::shared_ptr<State> self, std::uint64_t r, std::string id) {
    if (!self->current(r) || !self->frames.contains(id)) co_return;
    const auto wait = reload_pause(self->frames[id].deaths, self->limits);
    if (wait.count() > 0) {
      asio::steady_timer timer(self->ex, wait);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!self->current(r) || !self->frames.contains(id)) co_return;
    const std::string url = self->frames[id].url.empty() ? "about:blank" : self->frames[id].url;
    std::string error;
    try {
      Json params{{"url", url}, {"frameId", id}};
      co_await self->browser->client()->call("Page.navigate", std::move(params), self->browser->session_id(),
                                             self->limits.answer * 2);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!self->current(r)) co_return;
    const auto f = self->frames.find(id);
    if (f == self->frames.end()) co_return;
    if (!error.empty()) {
      // The frame went with its page (or the page replaced it): nothing left to load.
      log()->debug("The show's frame {} could not be loaded again: {}", bounded(url), error);
      self->frames.erase(f);
      co_return;
    }
    f->second.dead = false;
    f->second.loaded_at = Clock::now();
  }

  static asio::awaitable<void> close_page(std::shared_ptr<State> self, std::uint64_t r, std::string id) {
    if (!self->current(r)) co_return;
    try {
      Json params{{"targetId", id}};
      co_await self->browser->client()->call("Target.closeTarget", std::move(params), {}, self->limits.answer);
      if (!self->current(r)) co_return;
      // Closing the tab that stood in front leaves the show's page as the window's one tab; it
      // is made the active one all the same (and its window takes the focus back).
      co_await self->browser->client()->call("Page.bringToFront", Json::object(), self->browser->session_id(),
                                             self->limits.answer);
    } catch (const std::exception& e) {
      // It went by itself meanwhile.
      log()->debug("Closing a page of the show's browser: {}", e.what());
    }
  }

  static asio::awaitable<void> window_open(std::shared_ptr<State> self, std::uint64_t r, Json params) {
    if (!self->current(r)) co_return;
    const std::string url = params.value("url", "");
    const bool clicked = params.value("userGesture", false);
    const auto address = loadable_address(url);
    if (!clicked || !address) {
      self->refused("window", url,
                    "New window refused: " + bounded(url.empty() ? "(no address)" : url) +
                        (clicked ? " (only http and https addresses are loaded)" : " (no visitor's click asked for it)"));
      co_return;
    }
    std::string error;
    try {
      const Json loaded = co_await self->browser->evaluate(content_frame_load_script(*address));
      if (!self->current(r)) co_return;
      if (loaded == Json(true)) {
        self->refused("window", url, "New window refused; its address is loaded in the content frame: " + bounded(url));
        co_return;
      }
      // A show on a page without a content frame takes the address in the page itself.
      Json nav{{"url", *address}};
      co_await self->browser->client()->call("Page.navigate", std::move(nav), self->browser->session_id(),
                                             self->limits.answer * 2);
      if (!self->current(r)) co_return;
      self->refused("window", url, "New window refused; its address is loaded in the show's page: " + bounded(url));
      co_return;
    } catch (const std::exception& e) {
      error = e.what();
    }
    log()->warn("New window refused; its address {} could not be loaded: {}", bounded(url), bounded(error));
  }

  // The watch: asks each frame whether it answers.
  static asio::awaitable<void> ask(std::shared_ptr<State> self, std::uint64_t r, std::string id) {
    const auto asked = self->frames.find(id);
    if (asked == self->frames.end()) co_return;
    const std::string session = asked->second.session;
    bool hung = false;
    try {
      Json params{{"expression", "1"}, {"returnByValue", true}};
      co_await self->browser->client()->call("Runtime.evaluate", std::move(params), session, self->limits.answer);
    } catch (const DevToolsError& e) {
      // Any answer, an error too (a frame between two documents has no context), is an answer.
      hung = std::string_view(e.what()).find(": timed out after ") != std::string_view::npos;
    }
    if (!self->current(r)) co_return;
    const auto f = self->frames.find(id);
    if (f == self->frames.end() || f->second.session != session) co_return;
    f->second.asking = false;
    if (!hung || f->second.dead) co_return;
    // Its renderer is ended (on its own I/O thread, which a page's endless loop does not hold),
    // so that the frame loads again in a fresh one; the crash's report plans the load.
    f->second.ending = true;
    self->died(self, id, fmt::format("stopped answering for {:g} s", seconds(self->limits.answer)));
    asio::co_spawn(self->ex, end_renderer(self, r, id, session), asio::detached);
  }

  static asio::awaitable<void> end_renderer(std::shared_ptr<State> self, std::uint64_t r, std::string id,
                                            std::string session) {
    try {
      // The renderer ends without an answer.
      co_await self->browser->client()->call("Page.crash", Json::object(), session, self->limits.answer);
    } catch (const std::exception&) {
    }
    if (!self->current(r)) co_return;
    const auto f = self->frames.find(id);
    // No crash was reported: it is loaded again all the same.
    if (f != self->frames.end() && f->second.ending) {
      f->second.ending = false;
      self->schedule_reload(self, id);
    }
  }

  static asio::awaitable<void> watch(std::shared_ptr<State> self, std::uint64_t r) {
    for (;;) {
      self->pause.expires_after(self->limits.watch);
      boost::system::error_code ec;
      co_await self->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!self->current(r)) co_return;
      for (auto& [id, f] : self->frames) {
        if (f.dead || f.asking || f.session.empty()) continue;
        f.asking = true;
        asio::co_spawn(self->ex, ask(self, r, id), asio::detached);
      }
      co_await sweep(self, r);
      if (!self->current(r)) co_return;
    }
  }

  static asio::awaitable<bool> sweep(std::shared_ptr<State> self, std::uint64_t r) {
    if (!self->current(r)) co_return false;
    bool alone = true;
    try {
      const Json targets = co_await self->browser->client()->call("Target.getTargets", Json::object(), {}, self->limits.answer);
      if (!self->current(r)) co_return false;
      for (const auto& t : targets.value("targetInfos", Json::array())) {
        const std::string id = t.value("targetId", "");
        if (t.value("type", "") != "page" || id == self->browser->target_id()) continue;
        alone = false;
        if (self->closing.insert(id).second) {
          self->refused("browser", t.value("url", ""), "A page of the browser's own was closed at once: " + bounded(t.value("url", "")));
          asio::co_spawn(self->ex, close_page(self, r, id), asio::detached);
        }
      }
      // The show's page hidden behind a page that has gone (a tab closed while the browser was
      // still putting it in front leaves the window showing none) is made the visible one again.
      Json visible{{"expression", "document.visibilityState"}, {"returnByValue", true}};
      const Json state = co_await self->browser->client()->call("Runtime.evaluate", std::move(visible),
                                                                self->browser->session_id(), self->limits.answer);
      if (!self->current(r)) co_return false;
      if (state.value("result", Json::object()).value("value", "") == "hidden") {
        log()->debug("The show's page was hidden: made the visible one again");
        co_await self->browser->client()->call("Page.bringToFront", Json::object(), self->browser->session_id(),
                                               self->limits.answer);
        alone = false;
      }
    } catch (const std::exception& e) {
      log()->debug("Listing the show's pages: {}", e.what());
    }
    co_return alone;
  }
};

ShowPageKeeper::ShowPageKeeper(asio::any_io_executor ex, ShowPageLimits limits)
    : state_(std::make_shared<State>(std::move(ex), limits)) {}

ShowPageKeeper::~ShowPageKeeper() { release(); }

void ShowPageKeeper::release() {
  ++state_->run;
  state_->browser = nullptr;
  state_->frames.clear();
  state_->closing.clear();
  state_->pause.cancel();
  state_->refusals.reset();
}

asio::awaitable<void> ShowPageKeeper::attach(DevToolsBrowser& browser) {
  release();
  State& s = *state_;
  s.browser = &browser;
  const std::uint64_t r = s.run;
  s.refusals = std::make_unique<DialogLog>(
      s.ex, std::chrono::seconds(10), [](const Json& refusal, std::size_t more, std::chrono::milliseconds every) {
        const std::string text = refusal.value("message", "");
        if (more == 0) {
          log()->warn("{}", text);
          return;
        }
        log()->warn("{}; {} more like it in the last {:g} s", text, more, seconds(every));
      });
  std::weak_ptr<State> weak = state_;
  // The handler lives as long as the client; it acts only for this launch.
  browser.client()->add_event_handler([weak, r](const std::string& method, const Json& params, const std::string& session) {
    const auto self = weak.lock();
    if (!self || !self->current(r)) return;
    self->on_event(method, params, session, self);
  });
  co_await browser.add_init_script(exclusive_access_guard_script());
  Json discover{{"discover", true}};
  co_await browser.client()->call("Target.setDiscoverTargets", std::move(discover), {}, s.limits.answer);
  asio::co_spawn(s.ex, State::watch(state_, r), asio::detached);
}

asio::awaitable<bool> ShowPageKeeper::sweep() { co_return co_await State::sweep(state_, state_->run); }

}  // namespace velmora::shellctl
