#pragma once
// The silhouette encode worker: scales, cleans and PNG-encodes the newest body mask for its
// stream on a thread of its own ("MaskEncode"), so the producers (the body thread, the
// whole-body backend's matte thread) never wait for it.
//
// One thread, one slot, no queue: a mask that arrives while another is being encoded replaces
// the one waiting, so the stream never falls behind and then bursts stale frames. It fails
// loudly: an error in its loop (scaling, cleaning, encoding, the sink) is logged at error level
// and the worker delivers nothing more, never a frozen last frame. The mask is scaled before it
// is cleaned and encoded, so both work at the stream's size.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "silhouette/mask_filter.h"

namespace velmora::silhouette {

class MaskWorker {
 public:
  // Receives each new PNG with the mask's timestamp; runs on the worker thread and should
  // return at once.
  using Sink = std::function<void(std::vector<std::uint8_t> png, std::int64_t ts_ms)>;
  // Answers "raw" (the confidence as it is) or anything else (cleaned); asked once per mask.
  using ModeFn = std::function<std::string()>;

  // `mask_filter` is used by this worker's thread only while it runs; `scale` is the fraction of
  // the mask's size to deliver at (1.0: as it is). Starts the thread.
  MaskWorker(Sink on_frame, std::shared_ptr<MaskFilter> mask_filter, ModeFn mode_fn, double scale,
             int png_level = 1);
  // Stops the worker without waiting; the thread keeps what it uses until it ends.
  ~MaskWorker();
  MaskWorker(const MaskWorker&) = delete;
  MaskWorker& operator=(const MaskWorker&) = delete;

  // Hands over the newest full-frame confidence mask (0..1), the fastest landmark's speed in
  // px/s of the full frame (or none) and the mask's timestamp; returns at once. The mask is
  // shared, not copied: never write into it again. A mask still waiting is replaced and counted
  // as dropped. Ignored after a failure.
  void submit(const cv::Mat& mask, std::optional<double> motion_px_s, std::int64_t ts_ms);

  double last_ms() const;        // the most recent mask's cost on the worker thread; 0.0 before
  std::int64_t dropped() const;  // masks replaced before the thread took them
  std::int64_t repeats() const;  // encodes equal to the previous frame, not sent again
  bool alive() const;            // not stopped and not failed

  // Asks the thread to end and returns at once (a mask being encoded may still be delivered).
  void stop();

  // Waits up to `timeout_s` for the thread to have ended (for tests and orderly shutdowns).
  bool join_for(double timeout_s) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::silhouette
