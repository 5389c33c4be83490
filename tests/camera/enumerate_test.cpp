#include <gtest/gtest.h>

#include "camera/enumerate.h"
#include "camera_fixtures.h"
#include "support/log_capture.h"

namespace velmora::camera {
namespace {

using testing::FakeSysfs;
using velmora::testing::LogCapture;

TEST(EnumerateLinux, MissingClassDirectoryGivesEmptyList) {
  FakeSysfs fs;
  EXPECT_TRUE(enumerate_linux(fs.class_dir()).empty());
}

TEST(EnumerateLinux, ListsUsbCaptureNodesWithIdentityNameAndPort) {
  FakeSysfs fs;
  fs.usb_device("pci0000:00/usb2/2-2", "0C45\n", "636D\n");
  fs.plain_dir("pci0000:00/usb2/2-2/2-2:1.0/video4linux/video0");
  fs.node("video0", "pci0000:00/usb2/2-2/2-2:1.0/video4linux/video0", "USB Camera: Arducam\n");

  const auto cams = enumerate_linux(fs.class_dir());
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0], (Camera{"0c45", "636d", "USB Camera: Arducam", 0, std::string("2-2")}));
}

// No node is asked what it is: a camera's metadata node is a record of its own too, with the
// camera's identity and port, and listing opens no device and logs nothing.
TEST(EnumerateLinux, EveryNodeOfACameraIsListedWithoutOpeningOrLogging) {
  FakeSysfs fs;
  fs.usb_device("usb1/1-4", "046d", "085e");
  fs.plain_dir("usb1/1-4/1-4:1.0");
  fs.node("video0", "usb1/1-4/1-4:1.0", "Logitech BRIO");
  fs.node("video1", "usb1/1-4/1-4:1.0", "Logitech BRIO");
  LogCapture logs("DEBUG");

  const auto cams = enumerate_linux(fs.class_dir());
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0].index, 0);
  EXPECT_EQ(cams[1].index, 1);
  EXPECT_EQ(cams[0].port, cams[1].port);
  EXPECT_EQ(device_key(cams[0]), device_key(cams[1]));
  EXPECT_EQ(logs.text(), "");
}

TEST(EnumerateLinux, SortsByEntryNameAsText) {
  FakeSysfs fs;
  fs.usb_device("usb1/1-1", "1111", "0001");
  fs.plain_dir("usb1/1-1/1-1:1.0");
  for (const char* n : {"video10", "video2", "video9", "video0", "video1"}) fs.node(n, "usb1/1-1/1-1:1.0", n);

  std::vector<int> order;
  for (const auto& c : enumerate_linux(fs.class_dir())) order.push_back(c.index);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 10, 2, 9}));
}

TEST(EnumerateLinux, SkipsEntriesThatAreNotUsbVideoNodes) {
  FakeSysfs fs;
  fs.usb_device("usb1/1-1", "1111", "0001");
  fs.plain_dir("usb1/1-1/1-1:1.0");
  fs.node("videoX", "usb1/1-1/1-1:1.0", "bad number");
  fs.node("v4l-subdev0", "usb1/1-1/1-1:1.0", "not a video node");
  fs.node("video3", "platform/not-usb", "dangling link");
  fs.plain_dir("platform/vivid");
  fs.node("video4", "platform/vivid", "not USB");
  // The USB device sits 8 levels above the link's target: beyond the 8 directories examined.
  fs.plain_dir("usb1/1-1/a/b/c/d/e/f/g/h");
  fs.node("video5", "usb1/1-1/a/b/c/d/e/f/g/h", "nested too deep");
  // 7 levels above: the last directory examined.
  fs.plain_dir("usb1/1-1/a/b/c/d/e/f/g");
  fs.node("video6", "usb1/1-1/a/b/c/d/e/f/g", "deepest found");

  const auto cams = enumerate_linux(fs.class_dir());
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].name, "deepest found");
  EXPECT_EQ(cams[0].port, "1-1");
}

TEST(EnumerateLinux, NameFileRules) {
  FakeSysfs fs;
  fs.usb_device("usb1/1-1", "abcd", "ef01");
  fs.plain_dir("usb1/1-1/1-1:1.0");
  fs.node("video0", "usb1/1-1/1-1:1.0", "Mixed Case Cam\n");
  fs.node("video1", "usb1/1-1/1-1:1.0", nullptr);
  fs.node("video2", "usb1/1-1/1-1:1.0", "  \n\t");

  const auto cams = enumerate_linux(fs.class_dir());
  ASSERT_EQ(cams.size(), 3u);
  EXPECT_EQ(cams[0].name, "Mixed Case Cam");
  EXPECT_EQ(cams[1].name, "video1");
  EXPECT_EQ(cams[2].name, "");
}

TEST(EnumerateLinux, IdFilesMustBeRegularFiles) {
  FakeSysfs fs;
  // idProduct is a directory here, so the device directory does not qualify and the walk goes
  // on upward to the real device above it.
  fs.usb_device("usb1/1-1", "1111", "2222");
  fs.usb_device("usb1/1-1/1-1.3", "3333", "");
  std::filesystem::create_directories(fs.root() / "devices/usb1/1-1/1-1.3/idProduct");
  fs.plain_dir("usb1/1-1/1-1.3/1-1.3:1.0");
  fs.node("video0", "usb1/1-1/1-1.3/1-1.3:1.0", "cam");
  const auto cams = enumerate_linux(fs.class_dir());
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(device_key(cams[0]), "1111:2222");
  EXPECT_EQ(cams[0].port, "1-1");
}

}  // namespace
}  // namespace velmora::camera
