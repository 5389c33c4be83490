// The control page in Debian's headless Chromium against the real server: a settings change
// made on the page reaches the configuration the running pipeline reads and survives a restart;
// the Output form and a window button go through their routes.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "shellctl/devtools_browser.h"
#include "support/browser_loop.h"

namespace velmora::api::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ControlPage : public velmora::testing::BrowserTest {
 protected:
  // The shipped page and its script in the server's install.
  static void copy_page(ApiServer& s) {
    const fs::path src = velmora::testing::InstallTree::source();
    for (const char* f : {"ui/pages/control.html", "ui/js/control.js", "ui/dashboard.css"}) {
      fs::create_directories((s.install.root / f).parent_path());
      fs::copy_file(src / f, s.install.root / f, fs::copy_options::overwrite_existing);
    }
  }
  std::string open_page(shellctl::DevToolsBrowser& b, ApiServer& s) {
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/ui/pages/control.html";
    run(b.launch({"--window-size=1200,900"}, dir_.path() / "profile", url, true));
    EXPECT_TRUE(page_eventually(b, "window.__controlReady === true && "
                                   "document.querySelector('#settings [name=cursor_scale]').value !== ''"));
    return url;
  }

  TempDir dir_;
};

TEST_F(ControlPage, ASettingsChangeReachesThePipelineAndSurvivesARestart) {
  ApiServer s;
  copy_page(s);
  shellctl::DevToolsBrowser b(io_.get_executor());
  open_page(b, s);
  run(b.evaluate(R"((() => {
    const f = document.getElementById('settings');
    f.elements.gesture_cursor_enabled.checked = false;
    f.elements.cursor_scale.value = '2.5';
    f.elements.ptz_default_zoom.value = '140';
    f.requestSubmit();
    return true;
  })())"));
  ASSERT_TRUE(page_eventually(b, "document.getElementById('message').textContent === 'Settings saved'"))
      << run(b.evaluate("document.getElementById('message').textContent")).dump();
  // The mapping the running pipeline reads every frame.
  const Json seen = *s.current()->cfg->raw();
  EXPECT_EQ(seen["gesture_cursor_enabled"], false);
  EXPECT_EQ(seen["cursor_scale"], 2.5);
  EXPECT_EQ(seen["ptz_default_zoom"], 140);

  // A refused value shows the server's text and changes nothing.
  run(b.evaluate(R"((() => {
    const f = document.getElementById('settings');
    f.elements.cursor_scale.value = '9';
    f.requestSubmit();
    return true;
  })())"));
  ASSERT_TRUE(page_eventually(
      b, "document.getElementById('message').textContent === 'cursor_scale must be between 0.25 and 4.0, got 9'"));
  EXPECT_EQ((*s.current()->cfg->raw())["cursor_scale"], 2.5);
  run(b.stop());

  s.restart();
  const Json after = json_of(s.get("/api/kiosk/status"))["config"];
  EXPECT_EQ(after["gesture_cursor_enabled"], false);
  EXPECT_EQ(after["cursor_scale"], 2.5);
  EXPECT_EQ(after["ptz_follow_enabled"], s.saved()["ptz_follow_enabled"]);
  // The page shows the saved values again.
  shellctl::DevToolsBrowser again(io_.get_executor());
  open_page(again, s);
  EXPECT_EQ(run(again.evaluate("document.querySelector('#settings [name=cursor_scale]').value")), Json("2.5"));
  EXPECT_EQ(run(again.evaluate("document.querySelector('#settings [name=gesture_cursor_enabled]').checked")),
            Json(false));
  run(again.stop());
}

TEST_F(ControlPage, OutputFormAndWindowButtonsUseTheirRoutes) {
  ApiServer s;
  copy_page(s);
  shellctl::DevToolsBrowser b(io_.get_executor());
  open_page(b, s);
  ASSERT_TRUE(page_eventually(b, "document.querySelector('#output [name=osc_port]').value !== ''"));
  run(b.evaluate(R"((() => {
    const f = document.getElementById('output');
    f.elements.osc_port.value = '9100';
    f.elements.osc_host.value = ' 10.1.2.3 ';
    f.requestSubmit();
    return true;
  })())"));
  ASSERT_TRUE(page_eventually(b, "document.getElementById('message').textContent === 'Output saved'"));
  EXPECT_EQ(s.saved()["output"]["osc_port"], 9100);
  EXPECT_EQ(s.saved()["output"]["osc_host"], "10.1.2.3");
  run(b.evaluate("document.querySelector('button[data-post=\"/api/kiosk/launch\"]').click(), true"));
  ASSERT_TRUE(page_eventually(b, "document.getElementById('message').textContent === 'Start the show: done'"));
  ASSERT_EQ(s.ops().size(), 1u);
  EXPECT_EQ(s.ops()[0].rfind("launch_content http://127.0.0.1:", 0), 0u);
  run(b.stop());
}

}  // namespace
}  // namespace velmora::api::testing
