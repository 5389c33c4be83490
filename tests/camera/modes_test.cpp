/*
 * Checks the path from a driver's capability listing to the modes on offer. v4l2_caps reads
 * formats, sizes and frame intervals into CapabilityEntry values, modes_from_caps merges those
 * into sorted CameraMode values with whole-number rates, and ModeCache keeps finished lists by
 * device key. The V4L2 tests read a RecordedV4l2Device or a temporary directory, so they need no
 * camera. The last test looks at the real /dev and skips itself where a first video node exists.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "camera/modes.h"
#include "camera/v4l2_caps.h"
#include "camera_fixtures.h"
#include "core/errors.h"

namespace velmora::camera {
namespace {

using testing::RecordedV4l2Device;
using V = std::vector<std::string>;

CapabilityEntry entry(const char* fourcc, int w, int h, double min_interval_100ns, double max_interval_100ns) {
  // Rates as a DirectShow-style driver reports them: 10,000,000 over an interval in 100 ns units.
  auto rate = [](double interval) { return interval > 0 ? 1e7 / interval : 0.0; };
  // The longest interval gives the slowest rate, so the maximum interval fills fps_min: 166666 and
  // 416666 become a range of about 24 to 60.
  return {fourcc, w, h, rate(max_interval_100ns), rate(min_interval_100ns)};
}

TEST(ModesFromCaps, WorkedExample) {
  // The last entry has a shortest interval of 0, which makes its fastest rate 0, so 640x480 is
  // missing from the result. The third has no format name but still yields modes, with an empty
  // format list.
  const std::vector<CapabilityEntry> caps{
      entry("MJPG", 1920, 1080, 166666, 416666), entry("YUY2", 1920, 1080, 333333, 2000000),
      entry("YUY2", 1080, 1920, 333333, 333333), entry("", 1280, 720, 166833, 1000000),
      entry("MJPG", 640, 480, 0, 1000000)};
  // At 1920x1080 MJPG covers 24 to 60 and YUY2 covers 5 to 30. They meet at 30 and 24, where both
  // formats are listed and fps_max is the larger one, 60; 15 is reached by YUY2 alone and keeps
  // its 30. The portrait size comes last although it has as many pixels as the first.
  const std::vector<CameraMode> expected{
      {1920, 1080, 60, 60, V{"MJPG"}},         {1920, 1080, 30, 60, V{"MJPG", "YUY2"}},
      {1920, 1080, 24, 60, V{"MJPG", "YUY2"}}, {1920, 1080, 15, 30, V{"YUY2"}},
      {1280, 720, 60, 60, V{}},                {1280, 720, 30, 60, V{}},
      {1280, 720, 24, 60, V{}},                {1280, 720, 15, 60, V{}},
      {1080, 1920, 30, 30, V{"YUY2"}}};
  EXPECT_EQ(modes_from_caps(caps), expected);
  EXPECT_EQ(expected[1].to_json().dump(),
            R"({"width":1920,"height":1080,"fps":30,"fps_max":60,"formats":["MJPG","YUY2"]})");
}

TEST(ModesFromCaps, RatesOfOneEntry) {
  struct Case {
    const char* name;
    double fps_min, fps_max;
    std::vector<int> rates;  // fps of the resulting modes, in list order
  };
  // An entry offers its fastest rate, rounded with halves to even, plus the common rates within
  // its range. Both ends have slack: a slowest rate of 30.5 still admits 30, while a fastest of
  // 59.4 reaches only 59.9 and misses 60.
  const Case cases[] = {
      {"slowest 0.0 admits every common rate up to the fastest plus 0.5", 0.0, 30.0, {30, 24, 15}},
      {"29.97 gives 30", 10.0, 1e7 / 333667, {30, 24, 15}},
      {"59.94 gives 60", 59.94, 59.94, {60}},
      {"below 0.5 gives one mode at 0", 0.1, 0.4, {0}},
      {"30.6 gives 31 and still offers 30", 30.5, 30.6, {31, 30}},
      {"59.4 gives 59 and not 60", 59.4, 59.4, {59}},
      {"12.5 rounds to the even 12", 12.5, 12.5, {12}},
      {"13.5 rounds to the even 14", 13.5, 13.5, {14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> rates;
    for (const auto& m : modes_from_caps({{"MJPG", 640, 480, c.fps_min, c.fps_max}})) rates.push_back(m.fps);
    EXPECT_EQ(rates, c.rates);
  }
}

TEST(ModesFromCaps, SkipsUnusableEntriesAndOrdersShapes) {
  EXPECT_TRUE(modes_from_caps({}).empty());
  // A zero width, a negative height and a fastest rate of 0 each make an entry unusable; it is
  // dropped without an error.
  EXPECT_TRUE(modes_from_caps({{"MJPG", 0, 480, 30, 30}, {"MJPG", 640, -1, 30, 30}, {"MJPG", 640, 480, 30, 0}}).empty());

  // Square among the landscape sizes; portrait after every landscape size, even a smaller one;
  // equal areas at one rate keep the order of first appearance.
  const auto modes = modes_from_caps({{"A", 480, 640, 30, 30}, {"B", 1280, 720, 30, 30}, {"C", 960, 960, 30, 30},
                                      {"D", 320, 240, 30, 30}});
  std::vector<std::string> order;
  // Each entry has its own format name, so the first format tells which entry a mode came from.
  for (const auto& m : modes) order.push_back(m.formats.at(0));
  // B and C both have 921,600 pixels and keep their input order. A is larger than D but portrait,
  // so it goes last.
  EXPECT_EQ(order, (V{"B", "C", "D", "A"}));

  // One size listed per format and again per format block: one mode per rate, each format once.
  const auto merged = modes_from_caps({{"MJPG", 640, 480, 30, 30}, {"YUY2", 640, 480, 30, 30},
                                       {"MJPG", 640, 480, 30, 30}, {"", 640, 480, 30, 30}});
  ASSERT_EQ(merged.size(), 1u);
  // MJPG appears twice in the input but once here, and the entry without a format name adds
  // nothing to the list.
  EXPECT_EQ(merged[0].formats, (V{"MJPG", "YUY2"}));
}

TEST(ModeCache, CachesPerKeyAndNeverStoresFailures) {
  ModeCache cache;
  int reads = 0;
  std::vector<CapabilityEntry> answer{{"MJPG", 1280, 720, 30, 30}};
  bool fail = false;
  // The reader captures by reference, so the test can change the answer or make it fail between
  // calls. It counts before it throws, so failed reads count too.
  const CapsReader reader = [&](int index) {
    ++reads;
    if (fail) throw OsError("camera " + std::to_string(index) + ": cannot open /dev/video" + std::to_string(index));
    return answer;
  };

  EXPECT_EQ(cache.list(0, "aaaa:0001", reader).size(), 1u);
  answer = {};  // the index now points elsewhere: the cached list still answers
  // A different index with the same key is still a hit: the key alone decides.
  EXPECT_EQ(cache.list(7, "aaaa:0001", reader).size(), 1u);
  EXPECT_EQ(reads, 1);

  // An empty key reads the driver every time and stores nothing.
  answer = {{"MJPG", 640, 480, 30, 30}};
  cache.list(0, "", reader);
  cache.list(0, "", reader);
  EXPECT_EQ(reads, 3);

  // Nothing usable: the error names the index, and the next call reads again.
  answer = {{"MJPG", 640, 480, 0, 0}};
  try {
    cache.list(4, "bbbb:0002", reader);
    FAIL() << "expected an error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The driver of camera 4 listed no video modes");
  }
  fail = true;
  EXPECT_THROW(cache.list(4, "bbbb:0002", reader), OsError);
  fail = false;
  answer = {{"MJPG", 640, 480, 30, 30}};
  EXPECT_EQ(cache.list(4, "bbbb:0002", reader).size(), 1u);
  // Six reads: one for the first key, two for the empty key and three for bbbb:0002, because
  // neither the unusable listing nor the exception was stored.
  EXPECT_EQ(reads, 6);
}

TEST(V4l2Caps, DiscreteIntervalsGiveOnlyTheOfferedRates) {
  RecordedV4l2Device dev;
  const auto MJPG = V4L2_PIX_FMT_MJPEG, YUYV = V4L2_PIX_FMT_YUYV;
  // An interval is a fraction of a second, numerator first: 1/60 means 60 frames a second, and
  // 1001/30000 below means 29.97, which becomes a mode at 30.
  dev.add(MJPG, 1920, 1080, {RecordedV4l2Device::discrete_interval(1, 60), RecordedV4l2Device::discrete_interval(1, 30)});
  dev.add(YUYV, 1920, 1080, {RecordedV4l2Device::discrete_interval(1, 5)});
  dev.add(YUYV, 640, 480, {RecordedV4l2Device::discrete_interval(1001, 30000)});

  const auto caps = v4l2_caps(dev);
  // Each discrete interval becomes an entry of its own, 2 + 1 + 1, with equal slowest and fastest
  // rates. Merging 1/60 and 1/30 into one range would offer 24 frames a second, which this device
  // does not list.
  ASSERT_EQ(caps.size(), 4u);
  EXPECT_EQ(caps[0].fourcc, "MJPG");
  EXPECT_DOUBLE_EQ(caps[0].fps_max, 60.0);
  EXPECT_DOUBLE_EQ(caps[0].fps_min, 60.0);

  // 5 is not one of the common rates, but it is listed because it is the fastest rate of its
  // entry.
  const std::vector<CameraMode> expected{{1920, 1080, 60, 60, V{"MJPG"}},
                                         {1920, 1080, 30, 30, V{"MJPG"}},
                                         {1920, 1080, 5, 5, V{"YUYV"}},
                                         {640, 480, 30, 30, V{"YUYV"}}};
  EXPECT_EQ(modes_from_caps(caps), expected);
  // Only enumeration requests: no format was set and no stream started.
  EXPECT_EQ(dev.requests_seen, (std::set<unsigned long>{VIDIOC_ENUM_FMT, VIDIOC_ENUM_FRAMESIZES,
                                                         VIDIOC_ENUM_FRAMEINTERVALS}));
}

TEST(V4l2Caps, RangesAndSizesWithoutIntervals) {
  RecordedV4l2Device dev;
  const auto fmt = v4l2_fourcc('Y', 'U', '1', '2');
  // The shortest interval comes first, then the longest: 1/30 and 1/5 give a fastest rate of 30
  // and a slowest of 5.
  dev.add(fmt, 1280, 720, {RecordedV4l2Device::continuous_interval({1, 30}, {1, 5})});
  dev.add(fmt, 320, 240, {});
  dev.add(0x01020304u, 640, 360, {RecordedV4l2Device::discrete_interval(1, 15)});  // unprintable code

  const auto caps = v4l2_caps(dev);
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_DOUBLE_EQ(caps[0].fps_max, 30.0);
  EXPECT_DOUBLE_EQ(caps[0].fps_min, 5.0);
  // A size without intervals still yields an entry, with a fastest rate of 0, and it is
  // modes_from_caps that drops it.
  EXPECT_EQ(caps[1].fps_max, 0.0);
  // A code that cannot be printed becomes an empty name, yet the entry stays usable: its 640x360
  // mode at 15 appears below.
  EXPECT_EQ(caps[2].fourcc, "");

  std::vector<std::pair<int, int>> got;
  for (const auto& m : modes_from_caps(caps)) got.push_back({m.height, m.fps});
  // The range offers its fastest and the common rates inside it; a size without intervals none.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{720, 30}, {720, 24}, {720, 15}, {360, 15}}));
}

TEST(V4l2Caps, StepwiseSizesGiveTheirLargestAndSmallestSize) {
  RecordedV4l2Device dev;
  const auto fmt = V4L2_PIX_FMT_MJPEG;
  dev.formats = {fmt};
  v4l2_frmsizeenum range{};
  range.type = V4L2_FRMSIZE_TYPE_STEPWISE;
  // The order is smallest, largest and step, first for the width and then for the height.
  range.stepwise = {160, 1920, 16, 120, 1080, 8};
  dev.sizes[fmt] = {range};
  // Intervals are recorded per format and exact size, so both ends of the range need a record of
  // their own.
  dev.intervals[{fmt, 1920, 1080}] = {RecordedV4l2Device::discrete_interval(1, 30)};
  dev.intervals[{fmt, 160, 120}] = {RecordedV4l2Device::discrete_interval(1, 30)};
  const auto caps = v4l2_caps(dev);
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].width, 1920);
  EXPECT_EQ(caps[1].width, 160);
}

TEST(V4l2Caps, AbsentNodeAndBadIndexFailCleanly) {
  velmora::testing::TempDir dev_dir;
  try {
    v4l2_caps_of_index(3, dev_dir.path());
    FAIL() << "expected an error";
  } catch (const OsError& e) {
    const std::string what = e.what();
    // rfind with position 0 matches only at the start, so this checks a prefix: the message must
    // open with the camera number.
    EXPECT_EQ(what.rfind("camera 3: cannot open ", 0), 0u) << what;
    EXPECT_NE(what.find("video3"), std::string::npos);
  }
  // A negative index is refused as a bad value, unlike the missing node above, which is an
  // operating system error.
  EXPECT_THROW(v4l2_caps_of_index(-1, dev_dir.path()), ValueError);
  // A regular file in place of the node opens but is no V4L2 device.
  dev_dir.write("video0", "");
  EXPECT_THROW(v4l2_caps_of_index(0, dev_dir.path()), ValueError);
}

TEST(ListModes, FailsCleanlyOnThisMachineWithoutACamera) {
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "a camera is attached";
  // The empty key keeps this call out of the cache. Error is the type checked because only the
  // failure matters here, not its kind.
  EXPECT_THROW(list_modes(0, ""), Error);
}

}  // namespace
}  // namespace velmora::camera
