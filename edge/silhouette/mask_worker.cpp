/*
 * Turns the newest submitted mask into a PNG on a detached thread and hands it to the sink, unless
 * it equals the PNG sent before it. submit fills a one-place slot and wakes loop, which empties
 * the slot under the mutex but runs encode and the sink without it, so a producer never waits for
 * an encode. All data lives in a State owned jointly by the MaskWorker and the thread, so
 * destroying the worker in mid-encode leaves the thread's data valid. Once stop or an exception
 * has ended the loop, nothing restarts it.
 */
#include "silhouette/mask_worker.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/logging.h"
#include "core/pyround.h"

namespace velmora::silhouette {

// mu guards pending and running. The atomics let the accessors read without it, and last_png with
// its flag belongs to the loop's thread alone. The settings are written before the thread starts,
// so they need no lock.
struct MaskWorker::State {
  Sink on_frame;
  std::shared_ptr<MaskFilter> filter;
  ModeFn mode_fn;
  double scale = 1.0;
  int png_level = 1;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::tuple<cv::Mat, std::optional<double>, std::int64_t>> pending;
  bool running = true;
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};
  std::condition_variable ended_cv;

  std::atomic<double> last_ms{0.0};
  std::atomic<std::int64_t> dropped{0};
  std::atomic<std::int64_t> repeats{0};
  std::atomic<bool> running_flag{true};
  std::vector<std::uint8_t> last_png;
  bool have_last_png = false;

  // The mask as a plain height x width image: length-1 axes of an n-dimensional array (a
  // height x width x 1 array, a 1 x height x width one) are dropped; none when two axes do not
  // remain.
  static std::optional<cv::Mat> as_2d(const cv::Mat& mask) {
    if (mask.dims <= 2) return mask;
    std::vector<int> sizes;
    for (int i = 0; i < mask.dims; ++i) {
      if (mask.size[i] != 1) sizes.push_back(mask.size[i]);
    }
    // The view below assumes rows without gaps, so an array with padding is refused. A 1 x 480 x
    // 640 array leaves {480, 640} and passes.
    if (sizes.size() != 2 || !mask.isContinuous()) return std::nullopt;
    // This header does not own the pixels: the input must outlive it, which the loop's job ensures
    // during encode.
    return cv::Mat(sizes[0], sizes[1], mask.type(), mask.data);  // a view of the same pixels
  }

  std::optional<std::vector<std::uint8_t>> encode(const cv::Mat& input, std::optional<double> motion_px_s) {
    // Anything with more than one channel, or a single row or column, is no mask.
    if (input.empty()) return std::nullopt;
    const auto flat = as_2d(input);
    if (!flat) return std::nullopt;
    const cv::Mat& mask = *flat;
    if (mask.channels() != 1 || mask.rows == 1 || mask.cols == 1) return std::nullopt;
    cv::Mat img = mask;
    if (scale != 1.0) {
      // Halves round to even and a side never drops below 1: 90 columns at 0.25 give 22.5, so 22;
      // 3 columns at 0.1 give 0.3, so 0, raised to 1.
      const int w = static_cast<int>(std::max<std::int64_t>(1, py_round_int(mask.cols * scale)));
      const int h = static_cast<int>(std::max<std::int64_t>(1, py_round_int(mask.rows * scale)));
      cv::Mat f;
      mask.convertTo(f, CV_32F);
      cv::resize(f, img, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    }
    cv::Mat u8;
    if (mode_fn && mode_fn() == "raw") {
      u8 = MaskFilter::to_u8(img);
    } else {
      std::optional<double> motion = motion_px_s;
      // The filter judges speed against the height of the image it gets, so the speed shrinks with
      // it: 200 px/s at scale 0.5 becomes 100.
      if (motion) *motion *= scale;
      u8 = filter->process(img, motion);
    }
    std::vector<std::uint8_t> png;
    if (!cv::imencode(".png", u8, png, {cv::IMWRITE_PNG_COMPRESSION, png_level})) {
      throw std::runtime_error("the PNG encoding of the mask failed");
    }
    return png;
  }

  void loop() {
    const Logger log = get_logger("edge.mask_worker");
    try {
      while (true) {
        std::tuple<cv::Mat, std::optional<double>, std::int64_t> job;
        {
          std::unique_lock lock(mu);
          // The predicate also covers a submit that came before this wait began, whose notify
          // reached nobody.
          cv.wait(lock, [this] { return pending.has_value() || !running; });
          // Tested before the slot is read, so a mask still waiting when stop is called is not
          // encoded.
          if (!running) break;
          job = std::move(*pending);
          // A moved-from optional still holds a value; without the reset the loop would take the
          // emptied job again and submit would count a false drop.
          pending.reset();
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<std::vector<std::uint8_t>> png = encode(std::get<0>(job), std::get<1>(job));
        last_ms.store(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!png) continue;
        if (have_last_png && *png == last_png) {
          repeats.fetch_add(1);
          continue;
        }
        // Copied, since the sink receives the original by move and the next comparison needs the
        // bytes.
        last_png = *png;
        have_last_png = true;
        on_frame(std::move(*png), std::get<2>(job));
      }
    } catch (const std::exception& e) {
      failed.store(true);
      {
        std::lock_guard lock(mu);
        running = false;
      }
      running_flag.store(false);
      log->error("Mask worker stopped: {}. The mask stream will deliver no more frames until the app restarts.",
                 e.what());
    } catch (...) {
      failed.store(true);
      {
        std::lock_guard lock(mu);
        running = false;
      }
      running_flag.store(false);
      log->error("Mask worker stopped: {}. The mask stream will deliver no more frames until the app restarts.",
                 "unknown error");
    }
    {
      // Set under the mutex so that join_for cannot test the flag, miss the notify and then sleep
      // until its timeout.
      std::lock_guard lock(mu);
      ended.store(true);
    }
    ended_cv.notify_all();
  }
};

MaskWorker::MaskWorker(Sink on_frame, std::shared_ptr<MaskFilter> mask_filter, ModeFn mode_fn, double scale,
                       int png_level)
    : state_(std::make_shared<State>()) {
  state_->on_frame = std::move(on_frame);
  state_->filter = mask_filter ? std::move(mask_filter) : std::make_shared<MaskFilter>();
  state_->mode_fn = std::move(mode_fn);
  state_->scale = scale;
  state_->png_level = png_level;
  std::thread([s = state_] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "MaskEncode");
#endif
    s->loop();
  }).detach();
}

MaskWorker::~MaskWorker() { stop(); }

void MaskWorker::submit(const cv::Mat& mask, std::optional<double> motion_px_s, std::int64_t ts_ms) {
  if (state_->failed.load()) return;
  {
    std::lock_guard lock(state_->mu);
    // Only a mask still in the slot counts; one already taken by the thread is being encoded, not
    // dropped.
    if (state_->pending) state_->dropped.fetch_add(1);
    state_->pending.emplace(mask, motion_px_s, ts_ms);
  }
  state_->cv.notify_one();
}

double MaskWorker::last_ms() const { return state_->last_ms.load(); }
std::int64_t MaskWorker::dropped() const { return state_->dropped.load(); }
std::int64_t MaskWorker::repeats() const { return state_->repeats.load(); }
bool MaskWorker::alive() const { return state_->running_flag.load() && !state_->failed.load(); }

void MaskWorker::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->running = false;
  }
  state_->running_flag.store(false);
  state_->cv.notify_all();
}

bool MaskWorker::join_for(double timeout_s) const {
  std::unique_lock lock(state_->mu);
  return state_->ended_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                   [this] { return state_->ended.load(); });
}

}  // namespace velmora::silhouette
