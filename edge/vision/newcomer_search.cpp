#include "vision/newcomer_search.h"

#include <pthread.h>

#include <utility>

namespace velmora::vision {

DetectorSchedule::Run DetectorSchedule::decide(int tracked, int max_count, std::int64_t now_ms, bool worker_busy) {
  if (tracked >= max_count) return Run::Skip;
  if (tracked == 0 || interval_ms_ <= 0) {
    last_run_ms_ = now_ms;
    return Run::Now;
  }
  if (worker_busy) return Run::Skip;
  if (last_run_ms_ && now_ms - *last_run_ms_ < interval_ms_) return Run::Skip;
  last_run_ms_ = now_ms;
  return Run::InBackground;
}

NewcomerSearch::NewcomerSearch(Detect detect, std::int64_t interval_ms, std::string thread_name)
    : detect_(std::move(detect)), schedule_(interval_ms), thread_name_(std::move(thread_name)) {}

NewcomerSearch::~NewcomerSearch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::vector<NormalizedRoi> NewcomerSearch::detections_for_frame(const cv::Mat& image, std::int64_t timestamp_ms,
                                                                int tracked, int max_count) {
  std::unique_lock<std::mutex> lock(mu_);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  switch (schedule_.decide(tracked, max_count, timestamp_ms, busy_)) {
    case DetectorSchedule::Run::Now: {
      // The detector is one runtime: a search still running on the worker finishes first; its
      // result is older than this frame's and is dropped.
      cv_.wait(lock, [this] { return !busy_; });
      found_.reset();
      ++runs_;
      lock.unlock();
      return detect_(image);
    }
    case DetectorSchedule::Run::InBackground:
      job_ = image;  // shared, not copied: an image handed in is never written again
      busy_ = true;
      ++runs_;
      if (!worker_.joinable()) worker_ = std::thread([this] { worker_loop(); });
      cv_.notify_all();
      break;
    case DetectorSchedule::Run::Skip:
      break;
  }
  std::vector<NormalizedRoi> out;
  if (found_) out = std::move(*std::exchange(found_, std::nullopt));
  return out;
}

void NewcomerSearch::wait_idle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
}

int NewcomerSearch::runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

void NewcomerSearch::worker_loop() {
  // Named, or it would carry the name of the thread that started it (the body thread, a hand
  // worker) and its time would be counted as theirs.
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || job_.has_value(); });
    if (stopping_) return;
    cv::Mat image = std::move(*job_);
    job_.reset();
    lock.unlock();
    std::optional<std::vector<NormalizedRoi>> found;
    std::exception_ptr failure;
    try {
      found = detect_(image);
    } catch (...) {
      failure = std::current_exception();
    }
    image.release();  // the frame is let go as soon as it is searched
    lock.lock();
    if (failure) {
      failure_ = failure;
    } else {
      found_ = std::move(found);
    }
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace velmora::vision
