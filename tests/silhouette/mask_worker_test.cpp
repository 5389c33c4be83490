// The silhouette encode worker on its real thread, with a sink that records what it gets.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "silhouette/mask_worker.h"

namespace velmora::silhouette {
namespace {

using namespace std::chrono_literals;

// Records every frame; optionally holds the worker inside the sink until released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<cv::Mat, std::int64_t>> frames;
  bool hold = false;
  bool in_sink = false;
  bool throw_in_sink = false;

  MaskWorker::Sink sink() {
    return [this](std::vector<std::uint8_t> png, std::int64_t ts) {
      std::unique_lock lock(mu);
      frames.emplace_back(cv::imdecode(png, cv::IMREAD_UNCHANGED), ts);
      in_sink = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      in_sink = false;
      if (throw_in_sink) throw std::runtime_error("sink broke");
    };
  }
  bool wait_frames(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return frames.size() >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

cv::Mat mask(int w, int h, float v) { return cv::Mat(h, w, CV_32F, cv::Scalar(v)); }

bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(MaskWorker, ScalesRawMasksAndDeliversTheTimestamp) {
  Recorder rec;
  MaskWorker w(rec.sink(), nullptr, [] { return std::string("raw"); }, 0.5);
  w.submit(mask(1920, 1080, 0.5f), std::nullopt, 1234);
  ASSERT_TRUE(rec.wait_frames(1));
  std::lock_guard lock(rec.mu);
  const cv::Mat& f = rec.frames[0].first;
  EXPECT_EQ(f.cols, 960);
  EXPECT_EQ(f.rows, 540);
  EXPECT_EQ(f.type(), CV_8UC1);
  EXPECT_EQ(f.at<std::uint8_t>(100, 100), 128);
  EXPECT_EQ(rec.frames[0].second, 1234);
}

TEST(MaskWorker, NewestWinsWhileBusyAndRepeatsAreNotSent) {
  Recorder rec;
  rec.hold = true;
  MaskWorker w(rec.sink(), nullptr, [] { return std::string("raw"); }, 1.0);
  w.submit(mask(64, 48, 0.2f), std::nullopt, 1);
  ASSERT_TRUE(rec.wait_frames(1));  // the worker now sits in the sink
  w.submit(mask(64, 48, 0.3f), std::nullopt, 2);
  w.submit(mask(64, 48, 0.4f), std::nullopt, 3);
  EXPECT_EQ(w.dropped(), 1);
  rec.release();
  ASSERT_TRUE(rec.wait_frames(2));
  w.submit(mask(64, 48, 0.4f), std::nullopt, 4);  // same bytes again
  ASSERT_TRUE(eventually([&] { return w.repeats() == 1; }));
  w.submit(mask(64, 48, 0.9f), std::nullopt, 5);
  ASSERT_TRUE(rec.wait_frames(3));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.frames[1].second, 3);
  EXPECT_EQ(rec.frames[2].second, 5);
  EXPECT_EQ(w.dropped(), 1);
}

TEST(MaskWorker, CleanModeRunsTheFilterAndScalesTheMotion) {
  Recorder rec;
  auto filter = std::make_shared<MaskFilter>();
  MaskWorker w(rec.sink(), filter, {}, 0.5);
  cv::Mat m = mask(960, 540, 0.05f);
  cv::rectangle(m, cv::Rect(300, 100, 300, 300), cv::Scalar(0.9f), cv::FILLED);
  cv::rectangle(m, cv::Rect(20, 20, 8, 8), cv::Scalar(0.95f), cv::FILLED);  // a speck
  // 30 px/s of the full frame reaches the cleaner as 15 px/s of the 270-row stream image,
  // below its 16.2 px/s motion line, so the frame is cleaned; unscaled (30 > 32.4 * 0.5) it
  // would not be.
  w.submit(m, 30.0, 7);
  ASSERT_TRUE(rec.wait_frames(1));
  std::lock_guard lock(rec.mu);
  EXPECT_LT(rec.frames[0].first.at<std::uint8_t>(12, 12), 128);  // speck cleaned away
}

TEST(MaskWorker, TinyAndMalformedMasks) {
  Recorder rec;
  MaskWorker w(rec.sink(), nullptr, [] { return std::string("raw"); }, 0.1);
  w.submit(mask(3, 2, 1.0f), std::nullopt, 1);
  ASSERT_TRUE(rec.wait_frames(1));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.frames[0].first.size(), cv::Size(1, 1));
  }
  w.submit(mask(50, 1, 1.0f), std::nullopt, 2);  // one row: no mask
  w.submit(cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(1.0)), std::nullopt, 3);
  w.submit(mask(30, 20, 0.6f), std::nullopt, 4);
  ASSERT_TRUE(rec.wait_frames(2));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.frames.back().second, 4);
  }
  EXPECT_EQ(w.repeats(), 0);
  // Three-dimensional arrays with one length-1 axis are encoded as the plain mask they hold.
  const int hw1[] = {40, 30, 1};
  w.submit(cv::Mat(3, hw1, CV_32F, cv::Scalar::all(1.0)), std::nullopt, 5);
  ASSERT_TRUE(rec.wait_frames(3));
  const int one_hw[] = {1, 20, 60};
  w.submit(cv::Mat(3, one_hw, CV_32F, cv::Scalar::all(0.0)), std::nullopt, 6);
  ASSERT_TRUE(rec.wait_frames(4));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.frames[2].first.size(), cv::Size(3, 4));  // 30 x 40 at a scale of 0.1
  EXPECT_EQ(rec.frames[3].first.size(), cv::Size(6, 2));
}

TEST(MaskWorker, ASinkErrorStopsTheWorkerForGood) {
  Recorder rec;
  rec.throw_in_sink = true;
  MaskWorker w(rec.sink(), nullptr, [] { return std::string("raw"); }, 1.0);
  w.submit(mask(20, 20, 0.5f), std::nullopt, 1);
  ASSERT_TRUE(w.join_for(20.0));
  EXPECT_FALSE(w.alive());
  w.submit(mask(20, 20, 0.7f), std::nullopt, 2);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.frames.size(), 1u);
}

TEST(MaskWorker, StopWhileWaitingEndsAtOnce) {
  Recorder rec;
  MaskWorker w(rec.sink(), nullptr, {}, 1.0);
  EXPECT_TRUE(w.alive());
  EXPECT_DOUBLE_EQ(w.last_ms(), 0.0);
  w.stop();
  EXPECT_FALSE(w.alive());
  EXPECT_TRUE(w.join_for(20.0));
  w.submit(mask(20, 20, 0.5f), std::nullopt, 1);  // fills a slot nobody takes
  std::lock_guard lock(rec.mu);
  EXPECT_TRUE(rec.frames.empty());
}

}  // namespace
}  // namespace velmora::silhouette
