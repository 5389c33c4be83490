/*
 * Pins how the speed of a camera's USB connection is worked out from a Windows hub's answer about
 * a port or from the Linux sysfs files. Both sources lead to the same set of result keys, where
 * limited means that the link is slower than the device could run. The hub tests feed raw numbers
 * and a packed buffer, the Linux tests build FakeSysfs trees. Failures come back as an object
 * holding only an error, and usb_link_at adds a log warning unless the camera is simply absent.
 */
#include <gtest/gtest.h>

#include "camera/usb_link.h"
#include "camera_fixtures.h"
#include "support/log_capture.h"

namespace velmora::camera {
namespace {

using testing::FakeSysfs;
using velmora::testing::LogCapture;

TEST(UsbResult, NamesRatesAndLimited) {
  // limited is not passed in but follows from the two speeds: 480 is below 5000. The BCD version
  // 0x0320 appears in the JSON as the plain number 800.
  const auto r = usb_result(480, 5000, 0x0320, "connected", "sysfs");
  EXPECT_EQ(r.to_json().dump(),
            R"({"link_mbps":480,"link":"USB 2.0 High speed","capable_mbps":5000,"capable":"USB 3 Gen 1",)"
            R"("bcd_usb":800,"status":"connected","limited":true,"source":"sysfs"})");
  EXPECT_EQ(link_name(12), "USB 1.1 Full speed");
  EXPECT_EQ(link_name(10000), "USB 3 Gen 2");
  EXPECT_EQ(link_name(20000), "USB 3 Gen 2x2");
  // A speed without a name of its own falls back to the bare number, and so does 0, the value for
  // an unknown speed code.
  EXPECT_EQ(link_name(2), "2 Mbit/s");
  EXPECT_EQ(link_name(0), "0 Mbit/s");
}

TEST(HubAnswer, DecodeRules) {
  struct Case {
    const char* name;
    std::uint32_t status;
    int speed;
    std::uint32_t flags;
    int link, capable;
    bool limited;
    const char* st;
  };
  // The speed code gives the base link, and the flags can raise it: bit 1 to 5000 and bit 4 to
  // 10000. Bits 2 and 8 do the same for what the device is capable of. In the first row code 2
  // means 480 and flag 2 means 5000, so the link is limited. With no flags, capable equals the
  // link.
  const Case cases[] = {
      {"USB 3 camera on a USB 2 port", 1, 2, 2, 480, 5000, true, "connected"},
      {"USB 3 camera on a USB 3 port", 1, 2, 1 | 2, 5000, 5000, false, "connected"},
      {"SuperSpeedPlus-capable at SuperSpeed", 1, 3, 1 | 2 | 8, 5000, 10000, true, "connected"},
      {"SuperSpeedPlus link", 1, 3, 1 | 2 | 4 | 8, 10000, 10000, false, "connected"},
      {"USB 2 camera", 1, 2, 0, 480, 480, false, "connected"},
      {"USB 2 device on a Full-speed port", 1, 1, 0, 12, 12, false, "connected"},
      {"low speed reads 2", 1, 0, 0, 2, 2, false, "connected"},
      {"unknown speed code reads 0", 1, 7, 0, 0, 0, false, "connected"},
      {"a port that is not connected", 2, 2, 0, 480, 480, false, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version stays at 0x0200 in every row, so a capable speed of 5000 or more can only come
    // from the flags.
    const auto r = decode_hub_answer(HubPortAnswer{c.status, c.speed, 0x0200, c.flags});
    EXPECT_EQ(r.link_mbps, c.link);
    EXPECT_EQ(r.capable_mbps, c.capable);
    EXPECT_EQ(r.limited, c.limited);
    EXPECT_EQ(r.status, c.st);
    EXPECT_EQ(r.source, "hub");
  }
}

TEST(HubAnswer, PackedBufferOffsetsAndWindowsKeys) {
  std::vector<std::uint8_t> buf(755, 0);
  // The version is stored low byte first: 0x20 then 0x03 reads as 0x0320.
  buf[6] = 0x20;
  buf[7] = 0x03;
  buf[23] = 2;
  buf[31] = 1;  // packed: the status starts at byte 31
  const auto q = parse_node_connection_info(buf, 2);
  EXPECT_EQ(q.bcd_usb, 0x0320);
  EXPECT_EQ(q.speed, 2);
  EXPECT_EQ(q.status, 1u);
  // 20 bytes end before the speed at byte 23, so the parser must refuse the buffer instead of
  // reading past it.
  EXPECT_THROW(parse_node_connection_info(std::vector<std::uint8_t>(20), 0), ValueError);

  auto r = decode_hub_answer(q);
  r.instance_id = "USB\\VID_0C45&PID_636D\\5&2a";
  r.hub = "USB\\ROOT_HUB30\\4&1";
  r.port = 3;
  // Eight common keys plus instance_id, hub and port, which are set only on this path; the sysfs
  // answer below has just the eight.
  EXPECT_EQ(r.to_json().size(), 11u);
  // Keys keep the order in which they were added; sorted by name, bcd_usb would come first.
  EXPECT_EQ(r.to_json().items().begin().key(), "link_mbps");
}

TEST(HubAnswer, InstanceSelection) {
  const std::vector<std::string> ids{"USB\\VID_046D&PID_085E&MI_00\\6&1", "USB\\VID_046D&PID_085E\\SERIAL1",
                                     "usb\\vid_046d&pid_085e\\serial2", "USB\\VID_046D&PID_0850\\X"};
  // The first entry names one interface (MI_00) of the device and is passed over. Letter case is
  // ignored in the match, but the id is returned as it was spelled.
  EXPECT_EQ(select_usb_instance(ids, "046d", "085e"), "USB\\VID_046D&PID_085E\\SERIAL1");
  EXPECT_EQ(select_usb_instance({ids[0], ids[2]}, "046d", "085e"), "usb\\vid_046d&pid_085e\\serial2");
  EXPECT_EQ(select_usb_instance({ids[0]}, "046d", "085e"), std::nullopt);
}

TEST(UsbLinkLinux, LinkFromSysfs) {
  struct Case {
    const char* name;
    const char* speed;
    const char* version;
    int link, capable, bcd;
    bool limited;
  };
  // The version text is turned into BCD digits, " 3.20" into 0x0320, and sets the capable speed:
  // 5000 from USB 3 on, while 2.10 stays at 480. A faster link lifts it, so 10000 on a 3.20 device
  // is not limited.
  const Case cases[] = {
      {"USB 3 device on a 480 link", "480\n", " 3.20\n", 480, 5000, 0x0320, true},
      {"USB 2 device on a 480 link", "480\n", " 2.00\n", 480, 480, 0x0200, false},
      {"USB 3.2 device on a 10000 link", "10000\n", " 3.20\n", 10000, 10000, 0x0320, false},
      {"USB 1.1 device on a 12 link", "12\n", " 1.10\n", 12, 12, 0x0110, false},
      {"USB 2.1 device", "480\n", " 2.10\n", 480, 480, 0x0210, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, because all rows use the same port name.
    FakeSysfs fs;
    fs.usb_device("usb2/2-2", "0c45", "636d", c.speed, c.version);
    const auto j = usb_link_linux("0c45", "636d", std::string("2-2"), fs.usb_devices_dir());
    EXPECT_EQ(j["link_mbps"], c.link);
    EXPECT_EQ(j["capable_mbps"], c.capable);
    EXPECT_EQ(j["bcd_usb"], c.bcd);
    EXPECT_EQ(j["limited"], c.limited);
    EXPECT_EQ(j["status"], "connected");
    EXPECT_EQ(j["source"], "sysfs");
    EXPECT_EQ(j.size(), 8u);
  }
}

TEST(UsbLinkLinux, FindsTheDevice) {
  FakeSysfs fs;
  fs.usb_device("usb1", "1d6b", "0002");        // root hub
  fs.plain_dir("usb1/1-0:1.0");                 // interface entries have no id files
  // This device has other ids and a slower link than the one searched for, so the speed tells
  // which was read: 480 is port 1-3, 5000 is port 2-1.
  fs.usb_device("usb1/1-3", "046d", "085e", "480\n", " 3.20\n");
  fs.usb_device("usb2", "1d6b", "0003", "5000\n", " 3.10\n");
  fs.usb_device("usb2/2-1", "0c45", "636d", "5000\n", " 3.20\n");
  // Puts the interface entry among the devices, where the scan must pass over it although it has
  // no id files.
  std::filesystem::create_directory_symlink(fs.root() / "devices/usb1/1-0:1.0", fs.usb_devices_dir() / "1-0:1.0");
  const auto root = fs.usb_devices_dir();

  // A port naming an existing device is used without comparing ids.
  EXPECT_EQ(usb_link_linux("0c45", "636d", std::string("1-3"), root)["link_mbps"], 480);
  // A port that no longer exists falls back to the scan by vid and pid.
  EXPECT_EQ(usb_link_linux("0c45", "636d", std::string("3-9"), root)["link_mbps"], 5000);
  EXPECT_EQ(usb_link_linux("0c45", "636d", std::nullopt, root)["link_mbps"], 5000);
  // An empty port counts as no port; joined to the path, it would name the devices directory
  // itself.
  EXPECT_EQ(usb_link_linux("0c45", "636d", std::string(""), root)["link_mbps"], 5000);
  // Nothing matches.
  EXPECT_EQ(usb_link_linux("dead", "beef", std::nullopt, root).dump(),
            Json({{"error", "no USB device dead:beef under " + root.string()}}).dump());
}

TEST(UsbLink, FailuresBecomeTheErrorFormWithOneWarning) {
  FakeSysfs fs;
  fs.usb_device("usb1/1-1", "abcd", "0001", "1.5\n", " 1.10\n");  // low speed: not a whole number
  fs.usb_device("usb1/1-2", "abcd", "0002", "480\n", " 2.0\n");   // one minor digit
  fs.usb_device("usb1/1-4", "abcd", "0004", "", " 2.00\n");       // no speed file
  const auto root = fs.usb_devices_dir();

  LogCapture logs;
  for (const char* pid : {"0001", "0002", "0004"}) {
    SCOPED_TRACE(pid);
    // Unlike usb_link_linux, this call gets trees that cannot be read properly, and each must end
    // in an error object, not an exception.
    const auto j = usb_link_at(root, "abcd", pid, std::nullopt);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_TRUE(j.contains("error"));
  }
  EXPECT_EQ(logs.lines().size(), 3u);
  EXPECT_NE(logs.text().find("WARNING: USB link query failed for abcd:0001: "), std::string::npos);

  // A camera that is not present is no failure: no warning.
  EXPECT_TRUE(usb_link_at(root, "ffff", "ffff", std::nullopt).contains("error"));
  // A missing devices directory is one.
  EXPECT_TRUE(usb_link_at(fs.root() / "nowhere", "abcd", "0001", std::nullopt).contains("error"));
  // Three unreadable devices and the missing directory make four; the absent camera added none.
  EXPECT_EQ(logs.lines().size(), 4u);
}

}  // namespace
}  // namespace velmora::camera
