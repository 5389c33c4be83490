#pragma once
// The bench build's PTZ trace: one CSV row for every position the capture thread sends to the
// gimbal and for every follow look the frame loop takes, so a bench run can be plotted after the
// fact (where the person was, what the follower asked for, what the camera was told).
//
// Rows: seconds since the trace began, the row's kind ("send" or "look"), then the kind's values
// (a send leaves the look columns empty and the other way round). The file is begun afresh by
// each pipeline; after `max_rows` rows the rest are dropped (one warning says so), so a long run
// never fills the disk. Each row is flushed as written, so a crash keeps everything up to it.
// Called from the capture thread and the frame loop; one lock guards the file.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/logging.h"
#include "pipeline/ptz_step.h"

namespace velmora::pipeline {

inline constexpr const char* PTZ_TRACE_FILE = "data/logs/ptz_trace.csv";

class PtzTrace : public PtzTraceSink {
 public:
  // Opens nothing yet: the file (and its folder) is created with the first row.
  PtzTrace(std::filesystem::path path, int max_rows);

  void send(double pan_deg, double tilt_deg) override;
  void look(const std::optional<ptz::FollowLook>& look) override;

  // Rows written so far.
  int rows() const;

 private:
  // Writes one row (the header first, on the first call); false once the file cannot be opened.
  void write_row(const std::string& row);

  std::filesystem::path path_;
  int max_rows_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Logger log_;
  mutable std::mutex mu_;
  std::ofstream out_;
  bool failed_ = false;
  bool full_ = false;
  int rows_ = 0;
};

}  // namespace velmora::pipeline
