// When the landmarkers' detector runs: on the caller's thread while nobody is tracked, on its
// worker at most once per interval while somebody is, never while the maximum is tracked; a
// worker's finds join on the next call. The detector is scripted; time is the frames' timestamps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vision/newcomer_search.h"

namespace velmora::vision {
namespace {

// A detector that finds one person, counts its runs by thread and, on a worker, waits until the
// test lets it finish (so the test can see that the caller did not wait for it).
struct ScriptedDetector {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id caller = std::this_thread::get_id();
  int caller_runs = 0, worker_runs = 0;
  bool worker_inside = false, release = false, fail = false;
  const uchar* worker_pixels = nullptr;  // the pixels the last worker run read

  NewcomerSearch::Detect detect() {
    return [this](const cv::Mat& image) {
      std::unique_lock<std::mutex> lock(mu);
      if (std::this_thread::get_id() == caller) {
        ++caller_runs;
      } else {
        ++worker_runs;
        worker_pixels = image.data;
        worker_inside = true;
        cv.notify_all();
        cv.wait(lock, [this] { return release; });
        worker_inside = false;
        release = false;
        if (fail) throw std::runtime_error("the detector failed");
      }
      return std::vector<NormalizedRoi>{NormalizedRoi{0.5, 0.5, 0.2, 0.2, 0.0}};
    };
  }
  // Waits (generous deadline) until a worker run is inside the detector, then lets it finish.
  bool let_worker_finish() {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [this] { return worker_inside; })) return false;
    release = true;
    cv.notify_all();
    return true;
  }
};

TEST(NewcomerSearch, DetectorScheduleByTrackedCountAndInterval) {
  struct Step {
    const char* name;
    std::int64_t ts;
    int tracked;
    int caller_runs;     // detector runs on the caller's thread so far
    bool starts_worker;  // this call starts a search on the worker
    std::size_t found;   // detections this call returns
  };
  constexpr int MAX = 3;
  const Step steps[] = {
      {"nobody tracked: the detector runs in the call", 0, 0, 1, false, 1},
      {"nobody tracked: again on the next cycle", 33, 0, 2, false, 1},
      {"one tracked: no search within the interval", 66, 1, 2, false, 0},
      {"one tracked: still within the interval of the last run", 332, 1, 2, false, 0},
      {"one tracked, interval passed: a search starts on the worker", 333, 1, 2, true, 0},
      {"the newcomer it found joins on the next cycle", 366, 1, 2, false, 1},
      {"two tracked: no new search within the interval", 400, 2, 2, false, 0},
      {"the maximum tracked: no search even after the interval", 700, MAX, 2, false, 0},
      {"the tracked person lost: the detector runs in the call again", 733, 0, 3, false, 1},
      {"one tracked again: the interval counts from that run", 1000, 1, 3, false, 0},
      {"one tracked, interval passed again: a second worker search", 1033, 1, 3, true, 0},
  };
  ScriptedDetector script;
  NewcomerSearch search(script.detect(), 300);
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  int worker_runs = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The call returns while a worker search is still inside the detector.
    const auto found = search.detections_for_frame(frame, s.ts, s.tracked, MAX);
    EXPECT_EQ(found.size(), s.found);
    if (s.starts_worker) {
      ++worker_runs;
      ASSERT_TRUE(script.let_worker_finish());
      search.wait_idle();
    }
    std::lock_guard<std::mutex> lock(script.mu);
    EXPECT_EQ(script.caller_runs, s.caller_runs);
    EXPECT_EQ(script.worker_runs, worker_runs);
  }
  EXPECT_EQ(search.runs(), 3 + 2);
}

TEST(NewcomerSearch, ZeroIntervalRunsInTheCallWhileFewerThanTheMaximumAreTracked) {
  ScriptedDetector script;
  NewcomerSearch search(script.detect(), 0);
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  EXPECT_EQ(search.detections_for_frame(frame, 0, 1, 2).size(), 1u);
  EXPECT_EQ(search.detections_for_frame(frame, 1, 1, 2).size(), 1u);
  EXPECT_TRUE(search.detections_for_frame(frame, 2, 2, 2).empty());
  EXPECT_EQ(script.caller_runs, 2);
  EXPECT_EQ(script.worker_runs, 0);
}

TEST(NewcomerSearch, AWorkerFailureIsThrownOnTheNextCallAndTheSearchGoesOn) {
  ScriptedDetector script;
  script.fail = true;
  NewcomerSearch search(script.detect(), 100);
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  search.detections_for_frame(frame, 0, 0, 2);
  search.detections_for_frame(frame, 100, 1, 2);  // starts the failing search
  ASSERT_TRUE(script.let_worker_finish());
  search.wait_idle();
  EXPECT_THROW(search.detections_for_frame(frame, 133, 1, 2), std::runtime_error);
  script.fail = false;
  EXPECT_TRUE(search.detections_for_frame(frame, 166, 1, 2).empty());
  search.detections_for_frame(frame, 200, 1, 2);  // the next search runs
  ASSERT_TRUE(script.let_worker_finish());
  search.wait_idle();
  EXPECT_EQ(search.detections_for_frame(frame, 233, 1, 2).size(), 1u);
}

TEST(NewcomerSearch, NobodyTrackedWaitsForARunningSearchAndDropsItsOlderFinds) {
  ScriptedDetector script;
  NewcomerSearch search(script.detect(), 100);
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  search.detections_for_frame(frame, 0, 0, 2);
  search.detections_for_frame(frame, 100, 1, 2);  // a search starts on the worker
  std::thread releaser([&] { script.let_worker_finish(); });
  // The person is lost: the call runs the detector itself once the worker is done with it.
  EXPECT_EQ(search.detections_for_frame(frame, 133, 0, 2).size(), 1u);
  releaser.join();
  EXPECT_TRUE(search.detections_for_frame(frame, 166, 1, 2).empty());
  EXPECT_EQ(script.caller_runs, 2);
  EXPECT_EQ(script.worker_runs, 1);
}

// The worker reads the frame it is handed, not a copy (a camera frame is never written while
// anyone holds it), and holds it only while it searches.
TEST(NewcomerSearch, TheWorkerSearchesTheFrameItIsHandedAndLetsItGo) {
  ScriptedDetector script;
  NewcomerSearch search(script.detect(), 100);
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  const cv::Mat view = frame(cv::Rect(8, 8, 32, 32));
  search.detections_for_frame(view, 0, 0, 2);
  search.detections_for_frame(view, 100, 1, 2);  // a search starts on the worker
  ASSERT_TRUE(script.let_worker_finish());
  search.wait_idle();
  EXPECT_EQ(script.worker_pixels, view.data);
  EXPECT_EQ(frame.u->refcount, 2) << "the frame and the test's view; the search let go";
}

}  // namespace
}  // namespace velmora::vision
