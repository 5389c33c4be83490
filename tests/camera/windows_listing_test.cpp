/*
 * Pins how cameras are listed on Windows. enumerate_windows keeps the DirectShow devices whose
 * path carries a USB vendor and product id, and turns to the Plug and Play listing when none is
 * left. That listing runs PNP_SCRIPT in PowerShell through a ProcessRunner, and parse_pnp_output
 * makes a Camera of each usable line. No process is started here: ScriptedPlatform and the runner
 * lambdas supply the answers, and LogCapture shows which outcomes are logged.
 */
#include <gtest/gtest.h>

#include "camera/windows_listing.h"
#include "support/log_capture.h"

namespace velmora::camera {
namespace {

using velmora::testing::LogCapture;
using Id = std::optional<std::pair<std::string, std::string>>;

TEST(DeviceIdentity, DirectShowDevicePathPattern) {
  struct Case {
    const char* path;
    Id expected;
  };
  // The tags match in either letter case and the ids come out in lower case, so both spellings of
  // a path give the same identity. Half an identity counts as none.
  const Case cases[] = {
      {R"(\\?\usb#vid_0c45&pid_636d&mi_00#7&1f2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global)",
       Id{{"0c45", "636d"}}},
      {"\\\\?\\USB#VID_0C45&PID_636D&MI_00#...", Id{{"0c45", "636d"}}},
      {"vid_12345&pid_abcdef", Id{{"1234", "abcd"}}},        // digits beyond the fourth are ignored
      {"vid_zzzz&vid_1111&pid_2222&pid_3333", Id{{"1111", "2222"}}},  // nearest pid after the first good vid
      {"\\\\?\\usb#vid_0c45#only-a-vendor", std::nullopt},
      {"pid_636d&vid_0c45", std::nullopt},  // product id before the vendor id
      {"", std::nullopt},
      {"{virtual camera}\\global", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(usb_identity_in_device_path(c.path), c.expected);
  }
}

TEST(DeviceIdentity, DirectShowNames) {
  EXPECT_EQ(directshow_device_name(std::string("Brio"), 0), "Brio");
  // An empty name and an absent one are treated alike: both are replaced by one built from the
  // index.
  EXPECT_EQ(directshow_device_name(std::string(""), 3), "Camera 3");
  EXPECT_EQ(directshow_device_name(std::nullopt, 1), "Camera 1");
  const auto dev = directshow_device(2, std::nullopt, std::string("\\\\?\\usb#vid_046d&pid_085e#x"));
  EXPECT_EQ(dev.name, "Camera 2");
  EXPECT_EQ(dev.vid, "046d");
  EXPECT_FALSE(directshow_device(0, std::string("OBS"), std::nullopt).vid.has_value());
}

// Stands in for the system: walk is the DirectShow answer, pnp the fallback answer. The default
// camera in pnp makes a result that came from the fallback easy to recognise.
class ScriptedPlatform : public WindowsCameraPlatform {
 public:
  std::vector<DirectShowDevice> walk;
  std::vector<Camera> pnp{Camera{"aaaa", "bbbb", "from pnp", 0, std::nullopt}};
  // Counts the fallback calls, so a test can show that the fallback was not used.
  int pnp_calls = 0;
  std::vector<DirectShowDevice> directshow_devices() override { return walk; }
  std::vector<Camera> pnp_cameras() override {
    ++pnp_calls;
    return pnp;
  }
};

TEST(EnumerateWindows, VirtualCamerasAreLeftOutButKeepTheirPlace) {
  ScriptedPlatform p;
  p.walk = {directshow_device(0, std::string("OBS Virtual Camera"), std::string("{virtual}")),
            directshow_device(1, std::string("Brio"), std::string("usb#vid_046d&pid_085e#a")),
            directshow_device(2, std::string("Brio"), std::string("usb#vid_046d&pid_085e#b"))};
  LogCapture logs;
  const auto cams = enumerate_windows(p);
  ASSERT_EQ(cams.size(), 2u);
  // The index is the position in the full DirectShow walk, with the virtual camera still holding
  // 0. Numbering the remaining cameras afresh would make 0 point at the virtual one.
  EXPECT_EQ(cams[0].index, 1);
  EXPECT_EQ(cams[1].index, 2);
  // Two cameras of the same model share one key, so here only the index tells them apart.
  EXPECT_EQ(device_key(cams[0]), device_key(cams[1]));
  EXPECT_FALSE(cams[0].port.has_value());
  EXPECT_EQ(p.pnp_calls, 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(EnumerateWindows, FallsBackToThePnpListing) {
  {
    SCOPED_TRACE("only virtual cameras: warning with their number");
    ScriptedPlatform p;
    // One device has no path and the other a path without ids. Neither counts as a USB camera, but
    // both are in the number that the warning gives.
    p.walk = {directshow_device(0, std::string("OBS"), std::nullopt),
              directshow_device(1, std::string("NDI"), std::string("{x}"))};
    LogCapture logs;
    const auto cams = enumerate_windows(p);
    EXPECT_EQ(cams, p.pnp);
    EXPECT_NE(logs.text().find("WARNING: DirectShow enumerated 2 device(s) but none had a USB identity; "
                               "falling back to Get-PnpDevice"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("no device at all: no warning here");
    ScriptedPlatform p;
    LogCapture logs;
    EXPECT_EQ(enumerate_windows(p), p.pnp);
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(PnpListing, ScriptTextAndCommand) {
  // The fixed length makes an accidental change to the script fail here.
  EXPECT_EQ(PNP_SCRIPT.size(), 302u);
  // The byte 0x1f separates name and id in the output; parse_pnp_output relies on the same byte.
  EXPECT_NE(PNP_SCRIPT.find("$($_.FriendlyName)\x1f$id"), std::string::npos);
  const auto argv = pnp_command();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "powershell");
  EXPECT_EQ(argv[1], "-NoProfile");
  EXPECT_EQ(argv[2], "-NonInteractive");
  EXPECT_EQ(argv[3], "-Command");
  // The whole script travels as a single argument.
  EXPECT_EQ(argv[4], PNP_SCRIPT);
}

TEST(PnpListing, ParsesOutputLines) {
  // Kept as a separate string because a hex escape takes in every hex digit after it: written
  // directly before "ACPI", it would swallow the A and the C.
  const std::string US = "\x1f";
  const std::string out =
      "Integrated Webcam" + US + "ACPI\\INT3470\r\n"                       // no vid/pid: skipped, no number
      + "Arducam " + US + "USB\\VID_0C45&PID_636D&REV_0100&MI_00\r\n"       // name keeps its trailing space
      + US + "USB\\VID_1111&PID_2222\r\n"                                   // empty name: skipped
      + "No Hardware Id" + US + "\r\n"                                      // no id: skipped
      + "lower tags" + US + "USB\\vid_3333&pid_4444\n"                      // lower-case tags: skipped
      + "  Brio" + US + "USB\\VID_046d&PID_085E\u2028"                      // U+2028 ends a line
      + "Brio" + US + "USB\\VID_046D&PID_085E\n"                            // same model: both listed
      + "Caf\xc3\xa9 Cam" + US + "USB\\VID_ABCD&PID_EF01\xc2\xa0\n";         // trailing NBSP trimmed

  const auto cams = parse_pnp_output(out);
  ASSERT_EQ(cams.size(), 4u);
  // The skipped first line uses up no number, so this camera gets 0. Its trailing space stays
  // because the separator follows it, whereas the blanks at the start of the "  Brio" line are
  // trimmed.
  EXPECT_EQ(cams[0], (Camera{"0c45", "636d", "Arducam ", 0, std::nullopt}));
  EXPECT_EQ(cams[1], (Camera{"046d", "085e", "Brio", 1, std::nullopt}));
  EXPECT_EQ(cams[2], (Camera{"046d", "085e", "Brio", 2, std::nullopt}));
  // Non-ASCII names pass through unchanged as UTF-8 bytes.
  EXPECT_EQ(cams[3], (Camera{"abcd", "ef01", "Caf\xc3\xa9 Cam", 3, std::nullopt}));
  EXPECT_TRUE(parse_pnp_output("").empty());
}

TEST(PnpListing, FailuresGiveAnEmptyListAndAWarning) {
  LogCapture logs;
  const ProcessRunner missing = [](const std::vector<std::string>&, std::chrono::seconds) -> ProcessResult {
    throw ProcessLaunchError("powershell was not found");
  };
  EXPECT_TRUE(enumerate_windows_pnp(missing).empty());
  EXPECT_NE(logs.text().find("WARNING: Windows camera enumeration failed: powershell was not found"),
            std::string::npos);

  const ProcessRunner exit1 = [](const std::vector<std::string>&, std::chrono::seconds limit) {
    // The runner receives the time limit as an argument; the listing must ask for ten seconds.
    EXPECT_EQ(limit, std::chrono::seconds(10));
    // The output holds a valid camera line on purpose: with a non-zero exit code it must be
    // ignored, and the error text goes into the warning.
    return ProcessResult{1, "Cam\x1fUSB\\VID_0C45&PID_636D\n", "Get-PnpDevice : not recognized\n"};
  };
  EXPECT_TRUE(enumerate_windows_pnp(exit1).empty());
  EXPECT_NE(logs.text().find("WARNING: Get-PnpDevice returned 1: Get-PnpDevice : not recognized\n"), std::string::npos);

  const ProcessRunner nothing = [](const std::vector<std::string>&, std::chrono::seconds) {
    return ProcessResult{0, "", ""};
  };
  // The capture already holds the warnings from above, so only the change in their number counts.
  // A successful run without output means no cameras, which is not a failure.
  const auto before = logs.lines().size();
  EXPECT_TRUE(enumerate_windows_pnp(nothing).empty());
  EXPECT_EQ(logs.lines().size(), before);
}

}  // namespace
}  // namespace velmora::camera
