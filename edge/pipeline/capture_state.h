#pragma once
// The capture thread's own state: the camera handle and the supervisor's settings. C writes it;
// the settings are fixed at construction (H reads the back-end name too).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/frame_records.h"
#include "pipeline/pipeline_deps.h"

namespace velmora::pipeline {

struct CaptureState {
  std::string backend;  // camera.backend, fixed at construction; H reads it (PTZ refusals, metrics)
  // The supervisor's settings (camera.supervisor), fixed at construction.
  int sup_read_fail_threshold = 0;
  int sup_failed_reopen_reset_threshold = 0;
  double sup_open_backoff_initial_s = 0.0;
  double sup_open_backoff_max_s = 0.0;
  int sup_read_timeout_ms = 0;

  std::mutex cap_mu;  // guards cap: C uses it, the final cleanup releases it
  std::unique_ptr<CaptureSource> cap;
  bool is_file = false;              // a recorded file stands in for the camera (bench build)
  int failed_reopens_in_a_row = 0;
  bool no_camera_reported = false;   // the empty listing was logged at INFO; its retries go to DEBUG
  std::atomic<int> opened_index{-1};  // capture index of the latest opening
  std::optional<GeometryRefusal> refusal;  // the opening under way refused the camera's size
};

}  // namespace velmora::pipeline
