// The camera routes and the Output page routes against the real server, with a scripted camera
// system, scripted screens and a recording Spout output.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "api/api_fixture.h"
#include "support/temp_dir.h"

namespace velmora::api::testing {
namespace {

// The one rate fills both fps and fps_max, so a scripted mode stands for a single fixed rate and
// not a range.
camera::CameraMode mode(int w, int h, int fps) { return camera::CameraMode{w, h, fps, fps, {"MJPG"}}; }

// Scripts Cam A at index 0 with two modes, and a nameless camera at index 2 without an entry in
// modes, for which list_modes throws. The lock is needed because the server's threads read the
// same lists.
void two_cameras(ApiServer& s) {
  std::lock_guard lock(s.cameras.mu);
  s.cameras.cameras = {camera::Camera{"046d", "085e", "Cam A", 0, "1-2"}, camera::Camera{"0c45", "636d", "", 2, "1-3"}};
  s.cameras.modes[0] = {mode(1920, 1080, 30), mode(1280, 720, 60)};
}

TEST(CameraStatus, ReportsTheConfiguredModeTheDeliveredRateAndTheBanner) {
  ApiServer s;
  auto p = s.pipeline(0);
  Json j = json_of(s.get("/api/camera/status"));
  const Json cam = s.stored()["camera"];
  EXPECT_EQ(j["camera_ok"], false);
  EXPECT_EQ(j["width"], cam["width"]);
  EXPECT_EQ(j["fps_requested"], cam["fps"]);
  EXPECT_EQ(j["fps_delivered"], 0.0);
  EXPECT_EQ(j["banner"], nullptr);
  {
    // The block frees the mutex before the next request. The fake's getters take the same mutex on
    // the server's side, so a request made while holding it would wait forever.
    std::lock_guard lock(p->mu);
    p->ok = true;
    p->fps = 30.04;
    p->state = Json{{"device", "046d:085e"}, {"frame", {{"width", 1280}, {"height", 720}}}, {"since_open_s", 5.0}};
  }
  j = json_of(s.get("/api/camera/status"));
  // The route rounds the rate to one decimal: 30.04 is reported as 30.0.
  EXPECT_EQ(j["fps_delivered"], 30.0);
  EXPECT_EQ(j["in_use"]["device"], "046d:085e");
  ASSERT_TRUE(j["banner"].is_object()) << j;
  EXPECT_EQ(j["banner"]["title"].get<std::string>().rfind("Your camera is delivering 1280x720 at 30 fps", 0), 0u);
}

// A camera refused for its size: the refusal and its remedy are the banner, and the detection
// answers with them instead of waiting for a rate that never comes.
TEST(CameraStatus, ACameraRefusedForItsSizeSaysWhyAndWhatToDo) {
  ApiServer s;
  auto p = s.pipeline(0);
  const Json refused{{"width", 1280}, {"height", 720}, {"reason", "The camera delivers 1280x720, not the configured 1920x1080, so it is not used"},
                     {"remedy", "Choose a mode the camera lists under Camera modes on the Input page."}};
  {
    std::lock_guard lock(p->mu);
    p->state = Json{{"device", "046d:085e"}, {"frame", {{"width", 0}, {"height", 0}}}, {"since_open_s", 0.0},
                    {"refused", refused}};
    p->live = Json{{"width", 1280}, {"height", 720}, {"fps", 0.0}, {"fourcc", "MJPG"}};
  }
  const Json j = json_of(s.get("/api/camera/status"));
  EXPECT_EQ(j["camera_ok"], false);
  EXPECT_EQ(j["in_use"]["refused"], refused);
  EXPECT_EQ(j["banner"], Json({{"title", refused["reason"]}, {"body", refused["remedy"]}}));
  const auto detect = s.get("/api/camera/detect");
  EXPECT_EQ(detect.status, 409u);
  // The reason has no full stop of its own, so the error puts one between the reason and the
  // remedy.
  EXPECT_EQ(json_of(detect)["error"], refused["reason"].get<std::string>() + ". " + refused["remedy"].get<std::string>());
}

// Walks the route through its answers by changing what the pipeline reports as live: size 0 means
// the camera is not open, a size with rate 0 means it is still opening, and a measured rate lets
// the detection run. Later the camera list is emptied to reach the answer "none".
TEST(CameraDetect, BindsTheDetectedProfileAndClearsItWhenNoneIsFound) {
  ApiServer s;
  auto p = s.pipeline(0);
  two_cameras(s);
  {
    std::lock_guard lock(p->mu);
    p->live = Json{{"width", 0}, {"height", 0}, {"fps", 0.0}, {"fourcc", ""}};
  }
  auto a = s.get("/api/camera/detect");
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(json_of(a)["error"].get<std::string>().rfind("Camera is not open", 0), 0u);
  {
    std::lock_guard lock(p->mu);
    p->live = Json{{"width", 1280}, {"height", 720}, {"fps", 0.0}, {"fourcc", "MJPG"}};
  }
  a = s.get("/api/camera/detect");
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(json_of(a)["error"], "The camera is opening: no frame rate measured yet.");
  {
    std::lock_guard lock(p->mu);
    p->live["fps"] = 29.7;
  }
  a = s.get("/api/camera/detect");
  ASSERT_EQ(a.status, 200u) << a.body;
  const Json d = json_of(a)["detection"];
  EXPECT_EQ(d["status"], "detected");
  EXPECT_EQ(d["profile"]["capture_width"], 1280);
  // The profile takes the whole part of the rate: 29.7 becomes 29, not 30.
  EXPECT_EQ(d["profile"]["fps"], 29);
  {
    std::lock_guard lock(p->mu);
    ASSERT_TRUE(p->profile);
    EXPECT_EQ(p->profile->vid, "046d");
  }
  // The fake reports ready only while a profile is bound, so these metrics show that the route
  // handed the profile to the pipeline, and the later check shows that it was taken away again.
  EXPECT_EQ(json_of(s.get("/api/camera/setup/metrics"))["metrics"]["ready"], true);
  {
    std::lock_guard lock(s.cameras.mu);
    s.cameras.cameras.clear();
  }
  const Json none = json_of(s.get("/api/camera/detect"));
  EXPECT_EQ(none["detection"]["status"], "none");
  EXPECT_EQ(json_of(s.get("/api/camera/setup/metrics")), Json({{"ok", true}, {"metrics", {{"ready", false}}}}));
  EXPECT_FALSE(s.cameras.loop_thread_used);  // the camera system was asked on the worker pool
  EXPECT_EQ(json_of(s.post("/api/camera/reopen")), Json({{"ok", true}}));
  EXPECT_EQ(p->reopens, 1);
}

// Reads the set-up stream until `parts` pictures have come; gives their bodies.
struct PartReader {
  asio::io_context io;
  tcp::socket sock{io};
  std::string buffer;
  PartReader(unsigned short port, const std::string& path) {
    run_step(io, [&]() -> asio::awaitable<void> {
      co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
    });
  }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (auto i = buffer.find(needle); i != std::string::npos; i = buffer.find(needle, i + 1)) ++n;
    return n;
  }
  // Returns at once when enough matches are already buffered. Since each chunk is appended before
  // counting, a needle split between two reads is still found.
  void read_until_count(const std::string& needle, std::size_t n) {
    while (count(needle) < n) {
      run_step(io, [&]() -> asio::awaitable<void> {
        char chunk[4096];
        const std::size_t got = co_await sock.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        buffer.append(chunk, got);
      });
    }
  }
};

TEST(CameraDetect, TheSetupStreamCarriesPicturesWithOneStateMessageEach) {
  ApiServer s;
  auto p = s.pipeline(0);
  two_cameras(s);
  // Connected before any picture is emitted, so that no state message is missed.
  GreetedWsClient live(s.port());
  PartReader stream(s.port(), "/api/camera/setup/mjpeg");
  // Waits until the pipeline sees a watcher on the stream. emit_setup_picture also refuses without
  // one, so only after this wait does the refusal below point to the missing profile alone.
  ASSERT_TRUE(eventually([&] { return p->setup.second && p->setup.second(); }));
  EXPECT_FALSE(p->emit_setup_picture({0xFF, 0xD8, 0xFF, 0xD9}, 1));  // no profile bound yet
  ASSERT_EQ(s.get("/api/camera/detect").status, 200u);
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 'J', 'F', 'I', 'F', 0xFF, 0xD9};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(p->emit_setup_picture(jpeg, 1000 + i));
    // Waiting for each picture before emitting the next keeps the count independent of what the
    // stream does with pictures that come faster than they are read.
    stream.read_until_count("\xFF\xD8\xFF\xE0JFIF", static_cast<std::size_t>(i));
  }
  EXPECT_EQ(stream.count("Content-Type: image/jpeg"), 3u);
  int states = 0;
  // Other messages on the same socket are skipped. The state messages must carry ts 1001, 1002 and
  // 1003 in this order, the values given to the three pictures.
  while (states < 3) {
    const Json m = live.read();
    if (m["type"] == "camera_setup_state") {
      EXPECT_EQ(m["ts"], 1000 + ++states);
    }
  }
}

// Configures index 2 so that the second camera, not the first, is the current one. One camera
// failing to list its modes leaves the answer at 200: its error goes into its own entry and the
// other camera keeps its modes.
TEST(CameraFormats, ListsEveryCameraWithItsModesOrItsError) {
  ApiServer s([](Json& j) { j["camera"]["index"] = 2; });
  two_cameras(s);
  const auto a = s.get("/api/camera/formats");
  ASSERT_EQ(a.status, 200u) << a.body;
  const Json cams = json_of(a)["cameras"];
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0]["name"], "Cam A");
  EXPECT_EQ(cams[0]["current"], false);
  EXPECT_EQ(cams[0]["modes"].size(), 2u);
  EXPECT_EQ(cams[0]["error"], "");
  EXPECT_EQ(cams[1]["name"], "USB camera 0c45:636d");
  EXPECT_EQ(cams[1]["current"], true);
  EXPECT_EQ(cams[1]["modes"], Json::array());
  EXPECT_EQ(cams[1]["error"], "VIDIOC_ENUM_FMT failed on /dev/video2");
  EXPECT_FALSE(s.cameras.loop_thread_used);
}

// A video file standing in for the camera (the bench build's camera file) is listed as the one
// camera with the mode it delivers, so a refusal of its size can be mended on the Input page; a
// file that cannot be read is that camera's error.
TEST(CameraFormats, ACameraFileIsListedWithTheModeItDelivers) {
  velmora::testing::TempDir dir;
  const std::filesystem::path clip = dir / "clip.avi";
  {
    // The writer finishes the AVI file when it is destroyed, so the block must end before the clip
    // is read.
    cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    // cv::Mat takes rows before columns, so 48, 64 here is the same picture size as cv::Size(64,
    // 48) above.
    for (int i = 0; i < 3; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 40, 90, 160)));
  }
  // No server runs here: the services for a file are handed straight to cameras_with_modes, with
  // the camera settings as the second argument. Index 0 there matches the file's entry, which is
  // therefore the current camera.
  const Json cams = cameras_with_modes(file_camera_services(clip.string(), {}), Json{{"index", 0}});
  ASSERT_EQ(cams.size(), 1u) << cams;
  EXPECT_EQ(cams[0]["name"], "Camera file clip.avi");
  EXPECT_EQ(cams[0]["current"], true);
  EXPECT_EQ(cams[0]["modes"],
            Json::array({Json{{"width", 64}, {"height", 48}, {"fps", 25}, {"fps_max", 25}, {"formats", Json::array()}}}));
  EXPECT_EQ(cams[0]["error"], "");
  // The set-up's detection finds the file as the camera, not "No USB cameras detected".
  const camera::DetectionResult found = file_camera_services(clip.string(), {}).detect(0, 64, 48, 25.0, "");
  EXPECT_EQ(found.status, "detected");
  EXPECT_EQ(found.raw_name, "Camera file clip.avi");
  ASSERT_TRUE(found.profile.has_value());
  EXPECT_EQ(found.profile->usb, (Json{{"error", "a camera file has no USB link"}}));
  const Json gone = cameras_with_modes(file_camera_services((dir / "gone.avi").string(), {}), Json{{"index", 0}});
  EXPECT_EQ(gone[0]["error"], "the camera file " + (dir / "gone.avi").string() + " cannot be read");
}

// Sends each bad body to one and the same server, so a refusal that changed the settings or
// rebuilt the pipeline would show in the checks after the loop.
TEST(CameraMode, RefusesAnythingTheDriverDoesNotList) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The expected texts show how a value was read. Rates are rounded, so 0.4 becomes 0; a width of
  // 1e300 is written as the exact integer the double holds. The text 00018446744073709551616 loses
  // its leading zeros and stays 2^64 without wrapping. The nameless camera appears as "2: " with
  // nothing after it.
  const Case cases[] = {
      {"missing fps", R"({"width": 1920, "height": 1080})", "Body must carry numeric width, height and fps."},
      {"width as decimal text", R"({"width": "1920.0", "height": 1080, "fps": 30})",
       "Body must carry numeric width, height and fps."},
      {"fps rounds to zero", R"({"width": 1280, "height": 720, "fps": 0.4})",
       "1280x720 @ 0 fps is not an applicable mode."},
      {"index null", R"({"width": 1280, "height": 720, "fps": 60, "index": null})", "index must be a number."},
      {"no camera there", R"({"width": 1280, "height": 720, "fps": 60, "index": 5})",
       "No camera at index 5. Attached: 0: Cam A, 2: "},
      {"listed only at another rate", R"({"width": 1920, "height": 1080, "fps": 60})",
       "1920x1080 @ 60 fps is not a mode 'Cam A' lists."},
      // Numbers beyond 64 bits are whole numbers like any other, written out in full.
      {"unsigned width beyond int64", R"({"width": 18446744073709551615, "height": 720, "fps": 30})",
       "18446744073709551615x720 @ 30 fps is not a mode 'Cam A' lists."},
      {"width 1e300 cut toward zero", R"({"width": 1e300, "height": 720, "fps": 30})",
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
       "832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081"
       "119038967640880074652742780142494579258788820056842838115669472196386865459400540160x720 @ 30 fps is not a "
       "mode 'Cam A' lists."},
      {"width -1e300", R"({"width": -1e300, "height": 720, "fps": 30})",
       "-1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
       "832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081"
       "119038967640880074652742780142494579258788820056842838115669472196386865459400540160x720 @ 30 fps is not an "
       "applicable mode."},
      {"width text of 20 digits", R"({"width": "00018446744073709551616", "height": 720, "fps": 30})",
       "18446744073709551616x720 @ 30 fps is not a mode 'Cam A' lists."},
      {"fps 1e300", R"({"width": 1280, "height": 720, "fps": 1e300})",
       "1280x720 @ "
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
       "832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081"
       "119038967640880074652742780142494579258788820056842838115669472196386865459400540160 fps is not a mode 'Cam "
       "A' lists."},
      {"index beyond int64", R"({"width": 1280, "height": 720, "fps": 60, "index": "99999999999999999999"})",
       "No camera at index 99999999999999999999. Attached: 0: Cam A, 2: "},
      {"fps as hexadecimal text", R"({"width": 1280, "height": 720, "fps": "0x1e"})",
       "Body must carry numeric width, height and fps."},
      {"fps as text inf", R"({"width": 1280, "height": 720, "fps": "inf"})",
       "Body must carry numeric width, height and fps."},
      {"fps as empty text", R"({"width": 1280, "height": 720, "fps": " "})",
       "Body must carry numeric width, height and fps."},
  };
  ApiServer s;
  two_cameras(s);
  const Json before = s.saved()["camera"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = s.post("/api/camera/mode", c.body);
    EXPECT_EQ(a.status, 400u);
    const Json j = json_of(a);
    EXPECT_EQ(j["error"], c.error);
    if (c.error.ends_with(" lists.")) {
      EXPECT_EQ(j["modes"].size(), 2u);
    }
  }
  EXPECT_EQ(s.saved()["camera"], before);
  // The one pipeline is that of the start; a rebuild would have added a second to the fixture's
  // list.
  EXPECT_EQ(s.pipeline_count(), 1u);
}

TEST(CameraMode, AnAcceptedModeIsSavedAndThePipelineRebuilt) {
  ApiServer s;
  two_cameras(s);
  // Each number takes a different road: the text "1280" is read as a number, 720.9 is cut to 720,
  // and 59.94 is rounded to 60, which matches the listed 1280x720 at 60. The body has no index,
  // and the answer names camera 0.
  const auto a = s.post("/api/camera/mode", R"({"width": "1280", "height": 720.9, "fps": 59.94})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json_of(a), Json({{"ok", true},
                              {"applied", {{"width", 1280}, {"height", 720}, {"fps", 60}, {"index", 0}}},
                              {"restarted", true}}));
  const Json cam = s.saved()["camera"];
  EXPECT_EQ(cam["width"], 1280);
  EXPECT_EQ(cam["fps"], 60);
  EXPECT_EQ(cam["device"], "046d:085e");
  // The fixture's factory adds each pipeline it makes, so entry 1 is the new one. The old one must
  // be stopped and the server's context must point at the new one.
  ASSERT_EQ(s.pipeline_count(), 2u);
  EXPECT_TRUE(s.pipeline(0)->stopped);
  EXPECT_EQ(s.current(), s.pipeline(1));
  EXPECT_TRUE(s.pipeline(1)->started);
}

TEST(CameraMode, DecimalTextsOfTheRateMayCarryWhiteSpaceAndAnExponent) {
  // All four texts come to 60: a trailing space, 59.94 between white space rounded up, an
  // exponent, and a plus sign with a bare decimal point. The \n sits in a raw string, so it
  // travels as a JSON escape and becomes a line break only when the server parses the body.
  for (const char* fps : {R"("60 ")", R"(" 59.94\n")", R"("6e1")", R"("+60.")"}) {
    SCOPED_TRACE(fps);
    // A fresh server for each text, since an accepted mode is saved and would already be in force
    // for the next.
    ApiServer s;
    two_cameras(s);
    const auto a =
        s.post("/api/camera/mode", std::string(R"({"width": " 1280", "height": "+720", "fps": )") + fps + "}");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(json_of(a)["applied"], Json({{"width", 1280}, {"height", 720}, {"fps", 60}, {"index", 0}}));
  }
}

TEST(CameraMode, AFailedSaveAnswersTheGeneric500KeepsTheModeUnsavedAndRebuildsNothing) {
  ApiServer s;
  two_cameras(s);
  const Json before = s.stored()["camera"];
  // The operator file's folder becomes a plain file: the atomic write cannot make its temp file.
  const std::filesystem::path folder = std::filesystem::path(s.ctx().cfg->config_path()).parent_path();
  const std::filesystem::path moved = folder.string() + ".away";
  std::filesystem::rename(folder, moved);
  { std::ofstream(folder) << "not a folder"; }
  // This mode is one Cam A lists, so the request passes the checks and gets as far as the save.
  const auto a = s.post("/api/camera/mode", R"({"width": 1280, "height": 720, "fps": 60})");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "500 Internal Server Error\n\nServer got itself in trouble");
  const Json running = s.stored()["camera"];  // the running mapping holds the new mode, unsaved
  EXPECT_EQ(running["width"], 1280);
  EXPECT_EQ(running["height"], 720);
  EXPECT_EQ(running["fps"], 60);
  EXPECT_EQ(s.pipeline_count(), 1u);  // and the pipeline was not rebuilt on it
  // The plain file has to go first: rename cannot put a directory where a file stands. Only then
  // can saved() read the settings again.
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  EXPECT_EQ(s.saved()["camera"], before);
}

// ---- The Output page ----------------------------------------------------------------------

struct RecordingSpout : server::SpoutOutput {
  std::atomic<int>* applies;
  std::atomic<int>* stops;
  std::optional<std::string> fail;
  RecordingSpout(std::atomic<int>* a, std::atomic<int>* s) : applies(a), stops(s) {}
  void apply(bool, const std::string&, const std::string&, std::int64_t) override {
    // Counted before the throw, so a failed apply counts as well.
    ++*applies;
    if (fail) throw OsError(*fail);
  }
  void stop() override { ++*stops; }
};

struct OutputServer {
  // Declared before s, so they are destroyed after it: the Spout object writes to them through
  // pointers as long as the server lives, its shutdown included.
  std::atomic<int> applies{0}, stops{0};
  ApiServer s{{}, [this](server::ServerOptions& o) {
                o.spout_factory = [this] { return std::make_unique<RecordingSpout>(&applies, &stops); };
              }};
  OutputServer() {
    {
      std::lock_guard lock(s.mu);
      s.monitors = {platform::MonitorEntry{"HDMI-1", 0, 0, 1920, 1080, true, "landscape"},
                    platform::MonitorEntry{"DP-2", 1920, 0, 1080, 1920, false, "portrait"}};
    }
    // The start-up road applies the output once, after its window openings: the tests count
    // applies and stops from there on.
    if (!eventually([this] { return applies > 0; })) throw std::runtime_error("the start-up Spout apply never came");
  }
};

TEST(OutputRoutes, StatusReadsTheCurrentPipelinesCounters) {
  OutputServer o;
  ApiServer& s = o.s;
  Json j = json_of(s.get("/api/output/status"));
  const Json stored = s.stored();
  // The route's config is the stored output section with four top-level display keys merged in, so
  // the expected value is put together the same way.
  Json config = stored["output"];
  for (const char* k : {"public_display_monitor", "public_display_resolution", "public_display_mode",
                        "public_display_window_size"}) {
    config[k] = stored[k];
  }
  // Compared as text: JSON equality treats 30 and 30.0 as equal, the dumps do not.
  EXPECT_EQ(j["config"].dump(), config.dump());
  EXPECT_EQ(j["monitors"].size(), 2u);
  EXPECT_EQ(j["monitors"][1]["device"], "DP-2");
  EXPECT_EQ(j["stats"]["osc_packets"], 0);
  EXPECT_EQ(j["stats"]["spout_available"], false);
  EXPECT_EQ(j["body_landmarks_enabled"], stored["body_landmarks_enabled"]);
  // After a capture-mode rebuild the counters are the new pipeline's.
  two_cameras(s);
  ASSERT_EQ(s.post("/api/camera/mode", R"({"width": 1280, "height": 720, "fps": 60})").status, 200u);
  {
    // Only the second pipeline gets the count. The first still reports 0, so 42 can come from the
    // new one alone.
    auto p = s.pipeline(1);
    std::lock_guard lock(p->mu);
    p->output_stats["osc_packets"] = 42;
  }
  j = json_of(s.get("/api/output/status"));
  EXPECT_EQ(j["stats"]["osc_packets"], 42);
}

TEST(OutputRoutes, ConfigRefusesBadValuesAndWritesNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Some bodies carry two faults to fix the order of the checks: osc_enabled is refused before
  // osc_port, and osc_port before spout_fps. Unknown keys are named in sorted order, so foo and
  // bar come back as "bar, foo". Limits are tried one step outside, as with port 65536 and width
  // 319, and 9000.0 is refused because a float does not count as an integer even when it is whole.
  const Case cases[] = {
      {"unknown keys", R"({"foo": 1, "bar": 2, "osc_port": 9001})", "Unknown config key(s): bar, foo"},
      {"boolean before port", R"({"osc_enabled": 1, "osc_port": 0})", "osc_enabled must be a boolean"},
      {"port before spout fps", R"({"osc_port": 65536, "spout_fps": 0})", "osc_port must be an integer 1-65535"},
      {"port as float", R"({"vmc_port": 9000.0})", "vmc_port must be an integer 1-65535"},
      {"port as text", R"({"osc_port": "9000"})", "osc_port must be an integer 1-65535"},
      {"port as boolean", R"({"osc_port": true})", "osc_port must be an integer 1-65535"},
      {"blank host", R"({"osc_host": "  "})", "osc_host must be a non-empty host or IP"},
      {"host with a line break", R"({"osc_host": "a.example\r\nb"})", "osc_host must be a non-empty host or IP"},
      {"host with a space inside", R"({"vmc_host": "studio pc"})", "vmc_host must be a non-empty host or IP"},
      {"host of 100 KB", "{\"osc_host\": \"" + std::string(100'000, 'h') + "\"}",
       "osc_host must be a non-empty host or IP"},
      {"host label of 64", "{\"osc_host\": \"" + std::string(64, 'l') + ".local\"}",
       "osc_host must be a non-empty host or IP"},
      {"host label starting with a dash", R"({"osc_host": "-pc.local"})", "osc_host must be a non-empty host or IP"},
      {"host with an empty label", R"({"osc_host": "pc..local"})", "osc_host must be a non-empty host or IP"},
      {"host as a number", R"({"osc_host": 10})", "osc_host must be a non-empty host or IP"},
      // The senders speak IPv4 only.
      {"IPv6 loopback host", R"({"osc_host": " ::1 "})",
       "osc_host must be a host name or an IPv4 address: the OSC and VMC senders send over IPv4 only, not '::1'"},
      {"IPv6 host in brackets", R"({"vmc_host": "[fe80::1]"})",
       "vmc_host must be a host name or an IPv4 address: the OSC and VMC senders send over IPv4 only, not "
       "'[fe80::1]'"},
      {"mode", R"({"public_display_mode": "Off"})", "public_display_mode must be 'fullscreen', 'windowed' or 'off'"},
      {"window size upper-case X", R"({"public_display_window_size": "1280X720"})",
       "public_display_window_size must look like 1280x720, within 320x240 and 7680x4320"},
      {"spout size too small", R"({"spout_size": "319x240"})",
       "spout_size must look like 1920x1080, within 320x240 and 7680x4320"},
      {"spout size three parts", R"({"spout_size": "1920x1080x1"})",
       "spout_size must look like 1920x1080, within 320x240 and 7680x4320"},
      {"spout size number", R"({"spout_size": 1920})",
       "spout_size must look like 1920x1080, within 320x240 and 7680x4320"},
      {"spout fps", R"({"spout_fps": 30.0})", "spout_fps must be an integer 1-120"},
      {"monitor number", R"({"public_display_monitor": 3})", "public_display_monitor must be a string"},
      {"monitor not attached", R"({"public_display_monitor": "HDMI-9"})", "monitor 'HDMI-9' is not attached"},
      {"resolution", R"({"public_display_resolution": "4k"})", "public_display_resolution must be 'hd' or 'native'"},
      {"not an object", "[]", "the Output settings must be a JSON object"},
  };
  OutputServer o;
  ApiServer& s = o.s;
  const Json before = s.saved();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = s.post("/api/output/config", c.body);
    EXPECT_EQ(a.status, 400u);
    const Json j = json_of(a);
    EXPECT_EQ(j["error"], c.error);
    if (std::string(c.name) == "monitor not attached") {
      EXPECT_EQ(j["attached"], Json({"HDMI-1", "DP-2"}));
    }
    if (std::string(c.name) == "unknown keys") {
      EXPECT_EQ(j["accepted_keys"].size(), 15u);
    }
  }
  // The value compared with came from the file, so the pair shows that neither the file nor the
  // running settings changed.
  EXPECT_EQ(s.saved(), before);
  EXPECT_EQ(s.stored(), before);
}

TEST(OutputRoutes, HostsAreAddressesOrHostNames) {
  OutputServer o;
  ApiServer& s = o.s;
  std::string longest;  // 253 characters in labels of 63
  // The first round gives 63 letters; each later one adds a dot and up to 63 more, for 127 and
  // then 191. The last has 252 - 191 = 61 letters left, which with its dot makes 253.
  while (longest.size() < 253) {
    longest += (longest.empty() ? "" : ".") + std::string(std::min<std::size_t>(63, 252 - longest.size()), 'n');
  }
  for (const std::string& host : {std::string("192.168.1.20"), std::string("studio-pc.local"),
                                  std::string("localhost."), std::string("my_pc"), longest}) {
    SCOPED_TRACE(host);
    const auto a = s.post("/api/output/config", Json{{"osc_host", host}}.dump());
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(s.saved()["output"]["osc_host"], host);
  }
  // The extra letter makes the last label 62 long, still within 63, so the refusal is due to the
  // total of 254 alone.
  EXPECT_EQ(s.post("/api/output/config", Json{{"osc_host", longest + "n"}}.dump()).status, 400u);
}

TEST(OutputRoutes, ConfigWritesTheKeysAndReappliesSpoutOnlyForItsKeys) {
  OutputServer o;
  ApiServer& s = o.s;
  // Taken after the start-up apply, so later differences count only what the posts below cause.
  const int at_start = o.applies;
  auto a = s.post("/api/output/config",
                  R"({"osc_host": " 10.0.0.5 ", "osc_port": 65535, "vmc_enabled": true, "public_display_mode": "off",
                      "public_display_monitor": "DP-2", "public_display_window_size": "0320x0240"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json_of(a), Json({{"ok", true}}));
  Json saved = s.saved();
  EXPECT_EQ(saved["output"]["osc_host"], "10.0.0.5");
  EXPECT_EQ(saved["output"]["osc_port"], 65535);
  EXPECT_EQ(saved["output"]["vmc_enabled"], true);
  EXPECT_EQ(saved["public_display_mode"], "off");
  EXPECT_EQ(saved["public_display_monitor"], "DP-2");
  // Leading zeros are kept as typed; the value reads as 320x240, the smallest size allowed.
  EXPECT_EQ(saved["public_display_window_size"], "0320x0240");
  // None of the keys above belongs to Spout, so the count stands still. The next post sets two
  // Spout keys to their upper limits and causes a single apply.
  EXPECT_EQ(o.applies, at_start);
  a = s.post("/api/output/config", R"({"spout_size": "7680x4320", "spout_fps": 120})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(o.applies, at_start + 1);
  EXPECT_EQ(s.saved()["output"]["spout_size"], "7680x4320");
}

TEST(OutputRoutes, RefreshRestartsWhatIsThere) {
  OutputServer o;
  ApiServer& s = o.s;
  // With Spout off and the content window not running there is nothing to restart, which is a 409
  // and not an empty success.
  auto a = s.post("/api/output/refresh");
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(json_of(a)["error"], "nothing to change: the Spout output is off and no content window is open.");
  ASSERT_EQ(s.post("/api/output/config", R"({"spout_enabled": true})").status, 200u);
  // Switching Spout on already causes an apply, so the count is read only after it.
  const int applies = o.applies;
  a = s.post("/api/output/refresh");
  ASSERT_EQ(a.status, 200u) << a.body;
  const Json j = json_of(a);
  EXPECT_EQ(j["moved"], Json({"the Spout stream"}));
  EXPECT_TRUE(j.contains("spout_running"));
  // A refresh is one stop and one apply. The stop count is the total since the start, so switching
  // Spout on did not stop anything.
  EXPECT_EQ(o.stops, 1);
  EXPECT_EQ(o.applies, applies + 1);
}

TEST(OutputRoutes, AFailedSpoutStartAnswers500KeepsTheSettingsAndShowsTheError) {
  OutputServer o;
  ApiServer& s = o.s;
  // The cast holds because spout_factory makes nothing but RecordingSpout. The fail member has no
  // lock, so it is set on the loop thread.
  s.server->on_loop([&] {
    static_cast<RecordingSpout&>(*s.ctx().spout).fail = "the offscreen renderer did not start";
    return 0;
  });
  const auto a = s.post("/api/output/config", R"({"spout_enabled": true})");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(json_of(a), Json({{"ok", false}, {"error", "Spout output: the offscreen renderer did not start"}}));
  // The save stands although the apply threw, so the 500 reports the failed start and not a lost
  // setting.
  EXPECT_EQ(s.saved()["output"]["spout_enabled"], true);
  // The status shows the bare error, without the "Spout output: " that the 500 puts in front.
  EXPECT_EQ(json_of(s.get("/api/output/status"))["stats"]["spout_error"], "the offscreen renderer did not start");
}

}  // namespace
}  // namespace velmora::api::testing
