#pragma once
// The offscreen page's frames on their way out, off the UI thread: each screencast frame (a PNG
// from the engine) is decoded on a thread of its own and published to the frame sender, and each
// shot (a PNG the engine captured for a "shot" command) is written to its file and answered.
// Frames: newest wins, a frame still waiting when the next one arrives is replaced. Shots: every
// one is written and answered, in the order they came, ahead of a waiting frame.
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// A screencast frame: the engine's PNG of the view, its pixels premultiplied by their alpha.
struct FrameJob {
  std::string png_base64;
  std::int64_t timestamp_us = 0;
};

// A paint captured for a shot: the engine's PNG of the view, with straight alpha as PNG keeps it.
struct ShotJob {
  std::string png_base64;
  PendingShot shot;
};

class FrameWorker {
 public:
  // `sender` (not owned; none with --shot) receives every frame; `counted` runs on the worker
  // thread after each frame was decoded.
  FrameWorker(FrameSender* sender, std::function<void()> counted);
  ~FrameWorker();  // stop()
  FrameWorker(const FrameWorker&) = delete;
  FrameWorker& operator=(const FrameWorker&) = delete;

  void submit(FrameJob job);
  void submit(ShotJob job);
  // Ends the thread after the job it is working on; idempotent. The sender is not touched
  // afterwards.
  void stop();

 private:
  void run();
  void handle(const FrameJob& job);
  static void handle(const ShotJob& job);

  FrameSender* sender_;
  std::function<void()> counted_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<FrameJob> frame_;
  std::deque<ShotJob> shots_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::shell
