#pragma once
// The offscreen frame rate report: frames are counted in windows of at least one second, and the
// frame that closes a window writes one "stats" record for it. No timer: a window only closes
// when a frame arrives, so nothing is reported while the page paints nothing. Time comes in as
// an argument (milliseconds of a monotonic clock).
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::shell {

struct FrameRateReport {
  int fps = 0;
  std::string path;  // "cpu" when a frame of the window came through CPU memory, else "gpu"
};

class FrameStats {
 public:
  std::optional<FrameRateReport> count(bool cpu, std::uint64_t now_ms) {
    ++frames_;
    if (cpu) ++cpu_frames_;
    if (window_start_ == 0) window_start_ = now_ms;
    const std::uint64_t elapsed = now_ms - window_start_;
    if (elapsed < 1000) return std::nullopt;
    FrameRateReport r{static_cast<int>(frames_ * 1000 / elapsed), cpu_frames_ > 0 ? "cpu" : "gpu"};
    frames_ = cpu_frames_ = 0;
    window_start_ = now_ms;
    return r;
  }

 private:
  std::uint64_t window_start_ = 0, frames_ = 0, cpu_frames_ = 0;
};

}  // namespace velmora::shell
