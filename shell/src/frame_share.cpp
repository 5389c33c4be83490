#include "frame_share.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::shell {
namespace {

// Offsets of the header fields (see frame_share.h).
constexpr std::size_t OFF_VERSION = 8, OFF_HEADER_SIZE = 12, OFF_WIDTH = 16, OFF_HEIGHT = 20, OFF_STRIDE = 24,
                      OFF_FORMAT = 28, OFF_SEQUENCE = 32, OFF_COUNTER = 40, OFF_TIMESTAMP = 48, OFF_PID = 56;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The reader reads a frame while the sender may already be writing the next one, and the
// sequence word tells it afterwards whether it did. So every access to the header and the pixels
// is atomic: the sender's stores release (each comes after the odd sequence value that opens
// the frame), the reader's loads acquire (each comes before the sequence word's second look). A
// read that saw any part of a frame being written therefore sees the odd value, and retries.
template <typename T>
T load(const std::uint8_t* base, std::size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::uint8_t*>(base) + off))
      .load(std::memory_order_acquire);
}
template <typename T>
void store(std::uint8_t* base, std::size_t off, T v) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(base + off)).store(v, std::memory_order_release);
}

// Pixels in and out of the segment at `off` (8-byte aligned; `bytes` a multiple of 4), word by
// word through the atomic accesses above.
void store_pixels(std::uint8_t* base, std::size_t off, const std::uint8_t* src, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    store<std::uint64_t>(base, off + i, w);
  }
  for (; i + 4 <= bytes; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, src + i, 4);
    store<std::uint32_t>(base, off + i, w);
  }
}
void load_pixels(const std::uint8_t* base, std::size_t off, std::uint8_t* dst, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    const auto w = load<std::uint64_t>(base, off + i);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i + 4 <= bytes; i += 4) {
    const auto w = load<std::uint32_t>(base, off + i);
    std::memcpy(dst + i, &w, 4);
  }
}

// The sequence word is the one field both sides touch at the same time: always atomic.
std::atomic_ref<std::uint64_t> sequence(const std::uint8_t* base) {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(base) + OFF_SEQUENCE));
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The owner recorded in an existing segment, or 0 when it cannot be read.
pid_t segment_owner(const std::string& segment) {
  const int fd = ::shm_open(segment.c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  pid_t owner = 0;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(FRAME_HEADER_SIZE)) {
    void* p = ::mmap(nullptr, FRAME_HEADER_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      const auto* base = static_cast<const std::uint8_t*>(p);
      if (std::memcmp(base, FRAME_MAGIC, sizeof FRAME_MAGIC) == 0) owner = load<std::uint32_t>(base, OFF_PID);
      ::munmap(p, FRAME_HEADER_SIZE);
    }
  }
  ::close(fd);
  return owner;
}

}  // namespace

std::string frame_segment_name(const std::string& sender) {
  if (sender.empty()) throw std::invalid_argument("the frame sender needs a name");
  if (sender.size() > 200) throw std::invalid_argument("frame sender name longer than 200 bytes");
  std::string name = "/velmora-frames.";
  for (const char c : sender) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    name += plain ? c : '_';
  }
  return name;
}

FrameSender::FrameSender(const std::string& sender) {
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n == 0 ? sender : sender + "_" + std::to_string(n);
    const std::string segment = frame_segment_name(candidate);
    int fd = ::shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      if (process_alive(segment_owner(segment))) continue;  // a live sender holds this name
      ::shm_unlink(segment.c_str());                         // left behind by an ended sender
      fd = ::shm_open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) throw std::runtime_error(system_error("cannot create the frame segment " + segment));
    fd_ = fd;
    name_ = candidate;
    segment_ = segment;
    try {
      ensure_size(FRAME_HEADER_SIZE);
    } catch (...) {
      release();
      throw;
    }
    std::memcpy(map_, FRAME_MAGIC, sizeof FRAME_MAGIC);
    store<std::uint32_t>(map_, OFF_VERSION, FRAME_VERSION);
    store<std::uint32_t>(map_, OFF_HEADER_SIZE, FRAME_HEADER_SIZE);
    store<std::uint32_t>(map_, OFF_FORMAT, PIXEL_FORMAT_BGRA);
    store<std::uint32_t>(map_, OFF_PID, static_cast<std::uint32_t>(::getpid()));
    return;
  }
  throw std::runtime_error("no free frame sender name for '" + sender + "'");
}

FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  if (map_) ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    ::shm_unlink(segment_.c_str());
  }
  fd_ = -1;
}

void FrameSender::ensure_size(std::size_t bytes) {
  if (bytes <= mapped_) return;
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    throw std::runtime_error(system_error("cannot enlarge the frame segment " + segment_));
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error(system_error("cannot map the frame segment " + segment_));
  if (map_) ::munmap(map_, mapped_);
  map_ = static_cast<std::uint8_t*>(p);
  mapped_ = bytes;
}

void FrameSender::publish(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                          std::int64_t timestamp_us) {
  if (!map_) throw std::runtime_error("the frame sender was released");
  const std::uint32_t stride = width * 4;
  ensure_size(FRAME_HEADER_SIZE + static_cast<std::size_t>(stride) * height);
  auto seq = sequence(map_);
  const std::uint64_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);
  store<std::uint32_t>(map_, OFF_WIDTH, width);
  store<std::uint32_t>(map_, OFF_HEIGHT, height);
  store<std::uint32_t>(map_, OFF_STRIDE, stride);
  store<std::uint64_t>(map_, OFF_COUNTER, ++frames_);
  store<std::int64_t>(map_, OFF_TIMESTAMP, timestamp_us);
  store_pixels(map_, FRAME_HEADER_SIZE, bgra, static_cast<std::size_t>(stride) * height);
  seq.store(s + 2, std::memory_order_release);
}

FrameReader::FrameReader(const std::string& sender) {
  const std::string segment = frame_segment_name(sender);
  fd_ = ::shm_open(segment.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(system_error("no frame sender '" + sender + "' (" + segment + ")"));
  try {
    remap(FRAME_HEADER_SIZE);
  } catch (...) {
    ::close(fd_);
    throw;
  }
  if (std::memcmp(map_, FRAME_MAGIC, sizeof FRAME_MAGIC) != 0 || load<std::uint32_t>(map_, OFF_VERSION) != FRAME_VERSION ||
      load<std::uint32_t>(map_, OFF_HEADER_SIZE) != FRAME_HEADER_SIZE) {
    ::munmap(const_cast<std::uint8_t*>(map_), mapped_);
    ::close(fd_);
    throw std::runtime_error(segment + " is not a version 1 frame segment");
  }
}

FrameReader::~FrameReader() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), mapped_);
  if (fd_ >= 0) ::close(fd_);
}

void FrameReader::remap(std::size_t bytes) {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw std::runtime_error(system_error("frame segment"));
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (size < bytes) throw std::runtime_error("the frame segment is smaller than its header says");
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error(system_error("cannot map the frame segment"));
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), mapped_);
  map_ = static_cast<const std::uint8_t*>(p);
  mapped_ = size;
}

std::uint64_t FrameReader::counter() const {
  auto seq = sequence(map_);
  for (;;) {
    const std::uint64_t s1 = seq.load(std::memory_order_acquire);
    const std::uint64_t c = load<std::uint64_t>(map_, OFF_COUNTER);
    if (!(s1 & 1) && seq.load(std::memory_order_relaxed) == s1) return c;
  }
}

std::optional<SharedFrame> FrameReader::read(std::uint64_t after) {
  SharedFrame f;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto seq = sequence(map_);
    const std::uint64_t s1 = seq.load(std::memory_order_acquire);
    if (s1 & 1) continue;
    f.counter = load<std::uint64_t>(map_, OFF_COUNTER);
    if (f.counter <= after) return std::nullopt;
    f.width = load<std::uint32_t>(map_, OFF_WIDTH);
    f.height = load<std::uint32_t>(map_, OFF_HEIGHT);
    f.stride = load<std::uint32_t>(map_, OFF_STRIDE);
    f.pixel_format = load<std::uint32_t>(map_, OFF_FORMAT);
    f.timestamp_us = load<std::int64_t>(map_, OFF_TIMESTAMP);
    f.sender_pid = static_cast<pid_t>(load<std::uint32_t>(map_, OFF_PID));
    const std::size_t bytes = static_cast<std::size_t>(f.stride) * f.height;
    if (FRAME_HEADER_SIZE + bytes > mapped_) {
      // The sender grew the segment for a larger frame; the header may be torn as well, so
      // map what is there now and start over.
      if (seq.load(std::memory_order_relaxed) != s1) continue;
      remap(FRAME_HEADER_SIZE + bytes);
      continue;
    }
    f.pixels.resize(bytes);
    load_pixels(map_, FRAME_HEADER_SIZE, f.pixels.data(), bytes);
    if (seq.load(std::memory_order_relaxed) == s1) return f;
  }
  return std::nullopt;
}

}  // namespace velmora::shell
