#pragma once
// Camera frame buffers reused from one frame to the next. A frame is shared by reference, never
// copied, with everybody it is handed to (the latest-frame slot, the body thread, the inference
// workers, the stream worker), each holding a cv::Mat of the same pixels. A buffer is handed
// out again only once the pool holds the only reference left, so a published frame is never
// written while anyone still reads it; while every buffer is held, a new one is made (up to
// `max_buffers`, then a frame of its own that the pool does not keep).
//
// One pool belongs to one capture and is used by its thread alone.
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::camera {

class FramePool {
 public:
  explicit FramePool(std::size_t max_buffers = 8) : max_buffers_(max_buffers) {}

  // A rows x cols buffer of `type` that nobody but the caller will hold; its pixels are
  // whatever it held last.
  cv::Mat acquire(int rows, int cols, int type);

  // Buffers kept so far.
  std::size_t size() const { return buffers_.size(); }

 private:
  std::size_t max_buffers_;
  std::vector<cv::Mat> buffers_;
};

}  // namespace velmora::camera
