#include "camera/frame_pool.h"

namespace velmora::camera {
namespace {

// Whether anybody besides the pool holds the buffer. The count only falls while the pool holds
// its own reference (nobody can take a new one but the pool), and the acquiring load orders
// the pool's next writes after every earlier holder's last read, which its releasing decrement
// published.
bool held_elsewhere(const cv::Mat& buffer) {
  return buffer.u != nullptr && __atomic_load_n(&buffer.u->refcount, __ATOMIC_ACQUIRE) > 1;
}

}  // namespace

cv::Mat FramePool::acquire(int rows, int cols, int type) {
  for (cv::Mat& buffer : buffers_) {
    if (held_elsewhere(buffer)) continue;
    buffer.create(rows, cols, type);  // keeps the pixels when the size and type are the same
    return buffer;
  }
  if (buffers_.size() < max_buffers_) return buffers_.emplace_back(rows, cols, type);
  return cv::Mat(rows, cols, type);
}

}  // namespace velmora::camera
