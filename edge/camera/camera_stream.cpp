#include "camera/camera_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/logging.h"
#include "core/pyround.h"

namespace velmora::camera {

struct CameraStreamWorker::State {
  Sink on_frame;
  int width;
  int quality;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<cv::Mat, std::int64_t>> pending;  // guarded by mu
  std::atomic<bool> running{true};
  std::atomic<bool> failed{false};
  std::atomic<double> last_ms{0.0};
  std::atomic<std::int64_t> dropped{0};
  bool finished = false;  // guarded by mu; set when the thread has left its loop
  mutable std::condition_variable finished_cv;

  std::vector<std::uint8_t> encode(const cv::Mat& frame) const {
    const int h = frame.rows, w = frame.cols;
    cv::Mat scaled = frame;
    if (width > 0 && width < w) {
      const int out_h = static_cast<int>(py_round_int(static_cast<double>(h) * width / w));
      cv::resize(frame, scaled, cv::Size(width, out_h), 0, 0, cv::INTER_AREA);
    }
    cv::Mat mirrored;
    cv::flip(scaled, mirrored, 1);
    std::vector<std::uint8_t> jpeg;
    if (!cv::imencode(".jpg", mirrored, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality}))
      throw std::runtime_error("JPEG encoding failed on the camera frame");
    return jpeg;
  }

  void loop() {
    try {
      for (;;) {
        std::pair<cv::Mat, std::int64_t> item;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return pending.has_value() || !running.load(); });
          if (!running.load()) break;  // a frame left waiting is discarded
          item = std::move(*pending);
          pending.reset();
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto jpeg = encode(item.first);
        last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        on_frame(std::move(jpeg), item.second);
      }
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown error");
    }
    std::lock_guard lock(mu);
    finished = true;
    finished_cv.notify_all();
  }

  void fail(const std::string& what) {
    failed = true;
    running = false;
    get_logger("edge.camera_stream")
        ->error("Camera stream worker stopped: {}. The camera stream will deliver no more frames until the app restarts.",
                what);
  }
};

CameraStreamWorker::CameraStreamWorker(Sink on_frame, int stream_width, int quality)
    : state_(std::make_shared<State>()) {
  state_->on_frame = std::move(on_frame);
  state_->width = stream_width;
  state_->quality = quality;
  // The thread holds its own reference to the state, so a worker replaced (and destroyed) while
  // an encode runs leaves the thread nothing dangling; it is detached and never joined, like a
  // daemon thread, so it neither blocks its owner nor keeps the process alive.
  std::thread thread([state = state_] {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), "CameraStreamEnc");
    state->loop();
  });
  thread.detach();
}

CameraStreamWorker::~CameraStreamWorker() { stop(); }

void CameraStreamWorker::submit(const cv::Mat& frame, std::int64_t ts_ms) {
  if (state_->failed.load()) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->pending) state_->dropped.fetch_add(1);
    state_->pending.emplace(frame, ts_ms);  // shares the pixels: one reference, no copy
  }
  state_->cv.notify_one();
}

double CameraStreamWorker::last_ms() const { return state_->last_ms.load(); }
std::int64_t CameraStreamWorker::dropped() const { return state_->dropped.load(); }
bool CameraStreamWorker::alive() const { return state_->running.load() && !state_->failed.load(); }

void CameraStreamWorker::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->running = false;
  }
  state_->cv.notify_all();
}

bool CameraStreamWorker::join_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->finished_cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

}  // namespace velmora::camera
