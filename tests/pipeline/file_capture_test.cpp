// The bench file camera: frames on the ticks of their rate (deadlines, so the decode does not
// stretch the interval), taken on the tick and decoded after it, and the file played again from
// its start at the end. A short video in a temporary folder and a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <opencv2/videoio.hpp>

#include "pipeline/pipeline_deps.h"
#include "support/temp_dir.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;

// Three frames of flat grey levels 40, 120 and 200.
fs::path three_frame_video(const fs::path& dir) {
  const fs::path path = dir / "three.avi";
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(64, 48));
  for (int level : {40, 120, 200}) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(level)));
  return path;
}

struct VirtualTime {
  double now = 100.0;
  std::vector<double> waits;
};

std::unique_ptr<CaptureSource> open_paced(const fs::path& video, VirtualTime& t, double fps) {
  return open_file_capture(
      video.string(),
      [&t](double s) {
        t.waits.push_back(s);
        t.now += s;
      },
      [&t] { return t.now; }, fps);
}

int level_of(const cv::Mat& frame) { return static_cast<int>(cv::mean(frame)[0] + 0.5); }

TEST(FileCapture, FramesArriveOnTheirTicksWhateverTheWorkInBetween) {
  testing::TempDir dir;
  VirtualTime t;
  auto cap = open_paced(three_frame_video(dir.path()), t, 60.0);
  ASSERT_TRUE(cap->is_opened());
  EXPECT_DOUBLE_EQ(cap->get(cv::CAP_PROP_FPS), 60.0);
  // The first frame at once; each later one on its tick, whatever the work in between took.
  std::vector<double> arrivals;
  for (double work : {0.004, 0.010, 0.0, 0.016}) {
    ASSERT_TRUE(cap->grab());
    arrivals.push_back(t.now);
    ASSERT_TRUE(cap->retrieve());
    t.now += work;
  }
  for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_NEAR(arrivals[i] - arrivals[0], i / 60.0, 1e-9) << i;
  // More than a period late: the ticks start again from now, with no burst to catch up.
  t.now += 0.1;
  const double late = t.now;
  ASSERT_TRUE(cap->grab());
  EXPECT_DOUBLE_EQ(t.now, late);
  ASSERT_TRUE(cap->grab());
  EXPECT_NEAR(t.now - late, 1 / 60.0, 1e-9);
}

TEST(FileCapture, PlaysTheFileAgainFromItsStart) {
  testing::TempDir dir;
  VirtualTime t;
  auto cap = open_paced(three_frame_video(dir.path()), t, 30.0);
  std::vector<int> levels;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(cap->grab());
    const auto frame = cap->retrieve();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), cv::Size(64, 48));
    levels.push_back(level_of(*frame));
  }
  const std::vector<int> a{levels[0], levels[1], levels[2]};
  EXPECT_NEAR(a[0], 40, 3);
  EXPECT_NEAR(a[1], 120, 3);
  EXPECT_NEAR(a[2], 200, 3);
  EXPECT_EQ((std::vector<int>{levels[3], levels[4], levels[5], levels[6]}),
            (std::vector<int>{a[0], a[1], a[2], a[0]}));
}

// Five frames of grey levels 20 to 180, the third one damaged in the file: its JPEG start marker
// is gone, so it cannot be decoded.
fs::path video_with_a_damaged_frame(const fs::path& dir) {
  const fs::path path = dir / "damaged.avi";
  {
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(64, 48));
    for (int level : {20, 60, 100, 140, 180}) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(level)));
  }
  std::string bytes = testing::TempDir::read(path);
  std::size_t at = 0;
  for (int frame = 0; frame < 3; ++frame) {
    at = bytes.find("\xFF\xD8\xFF", frame == 0 ? 0 : at + 1);
    if (at == std::string::npos) throw std::runtime_error("the video holds fewer than three JPEG frames");
  }
  bytes[at] = bytes[at + 1] = '\0';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

TEST(FileCapture, ADamagedFrameIsOneLostFrameAndTheFileGoesOn) {
  testing::TempDir dir;
  VirtualTime t;
  auto cap = open_paced(video_with_a_damaged_frame(dir.path()), t, 30.0);
  ASSERT_TRUE(cap->is_opened());
  std::vector<int> levels;  // -1: no frame
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(cap->grab());
    const auto frame = cap->retrieve();
    levels.push_back(frame ? (level_of(*frame) + 10) / 20 * 20 : -1);  // to the nearest written level
  }
  // Every frame after the damaged one arrives; the file starts again only at its end.
  EXPECT_EQ(levels, (std::vector<int>{20, 60, -1, 140, 180, 20, 60, -1}));
}

}  // namespace
}  // namespace velmora::pipeline
