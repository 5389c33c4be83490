#pragma once
// The dashboard page tests' fixture: the real server on an install with the shipped pages, the
// seed copy of the customer folders and the fakes of api_fixture.h, and Debian's headless
// Chromium at 1920x1080 that notes every console error, uncaught exception, browser error and
// answer of status 400 or more (but the refusals a test provokes on purpose), logs every request
// the page makes, runs a table of controls and writes a screenshot of each page under the build
// folder ("screenshots/").
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/digest.h"
#include "shellctl/devtools_browser.h"
#include "support/browser_loop.h"

namespace velmora::api::testing {

namespace fs = std::filesystem;

// One control of a page: what the operator does, the request it must make, where its answer
// shows and what that answer must say.
struct Control {
  std::string name;
  std::string script;       // the page script that works the control (empty: `act` does)
  std::string route;        // "POST /api/kiosk/launch": method and path, without the query
  std::string where;        // the element that shows the answer (a CSS selector)
  std::string words;        // a part of its text once the answer is there
  bool refused = false;     // the route refuses this one (status 400 or more) on purpose
  std::function<void()> act = {};
};

// Page scripts for the control tables: a click on an element, a value put into a field, a form
// sent as its submit button sends it.
inline std::string click(const std::string& selector) {
  return "document.querySelector(" + Json(selector).dump() + ").click()";
}
inline std::string set(const std::string& selector, const std::string& value) {
  return "document.querySelector(" + Json(selector).dump() + ").value = " + Json(value).dump();
}
inline std::string submit(const std::string& form) {
  return "document.querySelector(" + Json(form).dump() + ").requestSubmit()";
}

// A zenity first on PATH that answers every file dialog: with the path `choose` gave (chosen)
// or with nothing (cancelled), at once or, after `hold`, once `release` lets it; `runs` counts
// the dialogs opened. Made before the server starts, which looks zenity up; PATH is as before
// once it goes.
class FakeZenity {
 public:
  FakeZenity() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const fs::path z = dir_.write("zenity", "#!/bin/sh\necho run >> \"$0.runs\"\n"
                                            "while [ -e \"$0.hold\" ]; do sleep 0.05; done\n"
                                            "if [ -s \"$0.choice\" ]; then cat \"$0.choice\"; exit 0; fi\nexit 1\n");
    fs::permissions(z, fs::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~FakeZenity() { ::setenv("PATH", old_.c_str(), 1); }
  FakeZenity(const FakeZenity&) = delete;
  FakeZenity& operator=(const FakeZenity&) = delete;
  void choose(const fs::path& file) { dir_.write("zenity.choice", file.string() + "\n"); }
  void cancel() { dir_.write("zenity.choice", ""); }
  void hold() { dir_.write("zenity.hold", ""); }
  void release() { fs::remove(dir_.path() / "zenity.hold"); }
  int runs() const {
    std::error_code ec;
    if (!fs::exists(dir_.path() / "zenity.runs", ec)) return 0;
    const std::string log = velmora::testing::TempDir::read(dir_.path() / "zenity.runs");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  velmora::testing::TempDir dir_;
  std::string old_;
};

class DashboardPage : public velmora::testing::BrowserTest {
 protected:
  // The server on an install that holds the shipped pages and the seed copy of the customer
  // folders (its first start makes them). `settings` edits the operator file before the start.
  std::unique_ptr<ApiServer> serve(const std::function<void(Json&)>& settings = {},
                                   std::function<void(server::ServerOptions&)> more = {}) {
    return std::make_unique<ApiServer>(settings, [more](server::ServerOptions& o) {
      const fs::path src = velmora::testing::InstallTree::source();
      const fs::path root = o.paths.project_root;
      fs::create_directories(root / "edge");
      fs::copy(src / "ui", root / "ui", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      fs::copy_file(src / "edge/public.html", root / "edge/public.html", fs::copy_options::overwrite_existing);
      if (!fs::exists(root / "defaults")) fs::copy(src / "defaults", root / "defaults", fs::copy_options::recursive);
      if (more) more(o);
    });
  }

  // A browser on about:blank whose viewport is 1920x1080, watched from then on.
  void open(shellctl::DevToolsBrowser& b) {
    run(b.launch({"--window-size=1920,1080"}, dir_.path() / "profile", "", true));
    run(b.client()->call("Emulation.setDeviceMetricsOverride",
                         Json{{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1}, {"mobile", false}},
                         b.session_id()));
    auto w = watch_;
    b.client()->add_event_handler([w](const std::string& method, const Json& p, const std::string&) {
      if (method == "Runtime.consoleAPICalled" && (p.value("type", "") == "error" || p.value("type", "") == "assert")) {
        w->problems.push_back("console." + p.value("type", "") + ": " + p.value("args", Json::array()).dump());
      } else if (method == "Runtime.exceptionThrown") {
        w->problems.push_back("exception: " + p.value("exceptionDetails", Json::object()).dump());
      } else if (method == "Log.entryAdded" && p.value("entry", Json::object()).value("level", "") == "error") {
        const std::string url = p["entry"].value("url", "");
        // A refusal the test provoked is also logged by the browser as a failed resource.
        if (!w->allowed.count(w->by_url[url])) w->problems.push_back("browser log: " + p["entry"].value("text", ""));
      } else if (method == "Network.requestWillBeSent") {
        const std::string url = p["request"].value("url", "");
        const std::string r = p["request"].value("method", "") + " " + path_of(url);
        w->requests.push_back(r);
        w->by_id[p.value("requestId", "")] = r;
        w->by_url[url] = r;
      } else if (method == "Network.responseReceived" && p["response"].value("status", 0) >= 400) {
        const std::string r = w->by_id[p.value("requestId", "")];
        if (!w->allowed.count(r)) {
          w->problems.push_back(std::to_string(p["response"].value("status", 0)) + " " + p["response"].value("url", ""));
        }
      }
    });
    run(b.client()->call("Network.enable", Json::object(), b.session_id()));
    run(b.client()->call("Log.enable", Json::object(), b.session_id()));
  }

  std::string url(ApiServer& s, const std::string& path) { return "http://127.0.0.1:" + std::to_string(s.port()) + path; }

  // Opens a page and waits until its script has loaded what it shows.
  void load(shellctl::DevToolsBrowser& b, ApiServer& s, const std::string& path) {
    run(b.navigate(url(s, path)));
    ASSERT_TRUE(page_eventually(b, "window.__pageReady === true")) << path;
  }

  Json page(shellctl::DevToolsBrowser& b, const std::string& expression) { return run(b.evaluate(expression)); }
  std::string text(shellctl::DevToolsBrowser& b, const std::string& selector) {
    const Json t = page(b, "(() => { const e = document.querySelector(" + Json(selector).dump() +
                               "); return e ? e.textContent : null; })()");
    return t.is_string() ? t.get<std::string>() : "(no " + selector + ")";
  }

  // Works each control in turn: it must make its request, and its answer must show where the
  // operator looks. The answer's element is emptied first, so an earlier answer cannot pass. A
  // row without an action checks what the page did by itself (a request made since it loaded).
  void check(shellctl::DevToolsBrowser& b, const std::vector<Control>& controls) {
    for (const Control& c : controls) {
      SCOPED_TRACE(c.name);
      if (c.refused) watch_->allowed.insert(c.route);
      const bool passive = c.script.empty() && !c.act;
      if (!passive) {
        page(b, "(() => { const e = document.querySelector(" + Json(c.where).dump() + "); if (e) e.textContent = ''; "
                "return true; })()");
      }
      const std::size_t from = passive ? 0 : watch_->requests.size();
      if (c.act) c.act();
      else if (!passive) page(b, "(() => { " + c.script + "; return true; })()");
      const auto called = [&] {
        const auto& r = watch_->requests;
        return std::find(r.begin() + static_cast<std::ptrdiff_t>(std::min(from, r.size())), r.end(), c.route) != r.end();
      };
      EXPECT_TRUE(settle([&] { return called(); })) << "no request " << c.route;
      EXPECT_TRUE(page_eventually(b, "(() => { const e = document.querySelector(" + Json(c.where).dump() +
                                         "); return !!e && e.textContent.includes(" + Json(c.words).dump() + "); })()"))
          << c.where << " says: " << text(b, c.where);
    }
  }

  // Whether `done` becomes true while the browser's events are taken in (30 s at most).
  bool settle(const std::function<bool()>& done) { return loop_until(done, std::chrono::seconds(30)); }

  // Puts a file into a file input, as the operator's choice in the browser's own dialog would.
  void set_file(shellctl::DevToolsBrowser& b, const std::string& selector, const fs::path& file) {
    const Json doc = run(b.client()->call("DOM.getDocument", Json::object(), b.session_id()));
    const Json node = run(b.client()->call("DOM.querySelector",
                                           Json{{"nodeId", doc["root"]["nodeId"]}, {"selector", selector}}, b.session_id()));
    run(b.client()->call("DOM.setFileInputFiles", Json{{"files", Json::array({file.string()})}, {"nodeId", node["nodeId"]}},
                         b.session_id()));
  }

  // The viewport as a PNG under the build folder, for a person to look at.
  void screenshot(shellctl::DevToolsBrowser& b, const std::string& name) {
    const Json shot = run(b.client()->call("Page.captureScreenshot", Json{{"format", "png"}}, b.session_id()));
    const auto png = base64_decode(shot.value("data", ""), Base64::standard);
    ASSERT_TRUE(png.has_value());
    const fs::path dir = fs::current_path() / "screenshots";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary) << *png;
  }

  // Requests made so far, as "METHOD /path".
  const std::vector<std::string>& requests() const { return watch_->requests; }
  std::vector<std::string> problems() const { return watch_->problems; }
  void allow_refusal(const std::string& route) { watch_->allowed.insert(route); }

  static std::string path_of(const std::string& u) {
    const auto scheme = u.find("://");
    const auto start = scheme == std::string::npos ? 0 : u.find('/', scheme + 3);
    if (start == std::string::npos) return "/";
    const auto end = u.find_first_of("?#", start);
    return u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  struct Watch {
    std::vector<std::string> problems;
    std::vector<std::string> requests;
    std::map<std::string, std::string> by_id, by_url;
    std::set<std::string> allowed;
  };
  velmora::testing::TempDir dir_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

}  // namespace velmora::api::testing
