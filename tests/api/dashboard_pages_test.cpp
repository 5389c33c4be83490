// The dashboard's pages and the public page in Debian's headless Chromium against the real
// server: each loads with no console error and no request answered 4xx/5xx, and shows the
// element of each record it reads (the load readers' cpu and gpu, the camera, the customer
// folders with their rebuild, the camera modes, the Output counters, the Design Studio's
// scenes). The public page frames only web addresses and pages of this server: an injected
// javascript: address runs nothing and changes no setting.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "shellctl/devtools_browser.h"
#include "support/browser_loop.h"

namespace velmora::api::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DashboardPages : public velmora::testing::BrowserTest {
 protected:
  // The server on an install with the shipped pages and the seed copy of the customer folders
  // (so that its first start makes them).
  std::unique_ptr<ApiServer> serve() {
    return std::make_unique<ApiServer>(std::function<void(Json&)>{}, [](server::ServerOptions& o) {
      const fs::path src = velmora::testing::InstallTree::source();
      const fs::path root = o.paths.project_root;
      for (const char* f : {"ui/pages/content.html", "ui/pages/control.html", "ui/js/dashboard.js", "ui/js/control.js",
                            "ui/dashboard.css", "ui/studio/index.html", "edge/public.html"}) {
        fs::create_directories((root / f).parent_path());
        fs::copy_file(src / f, root / f, fs::copy_options::overwrite_existing);
      }
      if (!fs::exists(root / "defaults")) fs::copy(src / "defaults", root / "defaults", fs::copy_options::recursive);
    });
  }

  Json page(shellctl::DevToolsBrowser& b, const std::string& expression) { return run(b.evaluate(expression)); }

  // A browser on about:blank that notes every console error, uncaught exception, error logged
  // by the browser and answer of status 400 or more from then on.
  void open(shellctl::DevToolsBrowser& b) {
    run(b.launch({"--window-size=1280,900"}, dir_.path() / "profile", "", true));
    auto problems = problems_;
    b.client()->add_event_handler([problems](const std::string& method, const Json& p, const std::string&) {
      if (method == "Runtime.consoleAPICalled" && (p.value("type", "") == "error" || p.value("type", "") == "assert")) {
        problems->push_back("console." + p.value("type", "") + ": " + p.value("args", Json::array()).dump());
      } else if (method == "Runtime.exceptionThrown") {
        problems->push_back("exception: " + p.value("exceptionDetails", Json::object()).dump());
      } else if (method == "Log.entryAdded" && p.value("entry", Json::object()).value("level", "") == "error") {
        problems->push_back("browser log: " + p["entry"].value("text", ""));
      } else if (method == "Network.responseReceived" && p["response"].value("status", 0) >= 400) {
        problems->push_back(std::to_string(p["response"].value("status", 0)) + " " + p["response"].value("url", ""));
      }
    });
    run(b.client()->call("Network.enable", Json::object(), b.session_id()));
    run(b.client()->call("Log.enable", Json::object(), b.session_id()));
  }
  std::string url(ApiServer& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }
  std::vector<std::string> problems() const { return *problems_; }

  TempDir dir_;
  std::shared_ptr<std::vector<std::string>> problems_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(DashboardPages, TheOverviewShowsTheLoadTheCameraAndTheCustomerFolders) {
  auto s = serve();
  // The first start made the customer folders from the seed copy.
  EXPECT_EQ(json_of(s->get("/api/kiosk/user-folder"))["missing"], Json::array());
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  run(b.navigate(url(*s, "/ui/pages/content.html")));
  ASSERT_TRUE(page_eventually(b, "window.__dashboardReady === true && !!document.querySelector("
                                 "'#system dd[data-key=gpu_power]')"));
  // Every load reading is there: a value with its unit, or why it was not measured.
  for (const char* key : {"cpu_busy", "cpu_process", "gpu_busy", "gpu_temp", "gpu_power"}) {
    SCOPED_TRACE(key);
    const Json text = page(b, std::string("document.querySelector('#system dd[data-key=") + key + "]').textContent");
    ASSERT_TRUE(text.is_string());
    const std::string t = text;
    EXPECT_TRUE(t.find('%') != std::string::npos || t.find("W") != std::string::npos ||
                t.find("\xC2\xB0" "C") != std::string::npos || t.rfind("not measured", 0) == 0)
        << t;
  }
  // No folder is missing: no panel.
  EXPECT_EQ(page(b, "document.getElementById('folders').hidden"), Json(true));
  // No camera delivers: showing the camera gives a text, not an empty picture.
  ASSERT_TRUE(page_eventually(b, "document.querySelector('#camera dd[data-key=delivering]') !== null"));
  page(b, "document.getElementById('camtoggle').click(), true");
  EXPECT_TRUE(page_eventually(b, "!document.getElementById('camnone').hidden && "
                                 "document.getElementById('camview').hidden"));
  EXPECT_EQ(problems(), std::vector<std::string>{});

  // The customer deletes the Themes folder: the panel names it and its rebuild brings it back.
  fs::remove_all(s->install.paths.user_themes);
  run(b.navigate(url(*s, "/ui/pages/content.html")));
  ASSERT_TRUE(page_eventually(b, "!document.getElementById('folders').hidden && "
                                 "!document.getElementById('folders-rebuild').hidden"));
  EXPECT_NE(page(b, "document.getElementById('folders-state').textContent").get<std::string>().find("Themes"),
            std::string::npos);
  page(b, "document.getElementById('folders-rebuild').click(), true");
  ASSERT_TRUE(page_eventually(b, "document.getElementById('folders-state').textContent.startsWith('Rebuilt: ')"))
      << page(b, "document.getElementById('folders-state').textContent");
  EXPECT_TRUE(fs::is_directory(s->install.paths.user_themes));
  EXPECT_EQ(json_of(s->get("/api/themes/list"))["ok"], true);
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

TEST_F(DashboardPages, TheControlPageSaysWhyThereIsNoCameraModeAndNamesTheOutputCounters) {
  auto s = serve();
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  run(b.navigate(url(*s, "/ui/pages/control.html")));
  ASSERT_TRUE(page_eventually(b, "window.__controlReady === true && "
                                 "document.getElementById('modes-note').textContent !== '' && "
                                 "!!document.querySelector('#output-stats dd[data-key=osc_packets]')"));
  // Each setting on a line of its own, its text beside its own input.
  EXPECT_EQ(page(b, R"((() => {
    const labels = [...document.querySelectorAll('form label')];
    let last = -1;
    for (const l of labels) {
      const input = l.querySelector('input, select');
      if (!input || l.querySelectorAll('input, select').length !== 1) return 'no single input in ' + l.textContent;
      const box = l.getBoundingClientRect(), inner = input.getBoundingClientRect();
      if (inner.top < box.top - 1 || inner.bottom > box.bottom + 1) return 'input outside ' + l.textContent;
      if (box.top <= last) return 'two settings on one line at ' + l.textContent;
      last = box.top;
    }
    return labels.length > 10;
  })())"),
            Json(true));
  // No camera attached: the list says so, and "Use this mode" answers.
  EXPECT_NE(page(b, "document.getElementById('modes-note').textContent").get<std::string>().find("no camera is attached"),
            std::string::npos);
  page(b, "document.getElementById('apply-mode').click(), true");
  EXPECT_TRUE(page_eventually(b, "document.getElementById('mode-result').textContent.startsWith('No mode to use: ')"));
  // The Output counters under readable names, refreshed while the page is open.
  EXPECT_EQ(page(b, "document.querySelector('#output-stats dd[data-key=osc_packets]').previousSibling.textContent"),
            Json("OSC packets sent"));
  {
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->output_stats["osc_packets"] = 42;
  }
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#output-stats dd[data-key=osc_packets]').textContent === '42'"));
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

TEST_F(DashboardPages, TheDesignStudioPageListsTheSavedScenes) {
  auto s = serve();
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  run(b.navigate(url(*s, "/ui/studio/index.html")));
  ASSERT_TRUE(page_eventually(b, "window.__studioReady === true"))
      << page(b, "document.getElementById('studio-state').textContent");
  EXPECT_EQ(page(b, "[...document.querySelectorAll('#studio-scenes li')].map((li) => li.textContent)"),
            Json::array({"Welcome"}));
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

TEST_F(DashboardPages, ThePublicPageFramesOnlyWebAddressesAndPagesOfThisServer) {
  auto s = serve();
  s->install.dir.write("ui/pages/hello.html", "<!doctype html><link rel=\"icon\" href=\"data:,\"><p>hello</p>");
  const Json before = s->saved();
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  // A foreign page sends the browser here with a script as the content address: it would run in
  // this origin and post a settings change. The page refuses the address; nothing runs.
  const std::string attack =
      "javascript:fetch('/api/kiosk/config',{method:'POST',headers:{'Content-Type':'application/json'},"
      "body:JSON.stringify({startup_mode:'public'})}).then(()=>{parent.__pwned=1;top.__pwned=1})";
  for (const std::string& bad : {attack, std::string("data:text/html,<script>parent.__pwned=1</script>"),
                                 std::string("//evil.example/x"), std::string("/\\evil.example/x")}) {
    SCOPED_TRACE(bad);
    run(b.navigate(url(*s, "/edge/public.html?content_url=" + server::pct_encode_unreserved(bad))));
    ASSERT_TRUE(page_eventually(b, "window.__velmoraPublic !== undefined"));
    io_.restart();
    io_.run_for(300ms);  // time a script in the frame would have had to run
    EXPECT_EQ(page(b, "document.getElementById('contentFrame').getAttribute('src')"), Json(nullptr));
    EXPECT_EQ(page(b, "window.__pwned === undefined"), Json(true));
    EXPECT_NE(page(b, "document.getElementById('empty').textContent").get<std::string>().find("not shown"),
              std::string::npos);
  }
  EXPECT_EQ(s->saved(), before);  // no setting changed
  // A page of this server and a web address still load in the frame.
  for (const std::string& good : {std::string("/ui/pages/hello.html"), url(*s, "/ui/pages/hello.html")}) {
    SCOPED_TRACE(good);
    run(b.navigate(url(*s, "/edge/public.html?content_url=" + server::pct_encode_unreserved(good))));
    EXPECT_TRUE(page_eventually(b, "(() => { const f = document.getElementById('contentFrame');"
                                   " return !!f.contentDocument && f.contentDocument.body !== null &&"
                                   " f.contentDocument.body.textContent === 'hello'; })()"));
  }
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

}  // namespace
}  // namespace velmora::api::testing
