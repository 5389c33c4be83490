/*
 * Works off base64 PNG jobs from other threads, one at a time, on a single thread. The submit
 * overloads just store the job under mutex_ and signal ready_; run() takes one job out under the
 * same lock and handles it after letting go, so a slow decode or disk write does not hold up a
 * submitter. A shot ends in a file and a reply, a frame in a publish and a call of counted_.
 */
#include "frame_worker.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.h"
#include "protocol.h"

namespace velmora::shell {
namespace {

// The inner Mat is a one-row header over the string's own bytes, so png must stay alive during the
// call. Empty input and bytes imdecode cannot read both give an empty Mat, one test for the
// callers.
cv::Mat decode_png(std::string& png) {
  if (png.empty()) return cv::Mat();
  return cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, png.data()), cv::IMREAD_UNCHANGED);
}

}  // namespace

// thread_ is declared last in the class, so the mutex, the queue and stop_ exist before run() uses
// them.
FrameWorker::FrameWorker(FrameSender* sender, std::function<void()> counted)
    : sender_(sender), counted_(std::move(counted)), thread_([this] { run(); }) {}

FrameWorker::~FrameWorker() { stop(); }

void FrameWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
  // Joined outside the lock: run() needs mutex_ to wake and see stop_.
  if (thread_.joinable()) thread_.join();
}

void FrameWorker::submit(FrameJob job) {
  {
    std::lock_guard lock(mutex_);
    frame_ = std::move(job);
  }
  ready_.notify_one();
}

void FrameWorker::submit(ShotJob job) {
  {
    std::lock_guard lock(mutex_);
    shots_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void FrameWorker::run() {
  for (;;) {
    std::optional<ShotJob> shot;
    std::optional<FrameJob> frame;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stop_ || frame_ || !shots_.empty(); });
      // Tested before the queues, so stop() does not wait for a backlog.
      if (stop_) return;
      if (!shots_.empty()) {
        shot = std::move(shots_.front());
        shots_.pop_front();
      } else {
        frame = std::move(frame_);
        // A moved-from optional still holds a value; without the reset the wait would pass again
        // at once with a hollow frame.
        frame_.reset();
      }
    }
    try {
      if (shot) handle(*shot);
      else handle(*frame);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "frame dropped: %s\n", e.what());
    }
  }
}

void FrameWorker::handle(const ShotJob& job) {
  std::string png = base64_decode(job.png_base64, Base64::standard).value_or(std::string());
  const cv::Mat decoded = decode_png(png);
  if (decoded.empty()) {
    write_reply(job.shot.id, false, "AddBitmap failed");
    return;
  }
  std::ofstream out(job.shot.path, std::ios::binary | std::ios::trunc);
  if (!out) {
    write_reply(job.shot.id, false, "cannot open the output file");
    return;
  }
  // The file gets the engine's bytes unchanged; the decode just proves them readable and gives the
  // size.
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  out.close();
  write_reply(job.shot.id, true, std::nullopt,
              Json{{"width", decoded.cols}, {"height", decoded.rows}, {"bytes", png.size()}});
}

void FrameWorker::handle(const FrameJob& job) {
  std::string png = base64_decode(job.png_base64, Base64::standard).value_or(std::string());
  const cv::Mat decoded = decode_png(png);
  if (decoded.empty()) return;
  if (sender_) {
    // The screencast PNG holds the view's pixels as the engine composited them: premultiplied,
    // which is what the sender's frames carry.
    cv::Mat bgra;
    if (decoded.channels() == 4) bgra = decoded;
    else if (decoded.channels() == 3) cv::cvtColor(decoded, bgra, cv::COLOR_BGR2BGRA);
    else cv::cvtColor(decoded, bgra, cv::COLOR_GRAY2BGRA);
    // publish gets a pointer, width and height but no row stride, so the rows must lie back to
    // back.
    if (!bgra.isContinuous()) bgra = bgra.clone();
    sender_->publish(bgra.data, static_cast<std::uint32_t>(bgra.cols), static_cast<std::uint32_t>(bgra.rows),
                     job.timestamp_us);
  }
  if (counted_) counted_();
}

}  // namespace velmora::shell
