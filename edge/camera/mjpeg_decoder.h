#pragma once
// The camera's MJPEG frames decoded with libjpeg-turbo's TurboJPEG API into 8-bit BGR frames
// of a FramePool, with the same decoding as cv::imdecode (accurate integer DCT, smooth chroma
// upsampling) in less time. Frames without Huffman tables, as many USB cameras send them, are
// read with the standard tables. A frame is outside input: its header is checked before any
// buffer is sized from it. A damaged frame costs that frame only: libjpeg-turbo can leave a
// handle unable to read any later frame after some errors (a damaged Huffman table in the
// header), so a frame that did not decode cleanly is followed by a fresh handle.
//
// One decoder belongs to one capture and is used by its thread alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "camera/frame_pool.h"

namespace velmora::camera {

// The largest frame accepted: 8K UHD's pixel count.
inline constexpr std::int64_t MJPEG_MAX_PIXELS = 7680LL * 4320LL;

class MjpegDecoder {
 public:
  MjpegDecoder();
  ~MjpegDecoder();
  MjpegDecoder(const MjpegDecoder&) = delete;
  MjpegDecoder& operator=(const MjpegDecoder&) = delete;

  // The frame in a buffer of `pool`, or none when the bytes are not a JPEG image the decoder
  // can read or one larger than MJPEG_MAX_PIXELS (last_error() says why). A frame the decoder
  // reads with a warning, such as one cut short or one with stray bytes before a marker, is
  // given as it decodes, as cv::imdecode gives it.
  std::optional<cv::Mat> decode(const std::uint8_t* data, std::size_t size, FramePool& pool);

  // Why the last decode gave none (empty after a success).
  const std::string& last_error() const { return error_; }

 private:
  // Replaces the handle after a frame that did not decode cleanly.
  void renew_handle();

  void* handle_;  // tjhandle; null only when a renewal found no memory (the next decode retries)
  std::string error_;
};

}  // namespace velmora::camera
