#include "camera/mjpeg_decoder.h"

#include <turbojpeg.h>

#include <limits>
#include <new>

namespace velmora::camera {

MjpegDecoder::MjpegDecoder() : handle_(tjInitDecompress()) {
  if (!handle_) throw std::bad_alloc();
}

MjpegDecoder::~MjpegDecoder() { tjDestroy(handle_); }

std::optional<cv::Mat> MjpegDecoder::decode(const std::uint8_t* data, std::size_t size, FramePool& pool) {
  error_.clear();
  if (size == 0 || size > std::numeric_limits<unsigned long>::max()) {
    error_ = "an empty frame";
    return std::nullopt;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle_, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                          &colorspace) != 0) {
    error_ = std::string("not a JPEG frame: ") + tjGetErrorStr2(handle_);
    return std::nullopt;
  }
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > MJPEG_MAX_PIXELS) {
    error_ = "a frame of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is refused";
    return std::nullopt;
  }
  cv::Mat frame = pool.acquire(height, width, CV_8UC3);
  // Flags 0: the accurate DCT and smooth upsampling, as cv::imdecode decodes.
  if (tjDecompress2(handle_, data, static_cast<unsigned long>(size), frame.data, width, static_cast<int>(frame.step),
                    height, TJPF_BGR, 0) != 0 &&
      tjGetErrorCode(handle_) != TJERR_WARNING) {
    error_ = std::string("the JPEG frame cannot be decoded: ") + tjGetErrorStr2(handle_);
    return std::nullopt;
  }
  return frame;
}

}  // namespace velmora::camera
