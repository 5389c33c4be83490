#pragma once
// The whole-body backend's silhouette thread "rtmw-matte": the capture thread offers every
// camera frame the moment it exists into a one-frame slot (newest wins, never queued, never
// blocking on the model); the thread mattes the newest frame with the matting model, hands the
// alpha to the pipeline's sink and keeps the matte rate record for the timing report.
//
// Locks: the slot's (slot and run flag), the model's (every use of the matting model), the
// rate record's. None is ever held while another is taken.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

#include "wholebody/rvm_matte.h"

namespace velmora::wholebody {

class MatteThread {
 public:
  using Sink = std::function<void(const cv::Mat& alpha, std::int64_t ts_ms)>;

  // interval: a matte on every n-th frame taken from the slot (values below 1 count as 1).
  // mono_s: the monotonic clock of the rate record, seconds. Starts the thread.
  MatteThread(std::int64_t interval, std::function<double()> mono_s);
  // Stops the thread (stop with the 2 s limit) when still running.
  ~MatteThread();
  MatteThread(const MatteThread&) = delete;
  MatteThread& operator=(const MatteThread&) = delete;

  // Replaces the sink (empty: mattes go nowhere and frames are not taken). Any thread.
  void set_sink(Sink sink);
  // Capture thread: returns at once; with the silhouette off or no sink, without taking a lock.
  // The slot holds the frame itself: it must not change after it is offered.
  void offer(const cv::Mat& frame_bgr, std::int64_t ts_ms);

  // The mask switch (body thread): the model's state is reset, the waiting frame dropped and
  // the rate record cleared, then the flag takes its value.
  void switch_on(bool on);
  bool on() const { return state_->on.load(); }

  // Installs the matting model (none: no mattes). Taken under the model lock.
  void set_model(std::shared_ptr<MatteModel> model);
  std::shared_ptr<MatteModel> model() const;
  // Runs `fn` on the model under the model lock (close, reset); nothing without a model.
  void with_model(const std::function<void(MatteModel&)>& fn);

  // (mattes produced in the last 1.0 s, longest gap between mattes in ms since the previous
  // call), or none while the silhouette is off.
  std::optional<std::pair<int, double>> stats();

  // Frames the thread has taken from the slot so far (diagnostics).
  std::int64_t frames_taken() const { return state_->taken.load(); }

  // Ends the thread: a matte under way completes and reaches the sink, a frame still in the
  // slot is dropped. Waits up to `timeout_s`; true when the thread ended in time (otherwise it
  // is left to end on its own with the state it shares). Idempotent.
  bool stop(double timeout_s = 2.0);
  // The first half of stop: the thread is told to end and woken; returns at once.
  void request_stop();

 private:
  struct State {
    std::int64_t interval = 1;
    std::function<double()> mono_s;
    std::atomic<bool> on{false};
    std::atomic<std::shared_ptr<const Sink>> sink;

    std::mutex slot_mu;
    std::condition_variable slot_cv;
    std::optional<std::pair<cv::Mat, std::int64_t>> next;
    bool running = true;

    mutable std::mutex model_mu;
    std::shared_ptr<MatteModel> model;

    std::mutex rate_mu;
    std::deque<double> produced;  // times of the mattes of the last 1.0 s
    double gap_max = 0.0;
    std::optional<double> last;

    std::atomic<std::int64_t> taken{0};  // frames taken from the slot, never reset
  };
  static void loop(const std::shared_ptr<State>& s);
  static void note(State& s, bool produced);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::future<void> ended_;
  bool stopped_ = false;
};

}  // namespace velmora::wholebody
