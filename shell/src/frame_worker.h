#pragma once
// The offscreen page's frames on their way out, off the UI thread: each screencast frame (a PNG
// from the engine) is decoded on a thread of its own and published to the frame sender, and a
// pending shot is written from the frame it came with and answered. Newest wins: a frame still
// waiting when the next one arrives is replaced (a shot it carried moves to the newer frame).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame_share.h"

namespace velmora::shell {

// A "shot" command waiting for the next paint: where the PNG goes and the id to answer.
struct PendingShot {
  std::string path;
  std::int64_t id = -1;
};

struct FrameJob {
  std::string png_base64;
  std::int64_t timestamp_us = 0;
  std::optional<PendingShot> shot;
  bool counted = true;  // a real paint (a screencast frame), not a capture for a shot
};

class FrameWorker {
 public:
  // `sender` (not owned; none with --shot) receives every counted frame; `counted` runs on the
  // worker thread after each counted frame was decoded.
  FrameWorker(FrameSender* sender, std::function<void()> counted);
  ~FrameWorker();  // stop()
  FrameWorker(const FrameWorker&) = delete;
  FrameWorker& operator=(const FrameWorker&) = delete;

  void submit(FrameJob job);
  // Ends the thread after the frame it is working on; idempotent. The sender is not touched
  // afterwards.
  void stop();

 private:
  void run();
  void handle(const FrameJob& job);

  FrameSender* sender_;
  std::function<void()> counted_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<FrameJob> slot_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::shell
