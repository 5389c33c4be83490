#pragma once
// The content camera stream: camera frames become mirrored, scaled JPEG pictures on a thread of
// their own, so encoding never runs on the capture thread or the main frame loop. One thread,
// one slot, no queue: a frame that arrives while another is encoded replaces the one waiting, so
// the stream never falls behind and then bursts stale frames. The worker fails loudly: the first
// error in encoding or in the sink is logged and the worker delivers nothing more.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::camera {

// Built by the frame pipeline each time the content camera stream is wired (and the worker it
// replaces is stopped first); fed by the capture thread; the sink runs on the worker's thread.
class CameraStreamWorker {
 public:
  // Receives each JPEG with the capture time its frame was submitted with. Runs on the worker
  // thread and should return at once (the server's sink only posts to its event loop).
  using Sink = std::function<void(std::vector<std::uint8_t> jpeg, std::int64_t ts_ms)>;

  // `stream_width`: delivered width in pixels, height following the camera's aspect; 0 or less,
  // or a width not below the frame's, delivers the camera's own size (never enlarged).
  // `quality`: JPEG quality, passed to the encoder as given (1 to 100 is the caller's concern).
  // Starts the worker thread ("CameraStreamEnc") before returning.
  explicit CameraStreamWorker(Sink on_frame, int stream_width = 1280, int quality = 80);

  // Stops the worker without waiting for it. The thread owns everything it touches, so it may
  // finish an encode (and its sink call) after this object is gone.
  ~CameraStreamWorker();
  CameraStreamWorker(const CameraStreamWorker&) = delete;
  CameraStreamWorker& operator=(const CameraStreamWorker&) = delete;

  // Hands over the newest frame (8-bit BGR, not mirrored) and its capture time in epoch
  // milliseconds; returns at once. The frame is shared, not copied: the caller must never write
  // into a submitted frame again (the capture reuses a buffer only once nobody holds it, see
  // frame_pool.h). A frame still waiting is replaced and counted as dropped. After a failure the
  // frame is ignored.
  void submit(const cv::Mat& frame, std::int64_t ts_ms);

  // Milliseconds the most recent frame took to encode (the sink not included); 0.0 before the
  // first one.
  double last_ms() const;
  // Frames replaced in the slot before the worker took them.
  std::int64_t dropped() const;
  // True until `stop` or a failure.
  bool alive() const;

  // Asks the thread to end and returns at once. A frame waiting is never encoded; an encode in
  // progress still reaches the sink. Idempotent.
  void stop();

  // Waits up to `timeout` for the thread to have ended; true when it has. For shutdown paths that
  // may wait, and for tests.
  bool join_for(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::camera
