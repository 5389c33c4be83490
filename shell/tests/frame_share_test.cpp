// The shared-memory frame sender and reader, and the frame-rate windows of the offscreen shell.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "frame_share.h"
#include "frame_stats.h"

namespace velmora::shell {
namespace {

std::string unique_name(const char* what) { return std::string("t-") + what + "-" + std::to_string(::getpid()); }

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, v);
}

TEST(FrameShare, ReaderSeesEachPublishedFrameWithItsGeometryAndCounter) {
  FrameSender sender(unique_name("basic"));
  FrameReader reader(sender.name());
  EXPECT_FALSE(reader.read());  // nothing published yet
  const auto small = solid(4, 2, 7);
  sender.publish(small.data(), 4, 2, 1000);
  auto f = reader.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 4u);
  EXPECT_EQ(f->height, 2u);
  EXPECT_EQ(f->stride, 16u);
  EXPECT_EQ(f->pixel_format, PIXEL_FORMAT_BGRA);
  EXPECT_EQ(f->counter, 1u);
  EXPECT_EQ(f->timestamp_us, 1000);
  EXPECT_EQ(f->sender_pid, ::getpid());
  EXPECT_EQ(f->pixels, small);
  EXPECT_FALSE(reader.read(1));  // no newer frame
  // A larger frame grows the segment; the reader maps it again.
  const auto big = solid(1920, 1080, 9);
  sender.publish(big.data(), 1920, 1080, 2000);
  f = reader.read(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->counter, 2u);
  EXPECT_EQ(f->width, 1920u);
  EXPECT_EQ(f->pixels, big);
  EXPECT_EQ(reader.counter(), 2u);
}

TEST(FrameShare, NamesTakenByLiveSendersGetTheLowestFreeNumber) {
  const std::string base = unique_name("names");
  FrameSender a(base);
  FrameSender b(base);
  FrameSender c(base);
  EXPECT_EQ(a.name(), base);
  EXPECT_EQ(b.name(), base + "_1");
  EXPECT_EQ(c.name(), base + "_2");
  b.release();
  FrameSender d(base);
  EXPECT_EQ(d.name(), base + "_1");
  // Characters outside the portable set do not reach the object name.
  EXPECT_EQ(frame_segment_name("a/b c"), "/velmora-frames.a_b_c");
  EXPECT_THROW(frame_segment_name(""), std::invalid_argument);
}

TEST(FrameShare, ASegmentLeftByAnEndedSenderIsTakenOver) {
  const std::string name = unique_name("stale");
  const pid_t child = ::fork();
  if (child == 0) {
    // Ends without releasing: the segment stays behind with the child's pid in it.
    auto* s = new FrameSender(name);
    (void)s;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  FrameSender again(name);
  EXPECT_EQ(again.name(), name);
}

TEST(FrameShare, OtherSegmentsAreRefused) {
  const std::string name = unique_name("foreign");
  const std::string segment = frame_segment_name(name);
  const int fd = ::shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  EXPECT_THROW(FrameReader{name}, std::runtime_error);
  ::shm_unlink(segment.c_str());
  EXPECT_THROW(FrameReader{name}, std::runtime_error);  // no segment at all
}

TEST(FrameShare, AReaderInAnotherProcessNeverKeepsATornFrame) {
  // Every frame is one byte value throughout, the counter's low byte: a torn copy would mix two.
  const std::string name = unique_name("torn");
  FrameSender sender(name);
  const std::uint32_t w = 256, h = 64;
  const auto first = solid(w, h, 1);
  sender.publish(first.data(), w, h, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    FrameReader reader(name);
    std::uint64_t last = 0;
    int checked = 0;
    while (checked < 400) {
      auto f = reader.read(last);
      if (!f) continue;
      const std::uint8_t v = static_cast<std::uint8_t>(f->counter & 0xff);
      for (const auto b : f->pixels) {
        if (b != v) ::_exit(3);
      }
      if (f->counter <= last) ::_exit(4);
      last = f->counter;
      ++checked;
    }
    ::_exit(0);
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 4);
  int status = 0;
  for (std::uint64_t n = 2; ::waitpid(child, &status, WNOHANG) == 0; ++n) {
    std::memset(frame.data(), static_cast<int>(n & 0xff), frame.size());
    sender.publish(frame.data(), w, h, static_cast<std::int64_t>(n));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FrameStats, WindowsOfAtLeastOneSecond) {
  struct Case {
    const char* name;
    int frames;          // frames counted, evenly from t0 to t0 + span_ms
    std::uint64_t span;  // the time of the last frame after the first
    int cpu_at;          // index of the one CPU frame, -1 for none
    int fps;
    const char* path;
  };
  const Case cases[] = {
      {"61 frames over 1000 ms", 61, 1000, -1, 61, "gpu"},
      {"60 frames over 1016 ms", 60, 1016, -1, 59, "gpu"},
      {"one CPU frame makes the window cpu", 60, 1000, 30, 60, "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStats stats;
    std::optional<FrameRateReport> report;
    for (int i = 0; i < c.frames; ++i) {
      const std::uint64_t t = 5000 + (c.frames > 1 ? c.span * i / (c.frames - 1) : 0);
      const auto r = stats.count(i == c.cpu_at, t);
      if (i + 1 < c.frames) EXPECT_FALSE(r) << "frame " << i;
      else report = r;
    }
    ASSERT_TRUE(report);
    EXPECT_EQ(report->fps, c.fps);
    EXPECT_EQ(report->path, c.path);
  }
  // The next window starts empty: all GPU again, and a pause closes a window of one frame.
  FrameStats stats;
  stats.count(true, 100);
  ASSERT_TRUE(stats.count(false, 1100));
  const auto after_pause = stats.count(false, 11100);
  ASSERT_TRUE(after_pause);
  EXPECT_EQ(after_pause->fps, 0);
  EXPECT_EQ(after_pause->path, "gpu");
}

}  // namespace
}  // namespace velmora::shell
