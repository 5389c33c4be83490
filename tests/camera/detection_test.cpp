#include <gtest/gtest.h>

#include "camera/detection.h"
#include "camera/usb_link.h"
#include "core/errors.h"
#include "support/log_capture.h"

namespace velmora::camera {
namespace {

using velmora::testing::LogCapture;

// A listing and a link answer under the test's control; counts the calls made.
struct Scripted {
  std::vector<Camera> cams;
  Json link = usb_result(480, 5000, 0x0320, "connected", "sysfs").to_json();
  int listings = 0;
  std::vector<std::string> links_asked;

  DetectionSources sources() {
    return {[this] {
              ++listings;
              return cams;
            },
            [this](const std::string& vid, const std::string& pid, const std::optional<std::string>& port) {
              links_asked.push_back(vid + ":" + pid + "@" + port.value_or("-"));
              return link;
            }};
  }
};

const std::vector<Camera> TWO{{"046d", "085e", "Brio", 0, std::string("1-3")},
                              {"0c45", "636d", "", 2, std::string("2-1")}};

TEST(DetectCamera, RefusesMissingLiveValuesBeforeListing) {
  struct Case {
    std::int64_t w, h;
    double fps;
    const char* got;
  };
  const Case cases[] = {{0, 1080, 30, "width=0, height=1080, fps=30.0"},
                        {1920, -1, 30, "width=1920, height=-1, fps=30.0"},
                        {1920, 1080, 0.0, "width=1920, height=1080, fps=0.0"},
                        {1920, 1080, -29.97, "width=1920, height=1080, fps=-29.97"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.got);
    Scripted s;  // no camera attached: the refusal still comes first
    try {
      detect_camera(std::nullopt, c.w, c.h, c.fps, "", s.sources());
      FAIL() << "expected an error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("detect_camera requires the live capture settings (got ") + c.got +
                    "). Pass the camera config's width/height/fps — the profile's capture fields are live state, "
                    "not table constants.");
    }
    EXPECT_EQ(s.listings, 0);
  }
}

TEST(DetectCamera, NoCameraGivesNoneWithNullFields) {
  Scripted s;
  LogCapture logs;
  const auto r = detect_camera(0, 1920, 1080, 30.0, "", s.sources());
  EXPECT_EQ(r.to_dict().dump(),
            R"({"status":"none","vid":null,"pid":null,"raw_name":null,"device_index":null,)"
            R"("error":"No USB cameras detected. Plug in a camera and reload.","profile":null})");
  EXPECT_TRUE(s.links_asked.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(DetectCamera, ChoosesTheCameraThePipelineIsBoundTo) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> index;
    std::string device;
    int expected_index;
  };
  const Case cases[] = {
      {"no index: first listed", std::nullopt, "", 0},
      {"index listed", 2, "", 2},
      {"index not listed: first, without a message", 7, "", 0},
      {"index 0 counts as present", 0, "", 0},
      {"remembered identity wins over the configured index", 0, "0c45:636d", 2},
      {"remembered identity not listed: first listed, as the pipeline falls back", 2, "dead:beef", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.cams = TWO;
    const auto r = detect_camera(c.index, 1280, 720, 30.0, c.device, s.sources());
    ASSERT_EQ(r.status, "detected");
    EXPECT_EQ(r.device_index, c.expected_index);
    ASSERT_EQ(s.links_asked.size(), 1u);
  }
}

TEST(DetectCamera, ProfileCarriesLiveValuesAndTheLinkAnswer) {
  Scripted s;
  s.cams = TWO;
  LogCapture logs;
  const auto r = detect_camera(2, 1280, 720, 29.97, "", s.sources());
  EXPECT_EQ(s.links_asked, (std::vector<std::string>{"0c45:636d@2-1"}));
  EXPECT_EQ(r.to_dict().dump(),
            R"({"status":"detected","vid":"0c45","pid":"636d","raw_name":"","device_index":2,"error":null,)"
            R"("profile":{"name":"USB camera 0c45:636d","vid":"0c45","pid":"636d","capture_width":1280,)"
            R"("capture_height":720,"fps":29,"usb":{"link_mbps":480,"link":"USB 2.0 High speed",)"
            R"("capable_mbps":5000,"capable":"USB 3 Gen 1","bcd_usb":800,"status":"connected","limited":true,)"
            R"("source":"sysfs"}}})");
  EXPECT_NE(logs.text().find("INFO: USB link for : USB 2.0 High speed (capable USB 3 Gen 1) LIMITED"),
            std::string::npos);

  const auto slow = detect_camera(0, 640, 480, 0.5, "", s.sources());
  EXPECT_EQ(slow.profile->fps, 0);
  EXPECT_EQ(slow.profile->name, "Brio");
}

TEST(DetectCamera, FailedLinkQueryStillDetects) {
  Scripted s;
  s.cams = TWO;
  s.link = Json{{"error", "cannot list /sys/bus/usb/devices"}};
  LogCapture logs;
  const auto r = detect_camera(0, 1920, 1080, 60.0, "", s.sources());
  EXPECT_EQ(r.status, "detected");
  EXPECT_EQ(r.to_dict()["profile"]["usb"].dump(), R"({"error":"cannot list /sys/bus/usb/devices"})");
  EXPECT_NE(logs.text().find("WARNING: USB link for Brio: cannot list /sys/bus/usb/devices"), std::string::npos);
}

TEST(DetectCamera, ListingFailureReachesTheCaller) {
  DetectionSources broken{[]() -> std::vector<Camera> { throw OsError("cannot list /sys/class/video4linux"); },
                          [](const std::string&, const std::string&, const std::optional<std::string>&) {
                            return Json::object();
                          }};
  EXPECT_THROW(detect_camera(0, 1920, 1080, 30.0, "", broken), OsError);
}

}  // namespace
}  // namespace velmora::camera
