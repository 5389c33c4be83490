#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <opencv2/imgcodecs.hpp>

#include "camera/camera_stream.h"
#include "support/log_capture.h"

namespace velmora::camera {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LogCapture;

// Generous bound for waiting on an event that happens as soon as the worker thread runs; never a
// pause the test relies on.
constexpr auto WAIT = 30s;

// A sink that records every picture and can hold the worker inside the sink until released.
class RecordingSink {
 public:
  struct Picture {
    cv::Mat image;
    std::int64_t ts_ms;
  };

  CameraStreamWorker::Sink sink() {
    return [this](std::vector<std::uint8_t> jpeg, std::int64_t ts) {
      std::unique_lock lock(mu_);
      pictures_.push_back({cv::imdecode(jpeg, cv::IMREAD_COLOR), ts});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
      if (throw_) throw std::runtime_error("the stream's consumer went away");
    };
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  void throw_on_call() { throw_ = true; }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, WAIT, [&] { return pictures_.size() >= n; });
  }
  std::vector<Picture> pictures() {
    std::lock_guard lock(mu_);
    return pictures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Picture> pictures_;
  bool holding_ = false;
  std::atomic<bool> throw_{false};
};

// Left half blue, right half red, so a mirror shows as red on the left.
cv::Mat split_frame(int w, int h) {
  cv::Mat f(h, w, CV_8UC3, cv::Scalar(255, 0, 0));
  f(cv::Rect(w / 2, 0, w - w / 2, h)).setTo(cv::Scalar(0, 0, 255));
  return f;
}

TEST(CameraStreamWorker, FullHdWithDefaultsBecomesAMirrored720pJpeg) {
  RecordingSink rec;
  CameraStreamWorker worker(rec.sink());
  EXPECT_EQ(worker.last_ms(), 0.0);
  worker.submit(split_frame(1920, 1080), 1700000000123);
  ASSERT_TRUE(rec.wait_for_count(1));
  const auto pic = rec.pictures()[0];
  EXPECT_EQ(pic.ts_ms, 1700000000123);
  ASSERT_EQ(pic.image.cols, 1280);
  ASSERT_EQ(pic.image.rows, 720);
  const auto left = pic.image.at<cv::Vec3b>(360, 100), right = pic.image.at<cv::Vec3b>(360, 1180);
  EXPECT_GT(left[2], 200);  // red now on the left
  EXPECT_LT(left[0], 60);
  EXPECT_GT(right[0], 200);
  EXPECT_GT(worker.last_ms(), 0.0);
  EXPECT_TRUE(worker.alive());
  worker.stop();
  EXPECT_TRUE(worker.join_for(WAIT));
}

TEST(CameraStreamWorker, ScalesDownOnlyWithHeightRoundedToEven) {
  struct Case {
    int w, h, stream_width, out_w, out_h;
  };
  const Case cases[] = {{1280, 720, 1280, 1280, 720}, {640, 480, 1280, 640, 480}, {640, 480, 0, 640, 480},
                        {640, 480, -1, 640, 480},     {2560, 1441, 1280, 1280, 720}, {2560, 1443, 1280, 1280, 722}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at width " + std::to_string(c.stream_width));
    RecordingSink rec;
    CameraStreamWorker worker(rec.sink(), c.stream_width, 90);
    worker.submit(split_frame(c.w, c.h), 1);
    ASSERT_TRUE(rec.wait_for_count(1));
    EXPECT_EQ(rec.pictures()[0].image.cols, c.out_w);
    EXPECT_EQ(rec.pictures()[0].image.rows, c.out_h);
  }
}

TEST(CameraStreamWorker, NewestFrameReplacesTheOneWaiting) {
  RecordingSink rec;
  rec.hold();
  CameraStreamWorker worker(rec.sink(), 320, 80);
  worker.submit(split_frame(64, 48), 1);
  ASSERT_TRUE(rec.wait_for_count(1));  // frame 1 is inside the sink now

  worker.submit(split_frame(64, 48), 2);  // waits, not counted
  EXPECT_EQ(worker.dropped(), 0);
  worker.submit(split_frame(64, 48), 3);
  worker.submit(split_frame(64, 48), 4);
  EXPECT_EQ(worker.dropped(), 2);

  rec.release();
  ASSERT_TRUE(rec.wait_for_count(2));
  worker.stop();
  ASSERT_TRUE(worker.join_for(WAIT));
  const auto pics = rec.pictures();
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[1].ts_ms, 4);
}

TEST(CameraStreamWorker, StopDiscardsTheWaitingFrameAndFinishesTheCurrentOne) {
  RecordingSink rec;
  rec.hold();
  CameraStreamWorker worker(rec.sink(), 0, 80);
  worker.submit(split_frame(64, 48), 1);
  ASSERT_TRUE(rec.wait_for_count(1));
  worker.submit(split_frame(64, 48), 2);
  worker.stop();  // returns although the sink is still blocked
  EXPECT_FALSE(worker.alive());
  worker.stop();  // idempotent
  worker.submit(split_frame(64, 48), 3);
  rec.release();
  ASSERT_TRUE(worker.join_for(WAIT));
  EXPECT_EQ(rec.pictures().size(), 1u);
}

TEST(CameraStreamWorker, ReplacedWhileItsSinkBlocksTheThreadKeepsWhatItUses) {
  auto rec = std::make_shared<RecordingSink>();
  rec->hold();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto done_mu = std::make_shared<std::mutex>();
  auto done_cv = std::make_shared<std::condition_variable>();
  auto worker = std::make_unique<CameraStreamWorker>(
      [rec, finished, done_mu, done_cv, inner = rec->sink()](std::vector<std::uint8_t> jpeg, std::int64_t ts) {
        inner(std::move(jpeg), ts);
        std::lock_guard lock(*done_mu);
        *finished = true;
        done_cv->notify_all();
      },
      0, 80);
  worker->submit(split_frame(64, 48), 1);
  ASSERT_TRUE(rec->wait_for_count(1));

  worker.reset();  // the pipeline drops the old worker; this must neither block nor terminate
  auto replacement = std::make_unique<CameraStreamWorker>(rec->sink(), 0, 80);
  rec->release();
  std::unique_lock lock(*done_mu);
  EXPECT_TRUE(done_cv->wait_for(lock, WAIT, [&] { return finished->load(); }));
}

TEST(CameraStreamWorker, FirstSinkErrorStopsTheWorkerForGood) {
  LogCapture logs;
  RecordingSink rec;
  rec.throw_on_call();
  CameraStreamWorker worker(rec.sink(), 0, 80);
  worker.submit(split_frame(64, 48), 1);
  ASSERT_TRUE(worker.join_for(WAIT));
  EXPECT_FALSE(worker.alive());
  worker.submit(split_frame(64, 48), 2);
  EXPECT_EQ(worker.dropped(), 0);
  EXPECT_EQ(rec.pictures().size(), 1u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[edge.camera_stream] ERROR: Camera stream worker stopped: the stream's consumer went "
                          "away. The camera stream will deliver no more frames until the app restarts."),
            std::string::npos);
}

TEST(CameraStreamWorker, AFrameThatCannotBeEncodedStopsTheWorker) {
  LogCapture logs;
  RecordingSink rec;
  CameraStreamWorker worker(rec.sink(), 0, 80);
  worker.submit(cv::Mat(), 1);
  ASSERT_TRUE(worker.join_for(WAIT));
  EXPECT_FALSE(worker.alive());
  EXPECT_TRUE(rec.pictures().empty());
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace velmora::camera
