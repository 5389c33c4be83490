// The System page in Debian's headless Chromium against the real server and a scripted backend
// server on loopback: it loads with no console error and no request answered 4xx/5xx (but the
// refusals the test provokes), each control calls its route and shows what came back (the
// backend's refusals in their own words), the feedback banner of every page snoozes, and a
// screenshot is written under the build folder.
#include <gtest/gtest.h>

#include "api/page_fixture.h"
#include "support/fake_http_server.h"

namespace velmora::api::testing {
namespace {
using velmora::testing::FakeHttpServer;
using velmora::testing::FakeRequest;
using velmora::testing::FakeResponse;


FakeResponse json_answer(int status, const Json& body) {
  return velmora::testing::answer(status, body.dump(), {{"Content-Type", "application/json"}});
}

TEST_F(DashboardPage, TheSystemPageShowsTheStateAndRunsUpdatesRemoteAccessSoundFeedbackAndHelp) {
  // The backend is out of service at the first update check; then it offers version 99.0.0,
  // whose installer does not match its digest, takes one feedback message and asks to wait.
  std::atomic<int> feedbacks{0}, checks{0};
  std::unique_ptr<FakeHttpServer> backend;
  backend = std::make_unique<FakeHttpServer>([&](const FakeRequest& r) -> FakeResponse {
    if (r.target == "/updates/check" && ++checks == 1) return velmora::testing::answer(503, "out of service");
    if (r.target == "/updates/check") {
      return json_answer(200, {{"update", {{"download_url", backend->url("/setup.exe")},
                                           {"download_url_sig", backend->url("/setup.exe.sig")},
                                           {"sha256", std::string(64, '0')}, {"version", "99.0.0"}}}});
    }
    if (r.target == "/setup.exe") return velmora::testing::answer(200, "installer bytes");
    if (r.target == "/setup.exe.sig") return velmora::testing::answer(200, std::string(64, 's'));
    if (r.target == "/feedback") {
      return ++feedbacks == 1 ? json_answer(200, {{"ok", true}}) : json_answer(429, {{"ok", false}, {"reason", "slow_down"}});
    }
    return velmora::testing::answer(404);
  });
  auto s = serve([&](Json& settings) { settings["backend_server_url"] = backend->url(""); },
                 [](server::ServerOptions& o) { o.device_identity = std::make_shared<device::DeviceIdentity>(
                       [] { return std::string("4c4c4544-0042-3510-8052-b3c04f4e3332"); }); });
  // Five days and more since the dashboard first asked: the feedback banner is due.
  s->install.dir.write("data/config/feedback_state.json", R"({"first_seen": "2020-01-01T00:00:00+00:00"})");

  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/system.html");
  // Every load reading is there: a value with its unit, or why it was not measured.
  const Json keys = page(b, "[...document.querySelectorAll('#system dd')].map((d) => d.dataset.key)"
                           ".filter((k) => /^(cpu|gpu)_/.test(k))");
  EXPECT_GE(keys.size(), 3u) << keys.dump();
  for (const Json& key : keys) {
    SCOPED_TRACE(key.get<std::string>());
    const std::string t = text(b, "#system dd[data-key=" + key.get<std::string>() + "]");
    EXPECT_TRUE(t.find('%') != std::string::npos || t.find(" W") != std::string::npos ||
                t.find("\xC2\xB0" "C") != std::string::npos || t.rfind("not measured", 0) == 0)
        << t;
  }
  EXPECT_EQ(text(b, "#system dd[data-key=server]"), "running");
  EXPECT_EQ(text(b, "#version dd[data-key=version]"), "5.0.0");
  EXPECT_EQ(text(b, "#version dd[data-key=channel]"), "stable");
  EXPECT_EQ(text(b, "#version dd[data-key=device_id]"), "4c4c4544-0042-3510-8052-b3c04f4e3332");
  EXPECT_EQ(text(b, "#remote-state dd[data-key=remote_enabled]"), "off");
  const std::string code = text(b, "#remote-state dd[data-key=access_code]");
  EXPECT_EQ(code.size(), 6u) << code;
  // The feedback banner, due: its Later hides it.
  ASSERT_TRUE(page_eventually(b, "!document.getElementById('feedback-banner').hidden"));
  page(b, click("#feedback-banner button:nth-of-type(2)"));
  EXPECT_TRUE(page_eventually(b, "document.getElementById('feedback-banner').hidden"));
  EXPECT_NE(std::find(requests().begin(), requests().end(), "POST /api/feedback/snooze"), requests().end());

  check(b, {
      {"an update check that fails", click("#update-check"), "POST /api/updates/check", "#update-result",
       "The update check failed: the program's log (data/logs/edge_server.log in the install folder) has the cause.",
       true},
      {"check for updates", click("#update-check"), "POST /api/updates/check", "#update-result",
       "Version 99.0.0 is offered: download it, then install it."},
      {"download an installer that is not the one offered", click("#update-download"), "POST /api/updates/download",
       "#update-result", "SHA-256 mismatch: expected " + std::string(64, '0') + ", got ", true},
      {"install a version that was not downloaded", click("#update-apply"), "POST /api/updates/apply", "#update-result",
       "Update installer not found: ", true},
      {"remote access on", click("#remote-enabled"), "POST /api/auth/remote_toggle", "#remote-result",
       "Remote access is on. Restart Velmora to open the port for other devices on this network."},
      {"a new access code", click("#regenerate"), "POST /api/auth/regenerate", "#remote-result", "New access code: "},
      {"remote access off", click("#remote-enabled"), "POST /api/auth/remote_toggle", "#remote-result",
       "Remote access is off."},
      {"a microphone this machine does not list",
       std::string("document.getElementById('audio-devices').append(new Option('Gone', 'gone-id', true, true)); ") +
           submit("#audio-form"),
       "POST /api/audio/settings", "#audio-result", "No audio input endpoint 'gone-id' on this machine.", true},
      {"save the sound", set("#audio-devices", "") + "; " + set("#audio-form [name=audio_volume]", "0.5") + "; " +
                             submit("#audio-form"),
       "POST /api/audio/settings", "#audio-result", "Sound saved"},
      {"send feedback", set("#feedback-form [name=rating]", "4") + "; " +
                            set("#feedback-form [name=comments]", "Works well") + "; " +
                            submit("#feedback-form"),
       "POST /api/feedback/submit", "#feedback-result", "Sent. Thank you."},
      {"feedback the backend refuses", set("#feedback-form [name=comments]", "Again") + "; " +
                                           submit("#feedback-form"),
       "POST /api/feedback/submit", "#feedback-result",
       "A message just went through. Wait a few minutes before sending another.", true},
      {"remind me later", click("#feedback-snooze"), "POST /api/feedback/snooze", "#feedback-result",
       "We will ask again later."},
      {"the manual", click("button[data-help='']"), "POST /api/help", "#help-result", "Opened in your browser: http"},
      {"setting up", click("button[data-help='page=setup']"), "POST /api/help", "#help-result", "#/setup"},
      {"support", click("button[data-help='site=resources']"), "POST /api/help", "#help-result",
       "Opened in your browser: http"},
  });
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#remote-state dd[data-key=access_code]').textContent !== " +
                                     Json(code).dump()));  // the regenerated one
  EXPECT_EQ(s->saved()["audio_volume"], 0.5);
  // An emptied number field is said by the page itself, before any call: the sound route's
  // refusal of a value that is no number has no words of its own for the page.
  for (const auto& [field, said] : std::vector<std::pair<std::string, std::string>>{
           {"audio_volume", "The volume must be a number from 0 to 1: the field is empty."},
           {"audio_input_gain", "The input gain must be a number from 0 to 4: the field is empty."}}) {
    SCOPED_TRACE(field);
    const std::size_t before = requests().size();
    page(b, "(() => { " + set("#audio-form [name=audio_volume]", "0.5") + "; " +
                set("#audio-form [name=audio_input_gain]", "1") + "; " + set("#audio-form [name=" + field + "]", "") +
                "; " + submit("#audio-form") + "; return true; })()");
    EXPECT_TRUE(page_eventually(b, "document.querySelector('#audio-result').textContent === " + Json(said).dump() +
                                       " && document.querySelector('#audio-result').className === 'result bad'"))
        << text(b, "#audio-result");
    EXPECT_EQ(std::count(requests().begin() + static_cast<std::ptrdiff_t>(before), requests().end(),
                         "POST /api/audio/settings"),
              0);
  }
  EXPECT_EQ(s->saved()["auth"]["remote_enabled"], false);
  ASSERT_EQ(s->opened_urls().size(), 3u);
  EXPECT_NE(s->opened_urls()[1].find("#/setup"), std::string::npos);
  // What the backend received: the operator's rating and words.
  const auto sent = backend->requests();
  const auto first = std::find_if(sent.begin(), sent.end(), [](const FakeRequest& r) { return r.target == "/feedback"; });
  ASSERT_NE(first, sent.end());
  const Json submission = Json::parse(first->body);
  EXPECT_EQ(submission["type"], "feedback");
  EXPECT_EQ(submission["ratings"], Json({{"overall", 4}}));
  EXPECT_EQ(submission["comments"], Json({{"text", "Works well"}}));
  screenshot(b, "system");
  EXPECT_EQ(problems(), std::vector<std::string>{});

  // Log out (a remote browser's button) ends on the login page, which asks for no icon the
  // server does not have and whose button reads well (contrast of at least 4.5 : 1).
  page(b, click("#logout"));
  ASSERT_TRUE(page_eventually(b, "location.pathname === '/ui/login.html' && document.readyState === 'complete'"));
  EXPECT_NE(std::find(requests().begin(), requests().end(), "POST /api/auth/logout"), requests().end());
  EXPECT_EQ(page(b, R"((() => {
    const lum = (css) => {
      const [r, g, b] = css.match(/\d+/g).slice(0, 3).map((v) => { v /= 255;
        return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const s = getComputedStyle(document.querySelector('#login button'));
    const [a, c] = [lum(s.color), lum(s.backgroundColor)];
    const contrast = (Math.max(a, c) + 0.05) / (Math.min(a, c) + 0.05);
    return contrast >= 4.5 ? true : 'contrast ' + contrast;
  })())"),
            Json(true));
  io_.restart();
  io_.run_for(std::chrono::milliseconds(500));  // time for the browser's own requests (the page's icon)
  screenshot(b, "login");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

// A machine whose identity cannot be read: the version and the channel are shown as ever, and only
// the device line says what is wrong, with the reader's remedy.
TEST_F(DashboardPage, TheSystemPageShowsTheVersionWhenTheDeviceIdCannotBeRead) {
  auto s = serve({}, [](server::ServerOptions& o) {
    o.device_identity = std::make_shared<device::DeviceIdentity>(
        []() -> std::string { throw OsError("dmidecode not installed. Fix: sudo apt install dmidecode"); });
  });
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/system.html");
  EXPECT_EQ(text(b, "#version dd[data-key=version]"), "5.0.0");
  EXPECT_EQ(text(b, "#version dd[data-key=channel]"), "stable");
  EXPECT_EQ(text(b, "#version dd[data-key=device_id]"),
            "could not be read: dmidecode not installed. Fix: sudo apt install dmidecode");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

}  // namespace
}  // namespace velmora::api::testing
