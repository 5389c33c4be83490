#pragma once
// The shared-memory frame sender of the offscreen shell and its reader, for the tests and for
// programs that take the page in as a video source. It stands where a Spout sender stands on
// Windows: one named sender per offscreen shell, the newest frame of the page's view, with alpha.
//
// Segment: the POSIX shared-memory object "/velmora-frames." + sender name (shm_open), created by
// the sender with mode 0600 (only the same user can read it). Layout, little-endian, offsets in
// bytes:
//
//   0  char[8]  magic         "VQFRAME\0"
//   8  u32      version       1
//  12  u32      header_size   64: the pixels start here
//  16  u32      width         pixels of the current frame
//  20  u32      height
//  24  u32      stride        bytes per row (width * 4)
//  28  u32      pixel_format  1 = BGRA, 8 bits a channel, premultiplied alpha (each colour already
//                             multiplied by its alpha: half-transparent red is 0,0,128,128)
//  32  u64      sequence      seqlock word: odd while the sender writes a frame, even otherwise
//  40  u64      frame_counter frames published so far; 0 before the first frame
//  48  i64      timestamp_us  when the page painted the frame: microseconds since the Unix epoch
//  56  u32      sender_pid    the process that owns the segment
//  60  u32      reserved      0
//  64  ...      pixels        height rows of stride bytes
//
// Publishing (seqlock): the sender makes `sequence` odd, writes the geometry, the counter, the
// time stamp and the pixels, then makes it even again (release order). A reader takes
// `sequence` (acquire), retries while it is odd, copies what it needs, and keeps the copy only
// when `sequence` still holds the same even value afterwards: it never keeps a torn frame. The
// segment only ever grows (a larger frame enlarges it before the header says so); a reader
// whose mapping is smaller than header_size + stride * height maps it again.
//
// Names: when a live process already owns a segment of the name, the sender takes the name
// followed by "_1", "_2", ... (the lowest free number), as Spout does; a segment left behind by a
// process that has ended is taken over. The sender removes its segment when it is released.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

inline constexpr char FRAME_MAGIC[8] = {'V', 'Q', 'F', 'R', 'A', 'M', 'E', '\0'};
inline constexpr std::uint32_t FRAME_VERSION = 1;
inline constexpr std::uint32_t FRAME_HEADER_SIZE = 64;
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA = 1;

// The shared-memory object name of a sender: "/velmora-frames." followed by the sender name,
// every character outside [A-Za-z0-9._-] replaced by '_'. Throws std::invalid_argument for an
// empty name or one longer than 200 bytes.
std::string frame_segment_name(const std::string& sender);

class FrameSender {
 public:
  // Creates the segment under `sender` (or the first free "_N" name). Throws std::runtime_error
  // with the system's reason when no segment can be created.
  explicit FrameSender(const std::string& sender);
  ~FrameSender();  // release()
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Publishes one BGRA frame (stride = width * 4). Throws std::runtime_error when the segment
  // cannot be enlarged for it.
  void publish(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::int64_t timestamp_us);
  // Removes the segment; readers keep their mapping until they let go. Idempotent.
  void release();

  const std::string& name() const { return name_; }  // the sender name actually taken
  std::uint64_t frames() const { return frames_; }

 private:
  void ensure_size(std::size_t bytes);

  std::string name_, segment_;
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint64_t frames_ = 0;
};

// One frame as a reader copied it.
struct SharedFrame {
  std::uint32_t width = 0, height = 0, stride = 0, pixel_format = 0;
  std::uint64_t counter = 0;
  std::int64_t timestamp_us = 0;
  pid_t sender_pid = 0;
  std::vector<std::uint8_t> pixels;  // height * stride bytes
};

class FrameReader {
 public:
  // Opens the segment of `sender` read-only. Throws std::runtime_error when there is none or it
  // is no frame segment (wrong magic or version).
  explicit FrameReader(const std::string& sender);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The newest frame when its counter is above `after` (none otherwise, or while the sender is
  // in the middle of a frame for too long). Never a torn frame.
  std::optional<SharedFrame> read(std::uint64_t after = 0);
  // The counter of the newest published frame, without copying pixels.
  std::uint64_t counter() const;

 private:
  void remap(std::size_t bytes);

  int fd_ = -1;
  const std::uint8_t* map_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace velmora::shell
