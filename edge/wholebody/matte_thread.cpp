/*
 * Frames pass from offer through a single slot to loop, which runs the model on them and gives the
 * alpha to the sink, while note records the times that stats later reads. All of this lives in a
 * shared State that the thread co-owns, so the thread can outlast the object when stop runs out of
 * time. The slot's condition variable wakes the loop both for a new frame and for the end.
 */
#include "wholebody/matte_thread.h"

#include <algorithm>
#include <chrono>

#include <pthread.h>

#include "core/logging.h"

namespace velmora::wholebody {

MatteThread::MatteThread(std::int64_t interval, std::function<double()> mono_s) : state_(std::make_shared<State>()) {
  // The loop takes a remainder by this value, so 0 must not reach it.
  state_->interval = std::max<std::int64_t>(1, interval);
  state_->mono_s = std::move(mono_s);
  std::promise<void> done;
  // std::thread has no timed join, so stop waits on this future instead; the thread fulfils it as
  // its last act, even after a failure.
  ended_ = done.get_future();
  thread_ = std::thread([s = state_, done = std::move(done)]() mutable {
    pthread_setname_np(pthread_self(), "rtmw-matte");
    try {
      loop(s);
    } catch (const std::exception& e) {
      get_logger("edge.rtmw_backend")->error("The matte thread failed and stops: {}", e.what());
    }
    done.set_value();
  });
}

MatteThread::~MatteThread() { stop(); }

void MatteThread::set_sink(Sink sink) {
  // An empty sink is stored as null, which lets offer turn frames away with one test.
  state_->sink.store(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr);
}

void MatteThread::offer(const cv::Mat& frame, std::int64_t ts_ms) {
  State& s = *state_;
  if (!s.on.load(std::memory_order_relaxed) || !s.sink.load()) return;
  {
    const std::lock_guard lock(s.slot_mu);
    s.next.emplace(frame, ts_ms);
  }
  s.slot_cv.notify_one();
}

void MatteThread::switch_on(bool on) {
  State& s = *state_;
  with_model([](MatteModel& m) { m.reset(); });
  {
    const std::lock_guard lock(s.slot_mu);
    s.next.reset();
  }
  {
    const std::lock_guard lock(s.rate_mu);
    s.last.reset();
    s.produced.clear();
    s.gap_max = 0.0;
  }
  // Set last, so that switching on lets frames in only once the old state is gone.
  s.on.store(on);
}

void MatteThread::set_model(std::shared_ptr<MatteModel> model) {
  const std::lock_guard lock(state_->model_mu);
  state_->model = std::move(model);
}

std::shared_ptr<MatteModel> MatteThread::model() const {
  const std::lock_guard lock(state_->model_mu);
  return state_->model;
}

void MatteThread::with_model(const std::function<void(MatteModel&)>& fn) {
  const std::lock_guard lock(state_->model_mu);
  if (state_->model) fn(*state_->model);
}

std::optional<std::pair<int, double>> MatteThread::stats() {
  State& s = *state_;
  if (!s.on.load()) return std::nullopt;
  const double cutoff = s.mono_s() - 1.0;
  const std::lock_guard lock(s.rate_mu);
  const auto count = std::count_if(s.produced.begin(), s.produced.end(), [cutoff](double t) { return t >= cutoff; });
  const double gap = s.gap_max * 1000.0;
  s.gap_max = 0.0;
  return std::pair<int, double>{static_cast<int>(count), gap};
}

void MatteThread::note(State& s, bool produced) {
  if (!produced) return;
  const double now = s.mono_s();
  const std::lock_guard lock(s.rate_mu);
  if (s.last) s.gap_max = std::max(s.gap_max, now - *s.last);
  s.last = now;
  s.produced.push_back(now);
  while (!s.produced.empty() && s.produced.front() < now - 1.0) s.produced.pop_front();
}

void MatteThread::loop(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  const Logger log = get_logger("edge.rtmw_backend");
  for (;;) {
    std::pair<cv::Mat, std::int64_t> item;
    {
      std::unique_lock lock(s.slot_mu);
      s.slot_cv.wait(lock, [&] { return s.next.has_value() || !s.running; });
      if (!s.running) return;
      item = std::move(*s.next);
      s.next.reset();
    }
    const std::int64_t taken = s.taken.fetch_add(1) + 1;
    // With an interval of 3, frames 3, 6 and 9 go on to the model; frames replaced in the slot are
    // not counted.
    if (taken % s.interval != 0) continue;
    if (!s.on.load()) continue;
    std::optional<cv::Mat> alpha;
    {
      const std::lock_guard lock(s.model_mu);
      if (!s.model || !s.model->ready()) continue;
      // The model lock is released before the sink runs, so a slow sink does not hold up
      // set_model.
      alpha = s.model->matte(item.first);
    }
    note(s, alpha.has_value());
    const std::shared_ptr<const Sink> sink = s.sink.load();
    if (alpha && sink && *sink) {
      try {
        (*sink)(*alpha, item.second);
      } catch (const std::exception& e) {
        log->error("The silhouette could not be handed on: {}", e.what());
      }
    }
  }
}

void MatteThread::request_stop() {
  {
    // Changed under the slot lock, or the loop could miss the wake-up between its test and its
    // wait.
    const std::lock_guard lock(state_->slot_mu);
    state_->running = false;
  }
  state_->slot_cv.notify_all();
}

bool MatteThread::stop(double timeout_s) {
  if (stopped_) return true;
  stopped_ = true;
  request_stop();
  if (ended_.wait_for(std::chrono::duration<double>(timeout_s)) == std::future_status::ready) {
    thread_.join();
    return true;
  }
  get_logger("edge.rtmw_backend")->warn("The matte thread did not end within {:.1f} s", timeout_s);
  thread_.detach();
  return false;
}

}  // namespace velmora::wholebody
