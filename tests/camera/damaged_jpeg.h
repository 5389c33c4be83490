#pragma once
// Damaged camera frames, made from a whole JPEG frame as a USB transfer or a camera's encoder
// damages them. Each kind is one table row: its name, the damage, and whether OpenCV's decoder
// can still make a picture of it (the frames it cannot read are the ones a camera road loses).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::camera::testing {

using JpegBytes = std::vector<std::uint8_t>;

// Where the segment with this marker (0xFF <marker>) begins among the header's segments; the
// scan's header (SOS, 0xDA) is the last one looked at.
inline std::size_t jpeg_segment(const JpegBytes& jpeg, int marker) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    if (jpeg[i + 1] == marker) return i;
    if (jpeg[i + 1] == 0xDA) break;
    i += 2 + ((static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3]);
  }
  throw std::logic_error("the frame has no segment 0xFF" + std::to_string(marker));
}

// Where the scan's entropy-coded data begins.
inline std::size_t jpeg_scan_data(const JpegBytes& jpeg) {
  const std::size_t sos = jpeg_segment(jpeg, 0xDA);
  return sos + 2 + ((static_cast<std::size_t>(jpeg[sos + 2]) << 8) | jpeg[sos + 3]);
}

struct JpegDamage {
  const char* name;
  std::function<JpegBytes(JpegBytes)> damage;
  bool opencv_decodes;  // cv::imdecode still gives a picture
};

inline const std::vector<JpegDamage>& jpeg_damages() {
  static const std::vector<JpegDamage> damages = {
      {"a damaged Huffman table",  // its sixteen code counts overrun the table
       [](JpegBytes j) {
         const std::size_t dht = jpeg_segment(j, 0xC4);
         for (std::size_t k = dht + 5; k < dht + 21; ++k) j[k] = 0xFF;
         return j;
       },
       false},
      {"a scan cut in the middle",  // the rest of the frame lost, as a short USB transfer loses it
       [](JpegBytes j) {
         j.resize(jpeg_scan_data(j) + (j.size() - jpeg_scan_data(j)) / 2);
         return j;
       },
       true},
      {"a wrong start-of-frame marker",  // a lossless frame, which no camera decoder reads
       [](JpegBytes j) {
         j[jpeg_segment(j, 0xC0) + 1] = 0xC3;
         return j;
       },
       false},
      {"a wrong marker before a table",  // the table's bytes become stray bytes before the next marker
       [](JpegBytes j) {
         j[jpeg_segment(j, 0xC4) + 1] = 0x01;
         return j;
       },
       true},
      {"a zero-length scan header",
       [](JpegBytes j) {
         const std::size_t sos = jpeg_segment(j, 0xDA);
         j[sos + 2] = j[sos + 3] = 0;
         return j;
       },
       false},
      {"a scan of zero length",  // the frame ends where its picture should begin
       [](JpegBytes j) {
         j.resize(jpeg_scan_data(j));
         j.insert(j.end(), {0xFF, 0xD9});
         return j;
       },
       true},
  };
  return damages;
}

}  // namespace velmora::camera::testing
