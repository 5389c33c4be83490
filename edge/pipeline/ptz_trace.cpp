/*
 * Formats sends and looks as CSV text and appends them to one file through write_row, which adds
 * the time, creates the file on first use and enforces the row cap.
 */
#include "pipeline/ptz_trace.h"

#include <fmt/format.h>

namespace velmora::pipeline {

namespace {
constexpr const char* HEADER =
    "t_s,kind,pan_deg,tilt_deg,frame_t,err_pan_deg,err_tilt_deg,left_pan_deg,left_tilt_deg,vel_pan_dps,"
    "vel_tilt_dps,following";
}

PtzTrace::PtzTrace(std::filesystem::path path, int max_rows)
    : path_(std::move(path)), max_rows_(max_rows), log_(get_logger("edge.pipeline")) {}

int PtzTrace::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

// The cap and a failed open are both final: after either, calls return without a retry or a second
// warning. With max_rows 3 the fourth call sets full_; with 0 no file is created.
void PtzTrace::write_row(const std::string& row) {
  std::lock_guard lock(mu_);
  if (failed_ || full_) return;
  if (rows_ >= max_rows_) {
    full_ = true;
    log_->warn("PTZ trace reached {} rows; later rows are not written ({})", max_rows_, path_.string());
    return;
  }
  if (!out_.is_open()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    out_.open(path_, std::ios::out | std::ios::trunc);
    if (!out_) {
      failed_ = true;
      log_->warn("PTZ trace cannot be written: {}", path_.string());
      return;
    }
    out_ << HEADER << '\n';
  }
  // Taken under the lock, so times never decrease from row to row even with two calling threads.
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  out_ << fmt::format("{:.3f},", t) << row << '\n';
  out_.flush();
  ++rows_;
}

void PtzTrace::send(double pan_deg, double tilt_deg) {
  write_row(fmt::format("send,{:.3f},{:.3f},,,,,,,,", pan_deg, tilt_deg));
}

void PtzTrace::look(const std::optional<ptz::FollowLook>& look) {
  if (!look) return;
  write_row(fmt::format("look,,,{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{:.3f},{}", look->frame_t, look->err.first,
                        look->err.second, look->left.first, look->left.second, look->velocity.first,
                        look->velocity.second, look->following ? 1 : 0));
}

}  // namespace velmora::pipeline
