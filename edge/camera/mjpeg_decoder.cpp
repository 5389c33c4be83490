#include "camera/mjpeg_decoder.h"

#include <turbojpeg.h>

#include <limits>
#include <new>

namespace velmora::camera {

MjpegDecoder::MjpegDecoder() : handle_(tjInitDecompress()) {
  if (!handle_) throw std::bad_alloc();
}

MjpegDecoder::~MjpegDecoder() {
  if (handle_) tjDestroy(handle_);
}

void MjpegDecoder::renew_handle() {
  if (handle_) tjDestroy(handle_);
  handle_ = tjInitDecompress();
}

std::optional<cv::Mat> MjpegDecoder::decode(const std::uint8_t* data, std::size_t size, FramePool& pool) {
  error_.clear();
  if (size == 0 || size > std::numeric_limits<unsigned long>::max()) {
    error_ = "an empty frame";
    return std::nullopt;
  }
  if (!handle_) {
    renew_handle();
    if (!handle_) {
      error_ = "no memory for a JPEG decoder";
      return std::nullopt;
    }
  }
  // A header read with a warning (stray bytes before a marker) still gives the frame's size;
  // its decode then warns too and is given, as cv::imdecode gives it.
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const bool header_warned = tjDecompressHeader3(handle_, data, static_cast<unsigned long>(size), &width, &height,
                                                 &subsampling, &colorspace) != 0;
  if (header_warned && tjGetErrorCode(handle_) != TJERR_WARNING) {
    error_ = std::string("not a JPEG frame: ") + tjGetErrorStr2(handle_);
    renew_handle();
    return std::nullopt;
  }
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > MJPEG_MAX_PIXELS) {
    error_ = "a frame of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is refused";
    if (header_warned) renew_handle();
    return std::nullopt;
  }
  cv::Mat frame = pool.acquire(height, width, CV_8UC3);
  // Flags 0: the accurate DCT and smooth upsampling, as cv::imdecode decodes.
  const bool decode_warned = tjDecompress2(handle_, data, static_cast<unsigned long>(size), frame.data, width,
                                           static_cast<int>(frame.step), height, TJPF_BGR, 0) != 0;
  if (decode_warned && tjGetErrorCode(handle_) != TJERR_WARNING) {
    error_ = std::string("the JPEG frame cannot be decoded: ") + tjGetErrorStr2(handle_);
    renew_handle();
    return std::nullopt;
  }
  if (header_warned || decode_warned) renew_handle();
  return frame;
}

}  // namespace velmora::camera
