// The control pages (Input, Camera View, Tracking, Output) in Debian's headless Chromium
// against the real server: each loads with no console error and no request answered 4xx/5xx
// (but the refusals a test provokes), each control calls its route and shows what came back,
// and a screenshot of each is written under the build folder. A settings change made on a page
// reaches the configuration the running pipeline reads and survives a restart.
#include <condition_variable>
#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "api/bench_rtmw.h"
#include "api/page_fixture.h"

namespace velmora::api::testing {
namespace {


// A picture of the camera as the set-up stream carries it.
std::vector<std::uint8_t> jpeg_picture() {
  // cv::Mat takes rows before columns, so this picture is 640 wide and 360 high. The Input page
  // test waits for a naturalWidth of 640 to know that this picture has arrived, so the two numbers
  // must change together.
  cv::Mat m(360, 640, CV_8UC3, cv::Scalar(40, 90, 160));
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", m, out);
  return out;
}

// Walks the Input page in the order a user would: the camera list and its banner, a mode change
// that rebuilds the pipeline, then detection and the set-up picture. The order matters, because
// the steps after the mode change work on a different pipeline object from the steps before it.
TEST_F(DashboardPage, TheInputPageListsTheCamerasModesAndSetsTheCameraUp) {
  auto s = serve();
  {
    // The server reads these lists while it answers the page, so they change under their mutex.
    // The modes are keyed by camera index: camera 1 is listed but gets no entry in modes, and that
    // is what makes its read fail and produces the note about /dev/video1 expected below.
    std::lock_guard lock(s->cameras.mu);
    s->cameras.cameras = {{"046d", "0825", "Cam A", 0, "1-2"}, {"0c45", "636d", "Broken", 1, "1-3"}};
    s->cameras.modes[0] = {{1280, 720, 30, 30, {"MJPG", "YUYV"}}, {1920, 1080, 30, 30, {"MJPG"}}};
  }
  {  // The camera delivers 1280x720 at 30 fps: less than the optimum, so the banner says so.
    // The state is set before the page loads, so its first read already finds a delivering camera.
    // Two rates are in play: the banner shows the opened mode's 30 fps, the pill the measured
    // 29.6.
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->ok = true;
    p->fps = 29.6;
    p->state = Json{{"device", "046d:0825"}, {"name", "Cam A"}, {"remembered", "046d:0825"}, {"choice", "preferred"},
                    {"mode_choice", "nearest"}, {"opened", {{"width", 1280}, {"height", 720}, {"fps", 30}}},
                    {"modes_error", ""}, {"frame", {{"width", 1280}, {"height", 720}}}, {"since_open_s", 12.0}};
  }
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/input.html");
  ASSERT_TRUE(page_eventually(b, "!document.getElementById('camera-banner').hidden"));
  EXPECT_NE(text(b, "#camera-banner").find("Your camera is delivering 1280x720 at 30 fps"), std::string::npos);
  // The state carries short codes, and the page puts them into words: "preferred" becomes "the
  // remembered camera", "nearest" becomes "the nearest mode its driver lists". A new code needs
  // its own wording on the page.
  EXPECT_EQ(text(b, "#camera dd[data-key=choice]"), "the remembered camera");
  EXPECT_EQ(text(b, "#camera dd[data-key=mode_choice]"), "the nearest mode its driver lists");
  EXPECT_EQ(text(b, "#camera-pill"), "camera: delivering 29.6 fps");
  // Every camera with its modes; one whose driver fails says so. The list stays in its card.
  EXPECT_EQ(page(b, "[...document.querySelectorAll('#modes optgroup')].map((g) => g.label)"),
            Json::array({"Cam A (camera 0), configured", "Broken (camera 1)"}));
  EXPECT_NE(text(b, "#modes-note").find("Broken: its modes could not be read (VIDIOC_ENUM_FMT failed on /dev/video1)"),
            std::string::npos);
  // Compares the left and right edges of the list and its card in the browser's own layout, so a
  // list that sticks out sideways fails even though its text is right. Height is not checked.
  EXPECT_EQ(page(b, "(() => { const l = document.getElementById('modes').getBoundingClientRect();"
                    " const c = document.getElementById('modes-card').getBoundingClientRect();"
                    " return l.left >= c.left && l.right <= c.right; })()"),
            Json(true));

  // A camera with a long name: its group label and modes wrap inside the list, none is cut.
  {
    std::lock_guard lock(s->cameras.mu);
    s->cameras.cameras.push_back({"1bcf", "2284", "HD Pro Webcam C920 with a very long driver name, second unit", 2, "1-4"});
    s->cameras.modes[2] = {{1920, 1080, 30, 30, {"MJPG", "YUYV", "H264", "NV12", "RGB3"}}};
  }
  // The page has already read the camera list, so the third camera shows after a reload. Waiting
  // for three groups keeps the width check below from measuring the old list.
  page(b, click("#modes-reload"));
  ASSERT_TRUE(page_eventually(b, "document.querySelectorAll('#modes optgroup').length === 3"));
  // An element whose scrollWidth exceeds its clientWidth holds text wider than its box. The script
  // returns the labels of such elements instead of a count, so a failure names the entries that
  // were cut.
  EXPECT_EQ(page(b, "[...document.querySelectorAll('#modes optgroup, #modes option')]"
                    ".filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.label || e.textContent)"),
            Json::array());
  // Puts a 640x480 entry into the list by hand and selects it (the last two arguments of Option),
  // as if the page held a mode the camera does not offer. The page then sends it like a real
  // choice, and the refusal has to come from the server.
  const std::string stale = R"(document.getElementById('modes').append(new Option('640x480', '{"index":0,"width":640,"height":480,"fps":30}', true, true)))";
  // A row gives a name, a script, the route it must call, the element that shows the answer and
  // the text to find there; a closing true marks an expected refusal. The reopen comes first
  // because the applied mode replaces the pipeline that counts it.
  check(b, {
      {"reopen the camera", click("#reopen"), "POST /api/camera/reopen", "#reopen-result", "The camera is being reopened"},
      {"a mode the camera does not list", stale + "; " + click("#apply-mode"), "POST /api/camera/mode", "#mode-result",
       "640x480 @ 30 fps is not a mode 'Cam A' lists.\nThe camera lists: 1280x720 @ 30, 1920x1080 @ 30", true},
      {"use a listed mode", set("#modes", R"({"index":0,"width":1280,"height":720,"fps":30})") + "; " + click("#apply-mode"),
       "POST /api/camera/mode", "#mode-result", "Camera mode applied: 1280x720 @ 30 fps on camera 0; the pipeline restarted."},
  });
  // Pipeline 0 is the one that was running before the mode was applied, so the reopen is counted
  // there and not on the current one.
  EXPECT_EQ(s->pipeline(0)->reopens, 1);
  EXPECT_EQ(s->saved()["camera"]["width"], 1280);
  // Two pipelines are the first one and the one built for 1280x720. The refused 640x480 must not
  // have caused a rebuild, or this would be three.
  ASSERT_EQ(s->pipeline_count(), 2u);  // the mode's choice rebuilt the pipeline

  // The set-up pane: detection (refused while the camera is not open), then the picture and
  // the metrics scored against the detected camera.
  {
    // The pipeline is fetched again because the mode change replaced it; a pointer kept from the
    // start of the test would change an object the server no longer uses. A live size of 0x0
    // stands for a camera that is not open.
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->live = Json{{"width", 0}, {"height", 0}, {"fps", 0.0}, {"fourcc", ""}};
  }
  // Until a detection succeeds the set-up stream sends nothing, and its box says so.
  EXPECT_EQ(page(b, "document.getElementById('setup-empty').hidden"), Json(false));
  EXPECT_EQ(page(b, "document.getElementById('setup-view').contains(document.getElementById('setup-empty'))"), Json(true));
  EXPECT_NE(text(b, "#setup-empty").find("Nothing shows here until a camera detection succeeds"), std::string::npos);
  // Opens the set-up view for the screenshot and closes it again two lines down. It has to end
  // closed: a later row clicks the same toggle and expects the label "Hide the set-up picture",
  // which appears when that click opens the view.
  page(b, click("#setup-toggle"));
  screenshot(b, "input_setup_waiting");
  page(b, click("#setup-toggle"));
  check(b, {{"detect without an open camera", click("#detect"), "GET /api/camera/detect", "#detect-result",
             "Camera is not open \xE2\x80\x94 no live capture geometry to report.", true}});
  {
    // With a real size in place the same button now succeeds. Detection reads these live values,
    // which is why the capture row below must read "1280x720 @ 30 fps".
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->live = Json{{"width", 1280}, {"height", 720}, {"fps", 30.0}, {"fourcc", "MJPG"}};
  }
  // The metrics row has an empty script: nothing is clicked, and the page has to ask for the
  // metrics by itself once the detection has succeeded. The rows therefore have to stay in this
  // order.
  check(b, {
      {"detect the camera", click("#detect"), "GET /api/camera/detect", "#detect-result", "Detected Cam A"},
      {"its metrics", "", "GET /api/camera/setup/metrics", "#metrics dd[data-key=ready]", "yes"},
      {"show the set-up picture", click("#setup-toggle"), "GET /api/camera/setup/mjpeg", "#setup-toggle",
       "Hide the set-up picture"},
  });
  EXPECT_EQ(text(b, "#detection dd[data-key=capture]"), "1280x720 @ 30 fps");
  EXPECT_TRUE(page_eventually(b, "document.getElementById('setup-empty').hidden"));
  // Pictures as the frame loop sends them, until the page shows one (a part of the stream shows
  // once the next one begins).
  const auto jpeg = jpeg_picture();
  // Grows by one with each attempt, so no two pictures carry the same timestamp.
  std::int64_t ts = 0;
  // Sends a fresh picture on each attempt until the browser reports one decoded at 640 pixels
  // wide. Sending just one would not do, since the browser shows a part when the next one starts.
  EXPECT_TRUE(settle([&] {
    s->current()->emit_setup_picture(jpeg, ++ts);
    return page(b, "document.getElementById('setup-picture').naturalWidth") == 640;
  }));
  screenshot(b, "input");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

// A camera that delivers another size than the configured one: the Input page and the banner of
// every page say it is refused, why, and what to do.
TEST_F(DashboardPage, TheInputPageShowsWhyTheCameraIsRefused) {
  auto s = serve();
  const std::string reason = "The camera delivers 1280x720, not the configured 1920x1080, so it is not used";
  const std::string remedy = "Choose a mode the camera lists under Camera modes on the Input page.";
  {
    // The camera is open at 1280x720, yet the frame size is 0x0 and no time has passed since
    // opening: no frame has been taken from it. The "refused" entry carries the reason and the
    // remedy that the page must repeat word for word.
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->state = Json{{"device", "046d:0825"}, {"name", "Cam A"}, {"remembered", "046d:0825"}, {"choice", "preferred"},
                    {"mode_choice", "nearest"}, {"opened", {{"width", 1280}, {"height", 720}, {"fps", 30}}},
                    {"modes_error", ""}, {"frame", {{"width", 0}, {"height", 0}}}, {"since_open_s", 0.0},
                    {"refused", {{"width", 1280}, {"height", 720}, {"reason", reason}, {"remedy", remedy}}}};
  }
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/input.html");
  ASSERT_TRUE(page_eventually(b, "!document.getElementById('camera-banner').hidden"));
  // The same two sentences are joined in two ways. In the banner's text the remedy follows the
  // reason with nothing between them; the "refused" row puts ". " there, because the reason has no
  // full stop of its own. The notice row repeats the reason alone.
  EXPECT_EQ(text(b, "#camera-banner"), reason + remedy);
  EXPECT_EQ(text(b, "#camera dd[data-key=delivering]"), "no (its size is refused)");
  EXPECT_EQ(text(b, "#camera dd[data-key=refused]"), reason + ". " + remedy);
  EXPECT_EQ(text(b, "#camera dd[data-key=notice]"), reason);
  screenshot(b, "input_refused");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

// Drives the camera controls with real mouse and key input as well as scripts, then compares the
// pipeline's log of calls with what was done. The second half sets refusals on the pipeline and
// checks that the page shows their words, and it ends with the follow settings and the hand-back.
TEST_F(DashboardPage, TheCameraViewAimsZoomsCentresAndSteersTheCamera) {
  auto s = serve();
  {
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->ok = true;
    p->fps = 59.8;
    p->state = Json{{"frame", {{"width", 1920}, {"height", 1080}}}, {"since_open_s", 20.0}};
  }
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/cameraview.html");
  // A camera delivers: the picture is its stream (1920x1080 at 60: no banner).
  ASSERT_TRUE(page_eventually(b, "document.getElementById('picture').getAttribute('src') === '/api/camera/mjpeg'"));
  EXPECT_EQ(page(b, "document.getElementById('camera-banner').hidden"), Json(true));
  // Returns a copy of the call log taken under the pipeline's mutex, so it can be counted and
  // indexed while the server goes on adding to it.
  const auto calls = [&] {
    auto p = s->current();
    std::lock_guard lock(p->mu);
    return p->ptz_calls;
  };
  // A point of the page's viewport in fractions, from a fraction of an element's box.
  const auto at = [&](const std::string& selector, double fx, double fy) {
    // Json(selector).dump() turns the selector into a quoted and escaped JavaScript string. The
    // result is a share of the viewport: for a box at left 100 and 400 wide in a viewport of 1000,
    // fx 0.25 gives (100 + 100) / 1000 = 0.2.
    const Json r = page(b, "(() => { const r = document.querySelector(" + Json(selector).dump() +
                               ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height,"
                               " innerWidth, innerHeight]; })()");
    return std::pair<double, double>{(r[0].get<double>() + fx * r[2].get<double>()) / r[4].get<double>(),
                                     (r[1].get<double>() + fy * r[3].get<double>()) / r[5].get<double>()};
  };
  // Turns the fractions back into pixels for a 1920x1080 viewport; with another window size these
  // events would miss their target. "buttons" is the set of buttons held down, 1 for the left one:
  // it must stay 1 on a move for the page to see a drag, and be 0 on release.
  const auto mouse = [&](const std::string& type, std::pair<double, double> p, const std::string& button) {
    run(b.client()->call("Input.dispatchMouseEvent",
                         Json{{"type", type}, {"x", p.first * 1920}, {"y", p.second * 1080}, {"button", button},
                              {"buttons", button == "left" && type != "mouseReleased" ? 1 : 0}, {"clickCount", 1}},
                         b.session_id()));
  };
  const auto key = [&](const std::string& type) {
    run(b.client()->call("Input.dispatchKeyEvent",
                         Json{{"type", type}, {"key", "ArrowRight"}, {"code", "ArrowRight"}, {"windowsVirtualKeyCode", 39}},
                         b.session_id()));
  };
  // Counts full speed in one direction, which is where both the right arrow and a drag to the
  // right lead. The text must match exactly, so slower steps of a drag are not counted.
  const auto velocities = [&] {
    const auto c = calls();
    return std::count(c.begin(), c.end(), "velocity -1.0 0.0");
  };

  // The order of these rows is checked again below, where the first five calls are compared by
  // position. The zoom row raises the change event itself, since that event is what makes the page
  // send the zoom. A row with a function at its end acts through real input instead of a script.
  check(b, {
      {"re-centre", click("#home"), "POST /api/ptz/home", "#ptz-result", "Re-centring the camera"},
      {"aim at angles", set("#pan", "10") + "; " + set("#tilt", "-5") + "; " + click("#aim"), "POST /api/ptz/aim",
       "#ptz-result", "Aiming at pan 10\xC2\xB0, tilt -5\xC2\xB0"},
      {"aim in the range box", "", "POST /api/ptz/aim", "#ptz-result", "Aiming at pan 0\xC2\xB0, tilt 0\xC2\xB0", false,
       [&] { const auto p = at("#range", 0.5, 0.5); run(b.click(p.first, p.second)); }},
      {"zoom", set("#zoom", "130") + "; document.getElementById('zoom').dispatchEvent(new Event('change'))",
       "POST /api/ptz/zoom", "#ptz-result", "Zoom 1.30x"},
      // The picture is mirrored: a point a quarter from its left is three quarters into the raw frame.
      {"centre on a clicked point", "", "POST /api/ptz/center", "#ptz-result", "Centring on that point", false,
       [&] { const auto p = at("#view", 0.25, 0.5); run(b.click(p.first, p.second)); }},
      {"steer with a held arrow key", "", "POST /api/ptz/velocity", "#ptz-result", "Stopped", false,
       [&] {
         // The key goes down once and no repeated key events are sent, so the three velocity calls
         // have to come from the page itself. Releasing the key must then send the zero velocity
         // that shows as "Stopped".
         key("keyDown");
         EXPECT_TRUE(settle([&] { return velocities() >= 3; }));  // sent again while held
         key("keyUp");
       }},
      {"drag the picture", "", "POST /api/ptz/velocity", "#ptz-result", "Stopped", false,
       [&] {
         // The arrow key row has already logged full-speed calls, so the drag is measured from the
         // count at its start. Without this the wait below would be over before the drag did
         // anything.
         const auto before = velocities();
         mouse("mousePressed", at("#view", 0.5, 0.5), "left");
         mouse("mouseMoved", at("#view", 0.6, 0.5), "left");
         mouse("mouseMoved", at("#view", 0.8, 0.5), "left");  // far enough to the right: full speed
         // The pointer rests at 0.8 while this waits, with the button still down. Letting go
         // earlier could stop the camera before two full-speed calls were sent.
         EXPECT_TRUE(settle([&] { return velocities() >= before + 2; }));
         mouse("mouseReleased", at("#view", 0.8, 0.5), "left");
       }},
      {"back to follow", click("#resume"), "POST /api/ptz/resume", "#ptz-result", "follows the person in control again"},
  });
  std::vector<std::string> seen = calls();
  // Stops the test here if calls are missing, because the lines below read up to seen[4].
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"home", "aim 10.0 -5.0", "aim 0.0 0.0", "zoom 130.0"}));
  double cx = 0, cy = 0;  // the click lands on a whole pixel
  // The click was a quarter from the left of the mirrored picture, so the raw frame's position is
  // 1 - 0.25 = 0.75. The height is not mirrored and stays 0.5. The small tolerance covers the
  // rounding to a pixel.
  ASSERT_EQ(std::sscanf(seen[4].c_str(), "center %lf %lf", &cx, &cy), 2) << seen[4];
  EXPECT_NEAR(cx, 0.75, 0.003);
  EXPECT_NEAR(cy, 0.5, 0.003);
  // One stop comes from the released key and one from the end of the drag. A third would mean that
  // another control also sends a stop, fewer that a release left the camera moving.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "velocity 0.0 0.0"), 2);  // each let-go stops the camera
  EXPECT_EQ(seen.back(), "resume");

  // A move the camera refuses shows its words above the picture.
  {
    // Re-centring has a refusal text of its own, apart from the one that aim and zoom give, so the
    // rows below can tell which of the two the page shows.
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->ptz_refusal = "the camera is re-centering; try again in a moment";
    p->home_refusal = "no camera is open";
  }
  // The refused speed of 100 is still in the form when the next row runs, so that row writes 30
  // over it before it submits. 30 lies inside the allowed 5.0 to 60.0.
  check(b, {
      // A re-centre with no camera to move ends at once, and the view says why, not that it runs.
      {"a re-centre that cannot start", click("#home"), "POST /api/ptz/home", "#ptz-result", "no camera is open", true},
      {"a refused aim", click("#aim"), "POST /api/ptz/aim", "#ptz-result",
       "the camera is re-centering; try again in a moment", true},
      {"a refused zoom", "document.getElementById('zoom').dispatchEvent(new Event('change'))", "POST /api/ptz/zoom",
       "#ptz-result", "the camera is re-centering; try again in a moment", true},
      {"a refused follow setting", set("#follow [name=ptz_follow_speed]", "100") + "; " + submit("#follow"),
       "POST /api/kiosk/config", "#follow-result", "ptz_follow_speed must be a number from 5.0 to 60.0, got 100", true},
      {"save the follow settings",
       "document.querySelector('#follow [name=ptz_follow_enabled]').checked = true; " +
           set("#follow [name=ptz_follow_speed]", "30") + "; " + set("#follow [name=ptz_framing_size]", "0.6") + "; " +
           submit("#follow"),
       "POST /api/kiosk/config", "#follow-result", "Follow settings saved"},
  });
  // The hand-back to follow answers in green only while a camera delivers.
  for (const bool delivering : {false, true}) {
    SCOPED_TRACE(delivering ? "a camera delivers" : "no camera");
    {
      auto p = s->current();
      std::lock_guard lock(p->mu);
      p->ok = delivering;
    }
    // Asks the page to read the camera now instead of at its next turn. The wait on the pill that
    // follows makes sure the page knows the new state before the button is pressed; the delivering
    // text is matched by its start because the frame rate comes after it.
    page(b, "(() => { Velmora.refreshCamera(); return true; })()");
    ASSERT_TRUE(page_eventually(b, std::string("document.getElementById('camera-pill').textContent") +
                                       (delivering ? ".startsWith('camera: delivering')" : " === 'camera: no picture'")));
    check(b, {{"back to follow", click("#resume"), "POST /api/ptz/resume", "#ptz-result",
               delivering ? "The camera follows the person in control again"
                          : "No camera delivers a picture, so nothing follows the person in control"}});
    // The row above is not marked as a refusal: without a camera the request still succeeds, and
    // it is the page that must show the answer as bad.
    EXPECT_EQ(page(b, "document.getElementById('ptz-result').className"),
              Json(delivering ? "result ok" : "result bad"));
  }
  // Checks the saved configuration and not just the page's message. The speed and size were typed
  // as text but have to be stored as numbers.
  EXPECT_EQ(s->saved()["ptz_follow_enabled"], true);
  EXPECT_EQ(s->saved()["ptz_follow_speed"], 30);
  EXPECT_EQ(s->saved()["ptz_framing_size"], 0.6);
  screenshot(b, "cameraview");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

// The GPU runtime's download as a script: the libraries wait until released; a network failure
// can be set for the next run.
struct HeldDownload : RtmwBackend {
  // Guards hold and network_failure, which the test changes while install reads them during a
  // download.
  std::mutex mu;
  std::condition_variable cv;
  // Starts true, so the first download stops inside install. Once released it stays false, and a
  // later download runs through without waiting.
  bool hold = true;
  // When set, install ends by throwing DownloadError with this text; when empty, it returns
  // normally.
  std::optional<std::string> network_failure;

  bool activate() override { return false; }
  // The libraries count as absent, so a press of the download button has something to do.
  bool libraries_present() override { return false; }
  std::vector<Package> missing_packages() override { return {}; }
  // The page shows this as "1834 MB", that is in millions of bytes and without the half:
  // 1,834,500,000 / 1,000,000 = 1834.5.
  std::int64_t total_bytes(const std::optional<std::vector<Package>>&) override { return 1'834'500'000; }
  // Reports package 3 of 11 before it waits, so the page has a fixed step to show for as long as
  // the download is held. The wait tests the flag itself, so a release that came earlier is not
  // missed. If DownloadError is thrown, the lock is given back as the function is left.
  void install(const Progress& note) override {
    note("onnxruntime-gpu 1.19.2", 3, 11);
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !hold; });
    if (network_failure) throw DownloadError(*network_failure);
  }
  void add_missing(const Progress&) override {}
  void setup_cuda_dlls() override {}
  void fetch_weights(const Json&) override {}
  void forget_probe() override {}
  std::string prepare_engines(const Json&) override { return "no-tensorrt"; }
  // A held install waits for the flag and nothing else, so a cancel has to release it or that call
  // would never return.
  void cancel() override { release(); }
  // Changes the flag under the mutex, so a waiting install cannot miss it, and notifies after the
  // lock is gone, so the woken thread can take the mutex at once.
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

// Holds a download at a known step to check the page while it runs, then lets it finish, makes a
// second one fail and finally restarts the server. The switches saved early on are what the
// restart must bring back.
TEST_F(DashboardPage, TheTrackingPageSavesTheSwitchesDownloadsTheGpuModelAndShowsTheEngineBuild) {
  // Shared between the test and the server: the server runs the download on it while the test
  // releases it or sets its failure.
  auto backend = std::make_shared<HeldDownload>();
  auto s = serve({}, [backend](server::ServerOptions& o) {
    // These options stand in for the machine: no usable GPU, and an engine build that stays at
    // model 1 of 2 after 12.5 seconds. The texts expected below can therefore be exact.
    o.rtmw_backend = backend;
    o.gpu_status = [](server::StatusServices& st) {
      st.probe = [] { return std::pair<bool, std::string>{false, "no NVIDIA GPU was found on this machine"}; };
      st.trt_build_status = [] {
        return Json{{"building", true}, {"label", "RTMW3D pose"}, {"seconds", 12.5}, {"step", 1}, {"of", 2}};
      };
    };
  });
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/tracking.html");
  // The GPU model is offered only where it can run; here the reason stands beside it.
  EXPECT_EQ(page(b, "document.querySelector('#backend option[value=rtmw]').disabled"), Json(true));
  EXPECT_EQ(text(b, "#backend-state dd[data-key=gpu]"), "no NVIDIA GPU was found on this machine");
  ASSERT_TRUE(page_eventually(b, "!document.getElementById('engine-banner').hidden"));
  EXPECT_NE(text(b, "#engine-banner").find("Building the GPU engine for RTMW3D pose (model 1 of 2): 12.5 s so far"),
            std::string::npos);
  // The live cursor from the live channel.
  ASSERT_TRUE(page_eventually(b, "document.getElementById('live-pill').textContent === 'live channel: connected'"));
  // Runs the broadcast on the server's own loop instead of the test's thread. It comes after the
  // wait for "live channel: connected", because a message sent before the page is connected would
  // not reach it.
  s->server->on_loop([&] {
    s->ctx().hub->broadcast(Json{{"type", "pointer_fast"}, {"ts", 1},
                                 {"payload", {{"person_present", true},
                                              {"pointer", {{"visible", true}, {"engaged", true}, {"cursor_shape", "round"},
                                                           {"xy", {0.25, 0.5}}}}}}});
    return 0;
  });
  // The page writes positions with three decimals, so 0.25 and 0.5 become "0.250, 0.500".
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#pointer dd[data-key=position]').textContent === '0.250, 0.500'"));

  // A size of 9 is refused as above 4.0, and the next row puts 2.5 in its place. The download rows
  // can look for fixed texts because the backend is held at package 3 of 11. The progress row
  // clicks nothing: the page reads the status on its own.
  check(b, {
      {"a refused cursor size", set("#switches [name=cursor_scale]", "9") + "; " + submit("#switches"),
       "POST /api/kiosk/config", "#switches-result", "cursor_scale must be between 0.25 and 4.0, got 9", true},
      {"save the switches",
       "document.querySelector('#switches [name=gesture_cursor_enabled]').checked = false; " +
           set("#switches [name=cursor_scale]", "2.5") + "; " + submit("#switches"),
       "POST /api/kiosk/config", "#switches-result", "Tracking settings saved"},
      {"use the standard body model", set("#backend", "mediapipe") + "; " + click("#backend-use"),
       "POST /api/kiosk/config", "#backend-result", "Body model: Standard body model (CPU)"},
      {"start the download", click("#download"), "POST /api/models/rtmw/download", "#download-result",
       "Downloading: onnxruntime-gpu 1.19.2"},
      {"its progress", "", "GET /api/models/rtmw/status", "#download-state dd[data-key=package]", "3 of 11"},
      {"show the silhouette", click("#mask-toggle"), "GET /api/body/mask/mjpeg", "#mask-toggle", "Hide the silhouette"},
  });
  // The mapping the running pipeline reads every frame.
  const Json seen = *s->current()->cfg->raw();
  // Read through the current pipeline's configuration and not from the saved file, so a setting
  // that was stored but never reached the pipeline fails here.
  EXPECT_EQ(seen["gesture_cursor_enabled"], false);
  EXPECT_EQ(seen["cursor_scale"], 2.5);
  EXPECT_NE(text(b, "#download-state dd[data-key=total_mb]").find("1834 MB"), std::string::npos);
  EXPECT_EQ(page(b, "document.getElementById('download-progress').hidden"), Json(false));
  screenshot(b, "tracking");
  // Comes after the progress checks and the screenshot, because from here on the download ends and
  // its progress is gone.
  backend->release();
  EXPECT_TRUE(page_eventually(b, "document.getElementById('download-result').textContent === "
                                 "'The GPU body model is downloaded and ready.'"));
  // A run that fails says why, in the download's own words.
  {
    // Set under the mutex before the next press, since install looks at both fields in one go.
    // That run still reports its package first and then throws, which is why the page later says
    // it failed during onnxruntime-gpu 1.19.2.
    std::lock_guard lock(backend->mu);
    backend->hold = false;
    backend->network_failure = "HTTP 503 from https://pypi.org/";
  }
  // The row is not marked as a refusal: the request that starts the download succeeds, and the
  // failure reaches the page afterwards. The row gives the start of the message; the comparison
  // below covers all of it, with the advice at its end.
  check(b, {{"a failing download", click("#download"), "POST /api/models/rtmw/download", "#download-result",
             "The download failed: could not reach the package servers to download the RTMW libraries (HTTP 503 from "
             "https://pypi.org/)"}});
  // It names the button by the label it has here, and its rows say where it stopped.
  EXPECT_EQ(text(b, "#download-result"),
            "The download failed: could not reach the package servers to download the RTMW libraries (HTTP 503 from "
            "https://pypi.org/). Check the machine's internet connection, then press Download the GPU body model "
            "again.");
  EXPECT_EQ(page(b, "document.getElementById('download-result').className"), Json("result bad"));
  EXPECT_EQ(text(b, "#download-state dd[data-key=step]"), "failed during onnxruntime-gpu 1.19.2");
  EXPECT_EQ(text(b, "#download-state dd[data-key=phase]"), "stopped");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  // The first browser is stopped before the restart, so its page is not still sending requests
  // while the server goes away.
  run(b.stop());

  // The settings survive a restart, and the page shows them again.
  s->restart();
  EXPECT_EQ(json_of(s->get("/api/kiosk/status"))["config"]["cursor_scale"], 2.5);
  // A new browser holds nothing from the earlier visit, so what the form shows must come from the
  // restarted server.
  shellctl::DevToolsBrowser again(io_.get_executor());
  open(again);
  load(again, *s, "/ui/pages/tracking.html");
  // The value of an input field is text, hence "2.5" here, while the status above gives the number
  // 2.5.
  EXPECT_EQ(page(again, "document.querySelector('#switches [name=cursor_scale]').value"), Json("2.5"));
  EXPECT_EQ(page(again, "document.querySelector('#switches [name=gesture_cursor_enabled]').checked"), Json(false));
  run(again.stop());
}

// Checks how the page names the counters, then saves both forms, with a refused value before each
// good one, and ends by changing the counters behind the open page. The refresh button is tried
// both without and with a content window.
TEST_F(DashboardPage, TheOutputPageSavesEveryOutputSettingAndNamesItsCounters) {
  // Atomic because the test sets it while the server may be reading it, and shared so that the
  // server's callback keeps it alive.
  auto content_window = std::make_shared<std::atomic<bool>>(false);
  auto s = serve({}, [content_window](server::ServerOptions& o) {
    // The coroutine reads content_window from the lambda object itself, as captures are not copied
    // into a coroutine's frame. It is therefore stored in refresh_content, where it lives on
    // during the call.
    o.output_services->refresh_content = [content_window]() -> Task<bool> { co_return content_window->load(); };
  });
  // The names become the values of the monitor list, after an empty entry for no particular
  // choice. The second screen starts at x 1920, right where the first one ends.
  s->monitors = {{"DP-1", 0, 0, 1920, 1080, true, "landscape"}, {"HDMI-1", 1920, 0, 1280, 1024, false, "landscape"}};
  {
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->output_stats["mystery_counter"] = 3;  // a key the page does not know: no row for it
  }
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/output.html");
  EXPECT_EQ(text(b, "#output-stats dd[data-key=last_send_ts_ms]"), "never");
  // Compares the whole list of names in its order, so an extra row for mystery_counter would fail
  // as surely as a missing one.
  EXPECT_EQ(page(b, "[...document.querySelectorAll('#output-stats dt')].map((d) => d.textContent)"),
            Json::array({"OSC packets sent", "VMC packets sent", "Last packet", "Last send error", "Spout available",
                         "Spout running", "Spout frame rate", "Spout error"}));
  // A counter without a value must still show something, so no cell may be empty.
  EXPECT_EQ(page(b, "[...document.querySelectorAll('#output-stats dd, #body-switches dd')].every((d) => d.textContent !== '')"),
            Json(true));
  EXPECT_EQ(text(b, "#body-switches dd[data-key=body_landmarks_enabled]"), "on");
  EXPECT_EQ(page(b, "[...document.getElementById('monitors').options].map((o) => o.value)"),
            Json::array({"", "DP-1", "HDMI-1"}));

  // A refused value stays in its form, so each saving row first writes a good one over it: 9100
  // over 70000, "1280x720" over "big". The host is typed with spaces around it to show that they
  // are removed before it is saved. The first refresh fails because Spout is off and
  // content_window is still false.
  check(b, {
      {"a refused port", set("#streams [name=osc_port]", "70000") + "; " + submit("#streams"), "POST /api/output/config",
       "#streams-result", "osc_port must be an integer 1-65535", true},
      {"save OSC and VMC",
       set("#streams [name=osc_port]", "9100") + "; " + set("#streams [name=osc_host]", " 10.1.2.3 ") + "; " +
           "document.querySelector('#streams [name=vmc_enabled]').checked = true; " + submit("#streams"),
       "POST /api/output/config", "#streams-result", "OSC and VMC saved"},
      {"a refused Spout size", set("#screen [name=spout_size]", "big") + "; " + submit("#screen"),
       "POST /api/output/config", "#screen-result", "spout_size must look like 1920x1080, within 320x240 and 7680x4320",
       true},
      {"save the screen and Spout",
       set("#screen [name=spout_size]", "1280x720") + "; " + set("#screen [name=spout_fps]", "60") + "; " +
           set("#monitors", "HDMI-1") + "; " + set("#screen [name=public_display_mode]", "windowed") + "; " +
           set("#screen [name=public_display_window_size]", "1600x900") + "; " + submit("#screen"),
       "POST /api/output/config", "#screen-result", "Screen and Spout saved"},
      {"refresh with nothing to refresh", click("#refresh"), "POST /api/output/refresh", "#refresh-result",
       "nothing to change: the Spout output is off and no content window is open.", true},
      {"refresh the content window", "", "POST /api/output/refresh", "#refresh-result",
       "Showing the current content again on the content window", false,
       [&] {
         *content_window = true;
         // The flag is set before the click, so the server already finds a content window when the
         // request arrives.
         page(b, click("#refresh"));
       }},
  });
  // The stream and Spout settings are saved under "output", but the public_display settings lie at
  // the top level of the configuration, although the same form sends them with the Spout ones.
  const Json out = s->saved()["output"];
  EXPECT_EQ(out["osc_port"], 9100);
  EXPECT_EQ(out["osc_host"], "10.1.2.3");
  EXPECT_EQ(out["vmc_enabled"], true);
  EXPECT_EQ(out["spout_size"], "1280x720");
  EXPECT_EQ(out["spout_fps"], 60);
  EXPECT_EQ(s->saved()["public_display_monitor"], "HDMI-1");
  EXPECT_EQ(s->saved()["public_display_mode"], "windowed");
  EXPECT_EQ(s->saved()["public_display_window_size"], "1600x900");
  // The counters are read again while the page is open.
  {
    // Changes the counters without loading the page again, so the new 42 can appear only if the
    // page keeps asking for them.
    auto p = s->current();
    std::lock_guard lock(p->mu);
    p->output_stats["osc_packets"] = 42;
    p->output_stats["last_send_ts_ms"] = 1'700'000'000'000;
  }
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#output-stats dd[data-key=osc_packets]').textContent === '42'"));
  // Checks that a time has replaced "never", without fixing how the page writes that time.
  EXPECT_NE(text(b, "#output-stats dd[data-key=last_send_ts_ms]"), "never");
  screenshot(b, "output");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

}  // namespace
}  // namespace velmora::api::testing
