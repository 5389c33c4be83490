#pragma once
// When a landmarker's whole-image detector (the pose detector, the palm detector) runs, and on
// which thread. The detector costs more than the landmark model itself, and once somebody is
// tracked their ROI follows from the last landmarks; so:
//   - nobody tracked: the detector runs on every call, on the caller's thread, as part of it;
//   - at least one tracked, fewer than the maximum: it looks for newcomers at most once per
//     interval, on a worker of its own, on that frame (shared, not copied: an image handed in
//     is never written again, see landmarker.h); the caller never waits for it,
//     and what it found joins the tracked set on the first call after it finished;
//   - the maximum tracked: it does not run.
// Time is the frames' own timestamps (video mode), so the schedule follows the stream's clock.
//
// One NewcomerSearch belongs to one landmarker and is called by one thread at a time.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/roi.h"

namespace velmora::vision {

// The pure decision, once per call.
class DetectorSchedule {
 public:
  enum class Run {
    Skip,          // the detector does not run for this frame
    Now,           // it runs on this frame before the landmarks (nobody is tracked)
    InBackground,  // a newcomer search on this frame starts on the worker
  };
  // interval_ms <= 0: the detector runs on the caller's thread whenever fewer than the maximum
  // are tracked (the behaviour without a worker).
  explicit DetectorSchedule(std::int64_t interval_ms) : interval_ms_(interval_ms) {}

  // tracked: ROIs carried from the last frame; worker_busy: a search is still running.
  Run decide(int tracked, int max_count, std::int64_t now_ms, bool worker_busy);

 private:
  std::int64_t interval_ms_;
  std::optional<std::int64_t> last_run_ms_;
};

class NewcomerSearch {
 public:
  // Runs the detector on an image and returns what it found as ROIs normalised to that image.
  // Called on the caller's thread or on the worker, never on both at once.
  using Detect = std::function<std::vector<NormalizedRoi>(const cv::Mat& image)>;

  // thread_name: the worker's name in the process's thread list (at most 15 characters kept).
  NewcomerSearch(Detect detect, std::int64_t interval_ms, std::string thread_name = "newcomer-search");
  // Waits for a search still running and ends the worker.
  ~NewcomerSearch();
  NewcomerSearch(const NewcomerSearch&) = delete;
  NewcomerSearch& operator=(const NewcomerSearch&) = delete;

  // The detections that join this frame's tracked set: the detector's on this image when nobody
  // is tracked, else those of a finished background search (or none). May start a search on
  // the worker. A failure of a background search is thrown here, on the next call.
  std::vector<NormalizedRoi> detections_for_frame(const cv::Mat& image, std::int64_t timestamp_ms, int tracked,
                                                  int max_count);

  // Blocks until no search is running (tests; close).
  void wait_idle();
  // Detector runs so far, on either thread.
  int runs() const;

 private:
  void worker_loop();

  Detect detect_;
  DetectorSchedule schedule_;
  std::string thread_name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<cv::Mat> job_;                        // the frame the worker is asked to search
  bool busy_ = false;                                 // a job is queued or running
  std::optional<std::vector<NormalizedRoi>> found_;   // a finished search not yet taken
  std::exception_ptr failure_;
  bool stopping_ = false;
  int runs_ = 0;
  std::thread worker_;  // started with the first background search
};

}  // namespace velmora::vision
